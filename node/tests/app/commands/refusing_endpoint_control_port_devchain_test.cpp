// The window's reads while the chain endpoint turns the node away: a whole node on the dev chain
// behind an endpoint that answers every request with HTTP 429, its key figures asked over the
// control port as the window asks them. They answer from the node's own state within seconds and
// say the endpoint is refusing, instead of waiting on the endpoint and saying it is online.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/rate_limited_rpc_proxy.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands::refusing_endpoint_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the window may wait for one read: less than one request's time limit on the endpoint.
constexpr auto kReadLimit = 5s;
// How long the node is given to meet the endpoint's new manner with requests of its own.
constexpr auto kStateLimit = 120s;

class RefusingEndpoint : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  vortan::testing::TempDir dir;
};

// The key figures once their endpoint word is `word`, asked again while it is not.
json figures_once(const test_support::ControlPortNode& node, const std::string& word) {
  const auto until = std::chrono::steady_clock::now() + kStateLimit;
  json figures;
  do {
    const auto reply = node.call("get_kpis");
    if (reply.status == 200) figures = reply.body;
    if (figures.value("endpoint", "") == word) break;
  } while (std::chrono::steady_clock::now() < until);
  return figures;
}

TEST_F(RefusingEndpoint, KeyFiguresAnswerAtOnceAndSayTheEndpointRefuses) {
  test_support::RateLimitedRpcProxy endpoint(chain(), 1000);
  auto deployment = this->deployment();
  deployment.rpc_url = endpoint.url();
  const test_support::ControlPortNode node(rt, deployment, dir.path() / "data");

  const json answering = figures_once(node, "answering");
  EXPECT_EQ(answering.value("endpoint", ""), "answering");
  EXPECT_EQ(answering.value("online", false), true);

  endpoint.refuse_for(10min, 60);
  const json refusing = figures_once(node, "refusing");
  EXPECT_EQ(refusing.value("endpoint", ""), "refusing");
  EXPECT_EQ(refusing.value("online", true), false);

  // Each read answers from the node's own state, however long the endpoint holds its requests.
  for (int read = 0; read < 3; ++read) {
    const auto start = std::chrono::steady_clock::now();
    const auto reply = node.call("get_kpis");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_LT(took, kReadLimit) << "read " << read;
    EXPECT_EQ(reply.body.value("endpoint", ""), "refusing");
  }
}

}  // namespace
}  // namespace vortan::app::commands::refusing_endpoint_test
