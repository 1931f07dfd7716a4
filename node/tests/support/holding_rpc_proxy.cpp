#include "support/holding_rpc_proxy.hpp"

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace vortan::test_support {

using nlohmann::json;

struct HoldingRpcProxy::Plan {
  std::mutex mutex;
  std::string method;
  int count = 0;
  std::chrono::milliseconds hold{0};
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

HoldingRpcProxy::HoldingRpcProxy(const DevChain& chain)
    : plan_(std::make_shared<Plan>()),
      server_([&chain, plan = plan_, held = held_, requests = requests_](const std::string&, const std::string& body) {
        const json request = json::parse(body);
        std::chrono::milliseconds wait{0};
        const auto held_back = [&](const json& one) {
          ++*requests;
          std::lock_guard lock(plan->mutex);
          if (!one.is_object() || one.value("method", "") != plan->method || plan->count <= 0) return;
          --plan->count;
          ++*held;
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
        std::this_thread::sleep_for(wait);
        auto reply = testing::HttpServer::body(answer.dump());
        reply.headers.emplace_back("Content-Type", "application/json");
        return reply;
      }) {}

void HoldingRpcProxy::hold(std::string method, int count, std::chrono::milliseconds hold) {
  std::lock_guard lock(plan_->mutex);
  plan_->method = std::move(method);
  plan_->count = count;
  plan_->hold = hold;
}

}  // namespace vortan::test_support
