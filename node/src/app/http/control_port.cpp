#include "app/http/control_port.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "api/http/bridge.hpp"
#include "app/commands/dispatch.hpp"
#include "app/events/tasks.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/text.hpp"

namespace vortan::app::http {

namespace asio = boost::asio;
using runtime::Task;
using vortan::http::ServerReply;
using vortan::http::ServerRequest;

namespace {

constexpr logging::Logger kControlLog("vortan_node::api::http");
constexpr std::size_t kTokenBytes = 32;

// The pieces one after the other, without a copy of them left outside the secret.
SecretBytes joined_secret(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  SecretBytes out(size);
  std::size_t at = 0;
  for (const auto piece : pieces) {
    std::copy(piece.begin(), piece.end(), out.data() + at);
    at += piece.size();
  }
  return out;
}

// 32 bytes of the system's random generator as 64 lower-case hexadecimal digits.
SecretBytes new_control_token() {
  SecretBytes random(kTokenBytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw NodeError::storage("the random generator failed");
  }
  constexpr std::string_view digits = "0123456789abcdef";
  SecretBytes token(2 * kTokenBytes);
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    token.data()[2 * i] = static_cast<std::uint8_t>(digits[random.data()[i] >> 4]);
    token.data()[2 * i + 1] = static_cast<std::uint8_t>(digits[random.data()[i] & 0x0f]);
  }
  return token;
}

// {"port":N,"token":"..."}: compact, in that order; the token's digits need no escaping.
SecretBytes control_file_text(std::uint16_t port, const SecretBytes& token) {
  return joined_secret({R"({"port":)", std::to_string(port), R"(,"token":")", token.text(), R"("})"});
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The first Authorization header against "Bearer {token}", in constant time for values of the
// expected length; a value with other bytes than visible ASCII and tabs counts as empty.
bool authorized(const ServerRequest& request, const SecretBytes& token) {
  const auto header = request.header("authorization");
  const std::string_view given = header && visible_ascii(*header) ? *header : std::string_view();
  return SecretBytes(given) == joined_secret({"Bearer ", token.text()});
}

// The command's argument: null for a blank body and for one that is not exactly one JSON value.
nlohmann::json argument_of(const std::string& body) {
  if (text::trim(body).empty()) return nullptr;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

ServerReply json_reply(unsigned status, std::string body) {
  return ServerReply{status, {{"content-type", "application/json"}}, std::move(body)};
}

}  // namespace

Task<ServerReply> command(ControlState state, ServerRequest request, std::string name) {
  if (!text::valid_utf8(request.body)) co_return ServerReply::text(400, std::string(kBodyNotUtf8Text));
  if (!authorized(request, state.token)) co_return ServerReply::text(401, "unauthorized");
  if (request.header("origin")) co_return ServerReply::text(403, "forbidden");
  auto handling = commands::handle(state.node, state.sink, std::move(name), argument_of(request.body));
  auto outcome = co_await std::move(handling);
  if (auto* value = std::get_if<nlohmann::json>(&outcome)) co_return json_reply(200, value->dump());
  co_return json_reply(400, api::error::to_json(std::get<api::error::ApiError>(outcome)).dump());
}

Task<void> serve_task(std::unique_ptr<vortan::http::Server> server, vortan::http::Router router,
                      runtime::CancelToken cancel, std::filesystem::path control_file) {
  try {
    auto serving = server->serve(std::move(router), std::move(cancel));
    co_await std::move(serving);
  } catch (const std::exception& error) {
    kControlLog.warn("HTTP điều khiển dừng", {{"error", std::string(error.what())}});
  }
  std::error_code ignored;
  std::filesystem::remove(control_file, ignored);
}

Task<std::uint16_t> start(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink) {
  const auto executor = co_await asio::this_coro::executor;
  auto server = std::make_unique<vortan::http::Server>(executor, node->config.control_port);
  const std::uint16_t port = server->port();
  ControlState state{new_control_token(), node, std::move(sink), port};

  auto control_file = node->data_dir / kControlFileName;
  auto write = [control_file, record = control_file_text(port, state.token)] {
    files::write_private_file(control_file, record.text());
  };
  co_await runtime::run_blocking(std::move(write));
  node->bridge->set_port(port);
  co_await events::start_event_tasks(node, state.sink);

  vortan::http::Router router;
  // The token is checked on the head, so a client without it gets no body read: any local program
  // can reach this port, and one without the token must not make the node read and hold 2 MiB per
  // connection. It is therefore refused with 401 whatever its body, before a body too large (413)
  // or not UTF-8 (400) could be noticed; with the token the order is the body, then the Origin.
  router.add(
      "POST", "/api/{cmd}",
      [state](ServerRequest request, vortan::http::PathParams params) {
        return command(state, std::move(request), std::move(params.at(0)));
      },
      [token = state.token](const ServerRequest& head, const vortan::http::PathParams&) -> std::optional<ServerReply> {
        if (!authorized(head, token)) return ServerReply::text(401, "unauthorized");
        return std::nullopt;
      });
  api::http::add_bridge_routes(router, node->bridge, port);
  asio::co_spawn(executor, serve_task(std::move(server), std::move(router), node->cancel, std::move(control_file)),
                 asio::detached);
  co_return port;
}

}  // namespace vortan::app::http
