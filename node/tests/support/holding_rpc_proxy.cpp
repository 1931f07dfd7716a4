/*
 * Answers JSON-RPC over HTTP by running each request on the dev chain, with two ways to disturb
 * the client: a delayed answer and a 429. An HTTP request first passes the rate check, is then
 * counted and forwarded, and sleeps last if it matched the held method. The server's handler and
 * the test's calls meet in one Plan, under its mutex. That mutex is free during the chain call and
 * the sleep, so a test can change the plan or read counts while an answer is held.
 */
#include "support/holding_rpc_proxy.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/calldata.hpp"

namespace vortan::test_support {

using nlohmann::json;

struct HoldingRpcProxy::Plan {
  std::mutex mutex;  // guards every member below
  std::string method;
  int count = 0;
  std::chrono::milliseconds hold{0};
  // The rate limit's bucket: a second's worth of requests at most, refilled at `per_second`.
  double per_second = 0;
  double left = 0;
  std::chrono::steady_clock::time_point filled{};
  // The transparent std::less<> lets the counters be looked up by string_view without building a
  // string.
  std::map<std::string, int, std::less<>> methods;
  std::map<std::string, int, std::less<>> selectors;  // eth_call data's first four bytes, as hex

  // Whether `count` more requests fit the rate now; takes them when they do.
  bool admit(int requests) {
    // A rate of zero or less, the state before limit() is called, means no limit.
    if (per_second <= 0) return true;
    const auto now = std::chrono::steady_clock::now();
    // With a rate of 10 and an empty bucket, 0.25 s adds 2.5: one request fits and leaves 1.5,
    // then a batch of 3 is refused. The fraction is kept for the next try. A batch larger than the
    // rate itself can't fit, since the bucket is capped there.
    left = std::min(per_second, left + std::chrono::duration<double>(now - filled).count() * per_second);
    filled = now;
    if (left < requests) return false;
    left -= requests;
    return true;
  }

  void count_request(const json& one) {
    if (!one.is_object()) return;
    const std::string name = one.value("method", "");
    ++methods[name];
    if (name != "eth_call") return;
    const auto params = one.value("params", json::array());
    if (params.empty() || !params[0].is_object()) return;
    const std::string data = params[0].value("data", params[0].value("input", ""));
    // Ten characters are "0x" and the eight digits of the selector: "0x12345678ab" is counted
    // under "12345678". Shorter data has no full selector and isn't counted here.
    if (data.size() >= 10) ++selectors[data.substr(2, 8)];
  }
};

json forwarded_to_chain(const DevChain& chain, const json& request) {
  json answer{{"jsonrpc", "2.0"}, {"id", request.value("id", json())}};
  try {
    answer["result"] = chain.rpc(request.at("method").get<std::string>(), request.value("params", json::array()));
  } catch (const RpcError& error) {
    answer["error"] = json{{"code", error.code()}, {"message", error.what()}};
    if (!error.data().empty()) answer["error"]["data"] = error.data();
  }
  return answer;
}

// The handler keeps a reference to the chain, which must outlive the proxy. It copies the shared
// pointers, which works because they are declared before server_ and so are set by then.
HoldingRpcProxy::HoldingRpcProxy(const DevChain& chain)
    : plan_(std::make_shared<Plan>()),
      server_([&chain, plan = plan_, held = held_, requests = requests_, refused = refused_](const std::string&,
                                                                                          const std::string& body) {
        const json request = json::parse(body);
        {
          std::lock_guard lock(plan->mutex);
          // A batch is admitted or refused whole, before anything of it is counted or reaches the
          // chain.
          if (!plan->admit(request.is_array() ? static_cast<int>(request.size()) : 1)) {
            ++*refused;
            auto reply = testing::HttpServer::status(429, "Too Many Requests", "rate limited");
            reply.headers.emplace_back("Retry-After", "1");
            return reply;
          }
        }
        std::chrono::milliseconds wait{0};
        const auto held_back = [&](const json& one) {
          ++*requests;
          std::lock_guard lock(plan->mutex);
          plan->count_request(one);
          if (!one.is_object() || one.value("method", "") != plan->method || plan->count <= 0) return;
          --plan->count;
          ++*held;
          // A batch sleeps once for `hold`, however many of its requests match, though each match
          // uses up one of `count`.
          wait = plan->hold;
        };
        json answer;
        if (request.is_array()) {
          answer = json::array();
          for (const auto& one : request) {
            held_back(one);
            answer.push_back(forwarded_to_chain(chain, one));
          }
        } else {
          held_back(request);
          answer = forwarded_to_chain(chain, request);
        }
        // The sleep comes after the chain has answered, so a held transaction has already been
        // handed over when the client gives up.
        std::this_thread::sleep_for(wait);
        auto reply = testing::HttpServer::body(answer.dump());
        reply.headers.emplace_back("Content-Type", "application/json");
        return reply;
      }) {}

// Replaces the earlier plan, including what was left of its count; one method is held at a time.
void HoldingRpcProxy::hold(std::string method, int count, std::chrono::milliseconds hold) {
  std::lock_guard lock(plan_->mutex);
  plan_->method = std::move(method);
  plan_->count = count;
  plan_->hold = hold;
}

void HoldingRpcProxy::limit(double per_second) {
  std::lock_guard lock(plan_->mutex);
  plan_->per_second = per_second;
  // The bucket starts full, so limit(5) lets five requests through at once.
  plan_->left = per_second;
  plan_->filled = std::chrono::steady_clock::now();
}

int HoldingRpcProxy::requests_of(std::string_view method) const {
  std::lock_guard lock(plan_->mutex);
  const auto found = plan_->methods.find(method);
  return found == plan_->methods.end() ? 0 : found->second;
}

int HoldingRpcProxy::calls_of(std::string_view signature) const {
  std::lock_guard lock(plan_->mutex);
  const auto found = plan_->selectors.find(selector(signature));
  return found == plan_->selectors.end() ? 0 : found->second;
}

}  // namespace vortan::test_support
