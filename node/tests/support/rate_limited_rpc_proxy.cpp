/*
 * Stands between a client and the dev chain and answers 429 to requests beyond a set rate. The
 * HTTP handler parses each request and asks State::refusal for a verdict, which also does the
 * counting; a request that passes is forwarded and its answer returned as JSON. refuse_for and
 * counts reach the same State from the test's side, under its mutex.
 */
#include "support/rate_limited_rpc_proxy.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/holding_rpc_proxy.hpp"

namespace vortan::test_support {

using nlohmann::json;

// Owned jointly by the proxy and the server's handler, so it lives as long as either of them.
struct RateLimitedRpcProxy::State {
  std::mutex mutex;  // guards the members below
  Counting counting = Counting::HttpRequests;
  double tokens = 0;
  double capacity = 0;
  double per_second = 0;
  std::chrono::steady_clock::time_point filled = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point refusing_until{};
  std::uint64_t retry_after_s = 1;
  std::set<std::string> refused_methods;  // none: all
  Counts counts;

  // Whether a request may pass now, and the Retry-After of its refusal; takes its units when it may.
  std::optional<std::uint64_t> refusal(const json& request) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A batch of 5 calls costs 5 units under Counting::Calls and 1 under Counting::HttpRequests,
    // while refused_calls grows by 5 either way.
    const std::uint64_t calls = request.is_array() ? request.size() : 1;
    const std::uint64_t units = counting == Counting::Calls ? calls : 1;
    counts.arrived_by_second[second] += units;
    // Refills for the time since the last request, up to the capacity. At 10 per second, 2 tokens
    // become 7 after half a second and stop at 10 after two. filled moves on even when the request
    // is refused, so no stretch of time is credited twice.
    tokens = std::min(capacity, tokens + per_second * std::chrono::duration<double>(now - filled).count());
    filled = now;
    const auto refused_method = [this](const json& one) {
      // An empty set matches everything, even an entry that is not an object.
      return refused_methods.empty() || (one.is_object() && refused_methods.contains(one.value("method", "")));
    };
    const bool refusing =
        now < refusing_until && (request.is_array() ? std::any_of(request.begin(), request.end(), refused_method)
                                                    : refused_method(request));
    // A refusal takes no tokens. As tokens never exceed the capacity, a batch of 6 calls at a rate
    // of 5 is refused however long the client waits when calls are counted.
    if (refusing || tokens < static_cast<double>(units)) {
      ++counts.refused;
      counts.refused_calls += calls;
      return refusing ? retry_after_s : 1;
    }
    tokens -= static_cast<double>(units);
    ++counts.passed;
    counts.passed_by_second[second] += units;
    const auto count_one = [this](const json& one) {
      if (one.is_object()) ++counts.methods[one.value("method", "")];
    };
    if (request.is_array()) {
      for (const auto& one : request) count_one(one);
    } else {
      count_one(request);
    }
    return std::nullopt;
  }
};

RateLimitedRpcProxy::RateLimitedRpcProxy(const DevChain& chain, std::uint64_t requests_per_s, Counting counting)
    : state_(std::make_shared<State>()),
      server_([&chain, state = state_](const std::string&, const std::string& body) {
        const json request = json::parse(body);
        if (const auto retry_after = state->refusal(request)) {
          auto refusal = testing::HttpServer::status(429, "Too Many Requests", "rate limit exceeded");
          refusal.headers.emplace_back("Retry-After", std::to_string(*retry_after));
          return refusal;
        }
        json answer;
        if (request.is_array()) {
          answer = json::array();
          // A batch is forwarded one call at a time, and the answers keep the order of the calls.
          for (const auto& one : request) answer.push_back(forwarded_to_chain(chain, one));
        } else {
          answer = forwarded_to_chain(chain, request);
        }
        auto reply = testing::HttpServer::body(answer.dump());
        reply.headers.emplace_back("Content-Type", "application/json");
        return reply;
      }) {
  state_->counting = counting;
  state_->capacity = static_cast<double>(requests_per_s);
  state_->tokens = state_->capacity;
  state_->per_second = static_cast<double>(requests_per_s);
}

void RateLimitedRpcProxy::refuse_for(std::chrono::milliseconds stretch, std::uint64_t retry_after_s,
                                     std::set<std::string> methods) {
  // Each call replaces the previous stretch, its methods and its Retry-After together, so a
  // shorter stretch cuts a longer one off.
  std::lock_guard lock(state_->mutex);
  state_->refused_methods = std::move(methods);
  state_->refusing_until = std::chrono::steady_clock::now() + stretch;
  state_->retry_after_s = retry_after_s;
}

RateLimitedRpcProxy::Counts RateLimitedRpcProxy::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

}  // namespace vortan::test_support
