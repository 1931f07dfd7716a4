// The node's local control port: an HTTP server on 127.0.0.1 through which a program that can
// read `control.json` runs the node's commands by name (POST /api/{cmd} with the bearer token of
// the run), and the user's browser reaches the browser-wallet bridge pages. Started once per run
// after the node has started; it stops by itself when the node's cancellation token fires and
// then deletes `control.json`.
// Safe from any thread; the handlers share ControlState, which never changes after the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/events/sink.hpp"
#include "app/node_state.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "base/secret.hpp"
#include "http/server.hpp"

namespace vortan::app::http {

inline constexpr std::string_view kControlFileName = "control.json";
// The reply to a command body that is not UTF-8 text, given before the token is looked at.
inline constexpr std::string_view kBodyNotUtf8Text = "Request body didn't contain valid UTF-8";

// What every handler of the control port receives, a copy per request.
struct ControlState {
  // The control token of this run: 64 lower-case hexadecimal digits.
  SecretBytes token;
  std::shared_ptr<NodeState> node;
  std::shared_ptr<api::events::EventSink> sink;
  // The port the listener is bound to.
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 at the configured `control_port` (0: the system chooses; one attempt), makes a
// fresh token, writes `control.json` ({"port":N,"token":"..."}, mode 0600, through a temporary
// file and a rename), gives the bridge service the port, starts the node's event tasks when the
// sink is live (events::start_event_tasks), and serves the control routes in a detached task of
// their own until the node's token fires. Answers the bound port. Throws
// NodeError: the server's Network error when the port cannot be bound, Io when `control.json`
// cannot be written. On a failure nothing is served and the bridge has no port.
runtime::Task<std::uint16_t> start(std::shared_ptr<NodeState> node, std::shared_ptr<api::events::EventSink> sink);

// Serves the router until `cancel` fires, lets the requests being handled finish, logs a serving
// error, then deletes `control_file` (ignoring a failure to).
runtime::Task<void> serve_task(std::unique_ptr<vortan::http::Server> server, vortan::http::Router router,
                               runtime::CancelToken cancel, std::filesystem::path control_file);

// POST /api/{cmd}, tested in this order: 400 kBodyNotUtf8Text for a body that is not UTF-8,
// 401 "unauthorized" unless the first Authorization header is exactly "Bearer {token}", 403
// "forbidden" with any Origin header; then the command runs through commands::handle with the
// body as its argument (null for a blank body or one that is not exactly one JSON value): 200
// with its JSON value, or 400 with the error object {code, message}.
runtime::Task<vortan::http::ServerReply> command(ControlState state, vortan::http::ServerRequest request,
                                                 std::string name);

}  // namespace vortan::app::http
