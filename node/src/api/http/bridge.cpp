/*
 * Serves a one-session page to the local browser and takes back the result it posts. Both routes
 * find the session by the token in the path and compare the Host header with the loopback name and
 * port; the post must also carry the page's own Origin. A result reaches the service only after
 * its body, Origin and Host have all passed. The reply may then wait for the session's waiter to
 * judge it.
 */
#include "api/http/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "base/json/reader.hpp"
#include "features/metamask_bridge/page.hpp"

namespace vortan::api::http {

namespace bridge = features::metamask_bridge;
using vortan::http::ServerReply;
using vortan::http::ServerRequest;

namespace {

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A missing header counts as unequal. The comparison is exact, so letter case and surrounding
// blanks matter.
bool header_equals(const ServerRequest& request, std::string_view name, std::string_view expected) {
  const auto value = request.header(name);
  return value && visible_ascii(*value) && *value == expected;
}

// application/json, whatever its parameters and letter case.
bool declares_json(const ServerRequest& request) {
  const auto value = request.header("content-type");
  if (!value) return false;
  // Without a semicolon, find returns npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" comes out as "application/json".
  std::string essence(value->substr(0, value->find(';')));
  std::erase_if(essence, [](char c) { return c == ' ' || c == '\t'; });
  std::transform(essence.begin(), essence.end(), essence.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return essence == "application/json";
}

// The posted result, or the reply that refuses the body.
std::variant<bridge::BridgeResult, ServerReply> read_result_body(const ServerRequest& request) {
  if (!declares_json(request)) {
    return ServerReply::text(415, "Expected request with `Content-Type: application/json`");
  }
  // Syntax is tested apart from shape so that the two failures get different replies, 400 and 422;
  // the body is parsed again below.
  if (!nlohmann::json::accept(request.body)) {
    return ServerReply::text(400, "Failed to parse the request body as JSON");
  }
  try {
    return bridge::parse_result(request.body);
  } catch (const json::Error& error) {
    return ServerReply::text(422, "Failed to deserialize the JSON body into the target type: " + error.message());
  }
}

}  // namespace

bool is_local_host(const ServerRequest& request, std::uint16_t port) {
  return header_equals(request, "host", std::string(bridge::kLoopbackHost) + ":" + std::to_string(port));
}

runtime::Task<ServerReply> bridge_page(const bridge::BridgeService& service, std::uint16_t port,
                                       const ServerRequest& request, std::string_view token) {
  if (!is_local_host(request, port)) {
    co_return ServerReply::text(403, "open this page via http://" + std::string(bridge::kLoopbackHost));
  }
  const auto session = service.page_session(token);
  if (!session) co_return ServerReply::text(410, std::string(kExpiredPageText));
  auto reply = ServerReply::html(bridge::page::render(token, *session));
  // The page belongs to one live session and its address holds the token: no-store keeps copies
  // out of caches, and no-referrer keeps the address out of requests the page makes.
  reply.set_header("cache-control", "no-store");
  reply.set_header("referrer-policy", "no-referrer");
  co_return reply;
}

runtime::Task<ServerReply> bridge_result(bridge::BridgeService& service, std::uint16_t port,
                                         const ServerRequest& request, std::string_view token) {
  // A bad body is answered before the Origin and Host are looked at, so a foreign request with a
  // malformed body gets 415, 400 or 422 and not 403.
  auto body = read_result_body(request);
  if (auto* refusal = std::get_if<ServerReply>(&body)) co_return std::move(*refusal);
  const bool origin_ok = header_equals(request, "origin", bridge::page_origin(port));
  const bool host_ok = is_local_host(request, port);
  if (!origin_ok || !host_ok) co_return ServerReply::text(403, "forbidden");
  // The token may be spent by this call, so it must stay after every check; a refused request
  // leaves the session untouched.
  auto delivery = service.deliver(token, std::move(std::get<bridge::BridgeResult>(body)));
  if (delivery.delivered && delivery.refusal) {
    // The page is told what its result came to: the waiter judges it, and its task ends soon after.
    if (auto refused = co_await delivery.refusal->recv()) co_return ServerReply::text(409, std::move(*refused));
  }
  co_return ServerReply::empty(delivery.delivered ? 204 : 410);
}

void add_bridge_routes(vortan::http::Router& router, std::shared_ptr<bridge::BridgeService> service,
                       std::uint16_t port) {
  // The handler is a coroutine that awaits bridge_page, so the request and params live in its
  // frame while bridge_page holds references to them; returning the inner task directly would
  // leave those dangling. The captured shared_ptr keeps the service alive as long as the route.
  router.add("GET", "/bridge/{token}",
             [service, port](ServerRequest request, vortan::http::PathParams params) -> runtime::Task<ServerReply> {
               co_return co_await bridge_page(*service, port, request, params.at(0));
             });
  router.add("POST", "/bridge/{token}/result",
             [service, port](ServerRequest request, vortan::http::PathParams params) -> runtime::Task<ServerReply> {
               co_return co_await bridge_result(*service, port, request, params.at(0));
             });
}

}  // namespace vortan::api::http
