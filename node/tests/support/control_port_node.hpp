// A whole node on the dev chain reached the way the interface's tools reach it: started with the
// node's own start-up on a fresh data folder, its control port open, and commands posted to
// /api/{name} over real HTTP with the run's bearer token.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/node_state.hpp"
#include "base/runtime/runtime.hpp"
#include "store/config/config.hpp"
#include "support/dev_chain.hpp"
#include "support/recording_sink.hpp"

namespace vortan::test_support {

struct ControlPortReply {
  unsigned status = 0;
  nlohmann::json body;  // the answer, or the error object {code, message}; null for an empty body
};

class ControlPortNode {
 public:
  struct Options {
    bool renter = true;
    // A storage folder and its size make the node a provider.
    std::optional<config::ProviderConfig> provider;
    // Where the node reads its relay list.
    std::optional<std::string> relays_url;
    // Where it looks up the user's download folder; test_environment of the data folder when empty.
    features::download::Environment environment;
  };

  // Starts the node with `data_dir` as its data folder (made when missing) on the deployment's
  // chain, then its control port. The runtime must outlive the node.
  ControlPortNode(runtime::Runtime& rt, const Deployment& deployment, std::filesystem::path data_dir,
                  Options options);
  ControlPortNode(runtime::Runtime& rt, const Deployment& deployment, std::filesystem::path data_dir)
      : ControlPortNode(rt, deployment, std::move(data_dir), Options{}) {}
  // Shuts the node down and waits for its tasks.
  ~ControlPortNode();
  ControlPortNode(const ControlPortNode&) = delete;
  ControlPortNode& operator=(const ControlPortNode&) = delete;

  // Posts `req` (none: no body) to /api/{name} and reads the answer.
  ControlPortReply call(const std::string& name, const std::optional<nlohmann::json>& req = std::nullopt) const;

  app::NodeState& state() const { return *node_; }
  const std::shared_ptr<app::NodeState>& shared_state() const { return node_; }
  RecordingSink& sink() const { return *sink_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  runtime::Runtime& rt_;
  std::filesystem::path data_dir_;
  std::shared_ptr<app::NodeState> node_;
  std::shared_ptr<RecordingSink> sink_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace vortan::test_support
