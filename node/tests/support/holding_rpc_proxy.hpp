// A JSON-RPC endpoint in front of the dev chain that passes every request on, counting them (in
// all, by method, and the contract reads by their function), and can hold back the answer to one
// method past a client's request time-out: the request reaches the chain (a transaction is taken
// and may be mined), the client sees no answer in time. It can also answer as a hosted plan does
// above its rate: HTTP 429 with a Retry-After, nothing passed on. Requests are served one at a
// time, so the others wait while an answer is held. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/dev_chain.hpp"
#include "support/http_server.hpp"

namespace vortan::test_support {

// One JSON-RPC request passed on to the chain, answered as the chain answered it (its error object
// included), as an endpoint in front of the chain passes it on.
nlohmann::json forwarded_to_chain(const DevChain& chain, const nlohmann::json& request);

class HoldingRpcProxy {
 public:
  explicit HoldingRpcProxy(const DevChain& chain);

  // The next `count` requests of `method` are answered only after `hold`.
  void hold(std::string method, int count, std::chrono::milliseconds hold);
  // From now on at most `per_second` requests a second are passed on (a second's worth may come
  // at once, each of a batch counted); an HTTP request that would go beyond is answered 429.
  void limit(double per_second);
  // How many requests of the held method were passed on so far.
  int held() const { return held_->load(); }
  // How many requests were passed on so far, each of a batch counted.
  int requests() const { return requests_->load(); }
  // Of them, those of `method`, and the eth_calls of the contract function `signature`
  // ("getOrder(uint64)").
  int requests_of(std::string_view method) const;
  int calls_of(std::string_view signature) const;
  // How many HTTP requests were answered 429.
  int refused() const { return refused_->load(); }
  std::string url() const { return server_.url("/"); }

 private:
  struct Plan;
  std::shared_ptr<Plan> plan_;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> refused_ = std::make_shared<std::atomic<int>>(0);
  testing::HttpServer server_;
};

}  // namespace vortan::test_support
