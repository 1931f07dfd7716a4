// The bridge page: one self-contained HTML document, filled in per session, that drives the
// browser wallet after a click of the user and posts the outcome back to the control port. Pure;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "features/metamask_bridge/types.hpp"

namespace vortan::features::metamask_bridge::page {

// The request's JSON made safe inside a <script> element: "<", ">", "&", U+2028 and U+2029 written
// as \u escapes, which JSON readers turn back into the same characters; "{}" for a request that
// cannot be written.
std::string session_json(const BridgeRequest& request);

// The page of the session: the title of the request's kind, the token, then the session JSON, in
// that order, so that placeholder-like text inside a message is never replaced.
std::string render(std::string_view token, const BridgeRequest& request);

}  // namespace vortan::features::metamask_bridge::page
