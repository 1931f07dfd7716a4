// The bridge routes of the control port: GET /bridge/{token} serves the bridge page of a live
// session to the browser, POST /bridge/{token}/result takes the page's answer. They decide who may
// see a page or post a result (the loopback Host and the page's Origin) and how each outcome is
// answered; the sessions are the bridge service's. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "features/metamask_bridge/service.hpp"
#include "http/server.hpp"

namespace vortan::api::http {

inline constexpr std::string_view kExpiredPageText =
    "This link has expired or was already used. Start again from Vortan Node.";

// The request's first Host header is visible ASCII (or tabs) and equals "localhost:" and the port.
bool is_local_host(const vortan::http::ServerRequest& request, std::uint16_t port);

// 403 "open this page via http://localhost" off the loopback host, 410 kExpiredPageText without a
// live session, else the page with "no-store" and "no-referrer".
runtime::Task<vortan::http::ServerReply> bridge_page(const features::metamask_bridge::BridgeService& bridge,
                                                     std::uint16_t port, const vortan::http::ServerRequest& request,
                                                     std::string_view token);

// The body is read first as a posted result (415 without a JSON content type, 400 for text that
// is not JSON, 422 for JSON of another shape); then 403 "forbidden" unless both the Origin (the
// page's origin) and the Host pass; then 204 when the session's waiter took the result, else 410.
runtime::Task<vortan::http::ServerReply> bridge_result(features::metamask_bridge::BridgeService& bridge,
                                                       std::uint16_t port, const vortan::http::ServerRequest& request,
                                                       std::string_view token);

// Adds both routes to the router, for the control port bound at `port`.
void add_bridge_routes(vortan::http::Router& router, std::shared_ptr<features::metamask_bridge::BridgeService> bridge,
                       std::uint16_t port);

}  // namespace vortan::api::http
