// The shapes in which real endpoints refuse a log query that covers too many blocks or finds too
// much, as the RPC client reports them: an error object, an HTTP 4xx status, an answer over the
// client's size cap or cut short (both unreadable answers). Each may pass over fewer blocks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace vortan::test_support {

inline std::vector<std::pair<std::string, NodeError>> range_refusals() {
  using Reason = ChainFailure::Reason;
  return {
      {"error object", NodeError::chain("eth_getLogs is limited to a 2 block range",
                                        ChainFailure{.reason = Reason::RpcError, .rpc_code = -32600})},
      {"HTTP 413", NodeError::chain("HTTP 413", ChainFailure{.reason = Reason::HttpStatus, .http_status = 413})},
      {"HTTP 400", NodeError::chain("HTTP 400", ChainFailure{.reason = Reason::HttpStatus, .http_status = 400})},
      {"oversized answer", NodeError::chain("body limit exceeded", ChainFailure{.reason = Reason::Malformed})},
      {"answer cut short", NodeError::chain("cut short", ChainFailure{.reason = Reason::Malformed})},
  };
}

}  // namespace vortan::test_support
