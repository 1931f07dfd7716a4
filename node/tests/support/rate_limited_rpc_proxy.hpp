// A JSON-RPC endpoint in front of the dev chain that refuses what comes faster than a rate, as a
// hosted plan does: a bucket of `requests_per_s` requests that refills at that rate, each HTTP
// request (a batch counts once) taking one, and an HTTP 429 with "Retry-After: 1" for a request
// that finds it empty. It counts what it passed on and what it refused, and the calls of each
// method it passed on. Requests are served one at a time. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/dev_chain.hpp"
#include "support/http_server.hpp"

namespace vortan::test_support {

class RateLimitedRpcProxy {
 public:
  RateLimitedRpcProxy(const DevChain& chain, std::uint64_t requests_per_s);

  struct Counts {
    std::uint64_t passed = 0;   // HTTP requests passed on to the chain
    std::uint64_t refused = 0;  // HTTP requests answered 429
    std::map<std::string, std::uint64_t> methods;  // calls passed on, by method, each of a batch counted
  };
  Counts counts() const;
  std::string url() const { return server_.url("/"); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  testing::HttpServer server_;
};

}  // namespace vortan::test_support
