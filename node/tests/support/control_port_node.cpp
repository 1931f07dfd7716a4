/*
 * Brings up a node and then its control port in the constructor, blocking on the caller's runtime,
 * and reads the bearer token back from control.json in the data folder once the port has started.
 * Each call writes a whole HTTP request by hand with that token and turns the reply into a status
 * and JSON. The destructor blocks on the same runtime until shutdown ends.
 */
#include "support/control_port_node.hpp"

#include <fstream>
#include <sstream>

#include "app/http/control_port.hpp"
#include "app/start.hpp"
#include "support/bridge_fixture.hpp"
#include "support/test_node.hpp"

namespace vortan::test_support {

ControlPortNode::ControlPortNode(runtime::Runtime& rt, const Deployment& deployment, std::filesystem::path data_dir,
                                 Options options)
    : rt_(rt), data_dir_(std::move(data_dir)), sink_(std::make_shared<RecordingSink>()) {
  config::Config config;
  config.chain = chain_settings(deployment);
  config.roles.renter = options.renter;
  config.provider = std::move(options.provider);
  // Looks at config.provider, filled just above, so the role is on exactly when provider settings
  // were given.
  config.roles.provider = config.provider.has_value();
  config.data_dir = data_dir_;
  config.network.relays_url = std::move(options.relays_url);
  app::RunOptions run_options;
  run_options.node.environment = options.environment ? std::move(options.environment) : test_environment(data_dir_);
  node_ = rt_.block_on(app::run(std::move(config), std::move(run_options)));
  port_ = rt_.block_on(app::http::start(node_, sink_));
  std::ifstream in(data_dir_ / "control.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  token_ = nlohmann::json::parse(text.str()).at("token").get<std::string>();
}

ControlPortNode::~ControlPortNode() { rt_.block_on(app::shutdown(node_)); }

ControlPortReply ControlPortNode::call(const std::string& name, const std::optional<nlohmann::json>& req) const {
  // Without req the body has length 0; a req that holds JSON null sends the four bytes null.
  const std::string body = req ? req->dump() : std::string();
  const RawReply reply = raw_http(port_, "POST /api/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                             token_ + "\r\nContent-Length: " + std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n" + body);
  ControlPortReply answer;
  answer.status = reply.status;
  // A body that is not JSON becomes a discarded value instead of an exception, so the test still
  // gets the status.
  if (!reply.body.empty()) answer.body = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  return answer;
}

}  // namespace vortan::test_support
