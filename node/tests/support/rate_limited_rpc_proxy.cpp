#include "support/rate_limited_rpc_proxy.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/holding_rpc_proxy.hpp"

namespace vortan::test_support {

using nlohmann::json;

struct RateLimitedRpcProxy::State {
  std::mutex mutex;  // guards the members below
  double tokens = 0;
  double capacity = 0;
  double per_second = 0;
  std::chrono::steady_clock::time_point filled = std::chrono::steady_clock::now();
  Counts counts;

  // Whether a request may pass now; takes its token when it may.
  bool take(const json& request) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    tokens = std::min(capacity, tokens + per_second * std::chrono::duration<double>(now - filled).count());
    filled = now;
    if (tokens < 1) {
      ++counts.refused;
      return false;
    }
    tokens -= 1;
    ++counts.passed;
    const auto count_one = [this](const json& one) {
      if (one.is_object()) ++counts.methods[one.value("method", "")];
    };
    if (request.is_array()) {
      for (const auto& one : request) count_one(one);
    } else {
      count_one(request);
    }
    return true;
  }
};


RateLimitedRpcProxy::RateLimitedRpcProxy(const DevChain& chain, std::uint64_t requests_per_s)
    : state_(std::make_shared<State>()),
      server_([&chain, state = state_](const std::string&, const std::string& body) {
        const json request = json::parse(body);
        if (!state->take(request)) {
          auto refusal = testing::HttpServer::status(429, "Too Many Requests", "rate limit exceeded");
          refusal.headers.emplace_back("Retry-After", "1");
          return refusal;
        }
        json answer;
        if (request.is_array()) {
          answer = json::array();
          for (const auto& one : request) answer.push_back(forwarded_to_chain(chain, one));
        } else {
          answer = forwarded_to_chain(chain, request);
        }
        auto reply = testing::HttpServer::body(answer.dump());
        reply.headers.emplace_back("Content-Type", "application/json");
        return reply;
      }) {
  state_->capacity = static_cast<double>(requests_per_s);
  state_->tokens = state_->capacity;
  state_->per_second = static_cast<double>(requests_per_s);
}

RateLimitedRpcProxy::Counts RateLimitedRpcProxy::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

}  // namespace vortan::test_support
