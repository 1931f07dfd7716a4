// A JSON-RPC endpoint in front of the dev chain that refuses what comes faster than a rate, as a
// hosted plan does: a bucket of `requests_per_s` units that refills at that rate, each HTTP
// request (a batch counted once) or each call (a batch counted by its calls) taking its units, and
// an HTTP 429 with "Retry-After: 1" for a request that finds too few. For a stretch it can refuse
// every request, saying when to come back. It counts what it passed on and what it refused, the
// calls of each method it passed on, and the units that arrived in each second of the clock.
// Requests are served one at a time. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/dev_chain.hpp"
#include "support/http_server.hpp"

namespace vortan::test_support {

class RateLimitedRpcProxy {
 public:
  // What the plan counts against its rate.
  enum class Counting { HttpRequests, Calls };

  RateLimitedRpcProxy(const DevChain& chain, std::uint64_t requests_per_s,
                      Counting counting = Counting::HttpRequests);

  // For `stretch` from now every request (of `methods` only, when given; a batch holding one of
  // them) is refused with "Retry-After: {retry_after_s}".
  void refuse_for(std::chrono::milliseconds stretch, std::uint64_t retry_after_s, std::set<std::string> methods = {});

  struct Counts {
    std::uint64_t passed = 0;   // HTTP requests passed on to the chain
    std::uint64_t refused = 0;  // HTTP requests answered 429
    std::uint64_t refused_calls = 0;  // the calls they carried
    std::map<std::string, std::uint64_t> methods;  // calls passed on, by method, each of a batch counted
    // The units (as the plan counts them) that arrived, passed or refused, in each second of the
    // system clock, by the second since 1970.
    std::map<std::int64_t, std::uint64_t> arrived_by_second;
    std::map<std::int64_t, std::uint64_t> passed_by_second;
  };
  Counts counts() const;
  std::string url() const { return server_.url("/"); }

 private:
  struct State;
  std::shared_ptr<State> state_;
  testing::HttpServer server_;
};

}  // namespace vortan::test_support
