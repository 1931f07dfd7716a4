// Failures of the chain endpoint as the user meets them: real endpoints on 127.0.0.1 that fail
// each in its own way (nothing listening, no answer, an HTTP error, a JSON-RPC error, a revert of
// the dev chain's market, an answer that is no reply) give the RPC client's reason and the
// interface's sentence for it. And the market's custom errors, as the compiler describes them,
// are the ones the interface names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "api/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/calls.hpp"
#include "chain/client.hpp"
#include "chain/eth.hpp"
#include "chain/rpc.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/test_node.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::api::error {
namespace {

using nlohmann::json;
using testing::HttpServer;
using Reason = ChainFailure::Reason;

constexpr std::string_view kCannotReach = "Cannot reach the blockchain RPC. Check the network connection.";
constexpr std::string_view kLimiting = "The blockchain RPC is limiting requests. Try again in a moment.";

// The time limit of a request to an endpoint that keeps refusing for its rate: the client asks
// again after the refusal's hold while the limit lasts, then fails with the refusal.
constexpr std::chrono::milliseconds kGivenUp{1500};

std::string rpc_error_body(int code, std::string_view message) {
  return json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

// An endpoint that answers every request with the same reply.
HttpServer answering(HttpServer::Reply reply) {
  return HttpServer([reply](const std::string&) { return reply; });
}

std::string origin_of(const HttpServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

chain::eth::CallRequest call_to_market(const test_support::Deployment& deployment, chain::Bytes input) {
  return {.from = chain::Address::parse(deployment.accounts.at(1).address),
          .to = *chain::Address::parse(deployment.market),
          .value = std::nullopt,
          .input = std::move(input)};
}

using ChainFailures = test_support::DevChainTest;

TEST_F(ChainFailures, EachRealFailureGivesItsReasonAndSentence) {
  const auto stalled = answering(HttpServer::stall());
  const auto http_500 = answering(HttpServer::status(500, "Internal Server Error", "upstream down"));
  const auto http_429 = answering(HttpServer::status(429, "Too Many Requests"));
  const auto no_method = answering(HttpServer::body(rpc_error_body(-32601, "the method eth_blockNumber does not exist")));
  const auto no_funds = answering(HttpServer::body(rpc_error_body(-32000, "insufficient funds for gas * price + value")));
  const auto limited = answering(HttpServer::body(rpc_error_body(-32005, "daily request count exceeded, request rate limited")));
  const auto html = answering(HttpServer::body("<html>gateway</html>"));
  const auto bad_number = answering(HttpServer::body(R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})"));

  // Ten seconds for an answer, so that a loaded machine does not turn an answer into a time-out;
  // the endpoint that never answers is given up after a short one.
  const auto open = [](const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return chain::RpcClient::open(url, chain::RpcOptions{timeout});
  };
  const auto block_number = [open](const std::string& url,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return test_support::error_of(chain::eth::block_number(open(url, timeout)));
  };
  // A call that the market refuses: there is no order 999.
  const auto refused_call = chain::calls::settle_rewards(999, 0).calldata;

  struct Case {
    std::string name;
    std::function<NodeError()> fail;
    Reason reason;
    std::string code;
    std::string message;
    std::string data_selector = {};  // of the revert data that the endpoint gave
  };
  const Case cases[] = {
      {"nothing listens", [&] { return block_number("http://127.0.0.1:" + std::to_string(HttpServer::closed_port())); },
       Reason::Unreachable, "CHAIN_ERROR", std::string(kCannotReach)},
      {"accepted, never answered", [&] { return block_number(stalled.url("/"), std::chrono::milliseconds(300)); }, Reason::TimedOut, "CHAIN_ERROR",
       std::string(kCannotReach)},
      {"HTTP 500", [&] { return block_number(http_500.url("/")); }, Reason::HttpStatus, "CHAIN_ERROR",
       "The chain endpoint " + origin_of(http_500) + " answered HTTP 500 Internal Server Error: upstream down."},
      {"HTTP 429", [&] { return block_number(http_429.url("/"), kGivenUp); }, Reason::HttpStatus, "CHAIN_ERROR",
       std::string(kLimiting)},
      {"JSON-RPC error", [&] { return block_number(no_method.url("/")); }, Reason::RpcError, "CHAIN_ERROR",
       "The blockchain request failed: the method eth_blockNumber does not exist."},
      {"JSON-RPC error, no ETH", [&] { return block_number(no_funds.url("/")); }, Reason::RpcError,
       "INSUFFICIENT_FUNDS", "Not enough ETH to pay the network fee."},
      {"JSON-RPC error, rate limit", [&] { return block_number(limited.url("/"), kGivenUp); }, Reason::RpcError,
       "CHAIN_ERROR", std::string(kLimiting)},
      {"revert of eth_call",
       [&] {
         return test_support::error_of(
             chain::eth::call(open(deployment().rpc_url), call_to_market(deployment(), refused_call)));
       },
       Reason::Reverted, "CHAIN_ERROR", "Order not found on chain.", revert_selector("OrderNotFound")},
      {"revert of eth_estimateGas",
       [&] {
         return test_support::error_of(
             chain::eth::estimate_gas(open(deployment().rpc_url), call_to_market(deployment(), refused_call)));
       },
       Reason::Reverted, "CHAIN_ERROR", "Order not found on chain.", revert_selector("OrderNotFound")},
      {"not a JSON-RPC reply", [&] { return block_number(html.url("/")); }, Reason::Malformed, "CHAIN_ERROR",
       "The chain endpoint " + origin_of(html) +
           " answered eth_blockNumber with something that is not a JSON-RPC reply: <html>gateway</html>."},
      {"a result that is no number", [&] { return block_number(bad_number.url("/")); }, Reason::Malformed,
       "CHAIN_ERROR", "The chain endpoint's answer has an invalid block number: \"0xzz\"."},
  };
  for (const auto& c : cases) {
    const NodeError error = c.fail();
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain) << c.name;
    ASSERT_NE(error.chain_failure(), nullptr) << c.name << ": " << error.display();
    EXPECT_EQ(error.chain_failure()->reason, c.reason) << c.name << ": " << error.display();
    const auto& data = error.chain_failure()->revert_data;
    EXPECT_EQ(data.size() < 4 ? "" : hex::encode_prefixed(std::span(data).first(4)), c.data_selector) << c.name;
    const ApiError api = to_api_error(error);
    EXPECT_EQ(api.code, c.code) << c.name << ": " << error.display();
    EXPECT_EQ(api.message, c.message) << c.name << ": " << error.display();
  }
}

// A failure's text names the endpoint; the digits and names of that address are not what the
// endpoint said. Endpoints whose port, host or path hold 429 fail in ways that are no rate limit
// (each keeps its own sentence), beside the answers that do say 429 or that the endpoint limits.
TEST_F(ChainFailures, AnEndpointsAddressIsNeverReadAsWhatItSaid) {
  const auto html = answering(HttpServer::body("<html>gateway</html>"));
  const auto http_500 = answering(HttpServer::status(500, "Internal Server Error", "upstream down"));
  const auto http_429 = answering(HttpServer::status(429, "Too Many Requests"));
  const auto limited = answering(HttpServer::body(rpc_error_body(-32005, "daily request count exceeded, request rate limited")));
  const auto says_429 = answering(HttpServer::body(rpc_error_body(-32000, "upstream answered 429")));
  const auto code_429 = answering(HttpServer::body(rpc_error_body(429, "slow down")));
  const auto open = [](const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return chain::RpcClient::open(url, chain::RpcOptions{timeout});
  };
  const auto block_number = [open](const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return test_support::error_of(chain::eth::block_number(open(url, timeout)));
  };
  // The reply readers as the client calls them, for endpoints at such addresses.
  const auto read_from = [](std::string_view origin, std::string_view reply) {
    return testing::error_of<NodeError>([&] { chain::read_reply(reply, "eth_blockNumber", origin); }).value();
  };
  const chain::ChainClient client(test_support::chain_settings(deployment()), open(deployment().rpc_url));

  struct Case {
    std::string name;
    std::function<NodeError()> fail;
    std::optional<std::string> message;  // none: the failure's own sentence
  };
  const Case cases[] = {
      {"no reply, port 41429", [&] { return read_from("http://127.0.0.1:41429", "<html>gateway</html>"); }, std::nullopt},
      {"cut short, port 4290", [&] { return read_from("http://127.0.0.1:4290", R"({"jsonrpc":"2.0","id":1,"res)"); },
       std::nullopt},
      {"no result, port 34291", [&] { return read_from("http://127.0.0.1:34291", R"({"jsonrpc":"2.0","id":1})"); },
       std::nullopt},
      {"no reply, host", [&] { return read_from("https://rpc429.example.org:443", "<html>gateway</html>"); },
       std::nullopt},
      {"no reply, path with a key", [&] { return block_number(html.url("/v3/429f00d429")); }, std::nullopt},
      {"HTTP 500, path with a key", [&] { return block_number(http_500.url("/v3/429f00d429")); }, std::nullopt},
      {"no such block", [&] { return test_support::error_of(client.block_time(429'429'429)); }, std::nullopt},
      {"HTTP 429", [&] { return block_number(http_429.url("/"), kGivenUp); }, std::string(kLimiting)},
      {"the endpoint limits", [&] { return block_number(limited.url("/"), kGivenUp); }, std::string(kLimiting)},
      {"the endpoint says 429", [&] { return block_number(says_429.url("/"), kGivenUp); }, std::string(kLimiting)},
      {"error code 429", [&] { return block_number(code_429.url("/"), kGivenUp); }, std::string(kLimiting)},
      {"error code 429, port 41429",
       [&] { return read_from("http://127.0.0.1:41429", rpc_error_body(429, "slow down")); }, std::string(kLimiting)},
  };
  for (const auto& c : cases) {
    const NodeError error = c.fail();
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain) << c.name;
    const ApiError api = to_api_error(error);
    EXPECT_EQ(api.code, "CHAIN_ERROR") << c.name << ": " << error.display();
    EXPECT_EQ(api.message, c.message.value_or(error.text())) << c.name << ": " << error.display();
  }
}

// The market's custom errors, as signatures with their parameter lists, from the ABI that the dev
// chain's market was compiled with.
std::set<std::string> market_error_signatures() {
  std::ifstream file(std::string(VORTAN_SOURCE_DIR) + "/testnet/build/artifacts.json");
  const json artifacts = json::parse(file);
  std::set<std::string> signatures;
  for (const auto& entry : artifacts.at("contracts").at("Market").at("abi")) {
    if (entry.at("type") != "error") continue;
    std::string signature = entry.at("name").get<std::string>() + "(";
    for (const auto& input : entry.at("inputs")) {
      if (signature.back() != '(') signature += ",";
      signature += input.at("type").get<std::string>();
    }
    signatures.insert(signature + ")");
  }
  return signatures;
}

std::string selector_of(std::string_view signature) {
  const auto digest = core::merkle::keccak256(signature);
  return hex::encode_prefixed(std::span<const std::uint8_t>(digest.data(), 4));
}

TEST_F(ChainFailures, TheRevertNamesAreTheMarketsCustomErrors) {
  const auto signatures = market_error_signatures();
  std::set<std::string> named;
  for (const auto& revert : revert_names()) named.insert(std::string(revert.name) + "()");
  // Every error the market can raise has a name here, none without parameters is missing, and
  // no name is left that the market no longer raises.
  EXPECT_EQ(named, signatures);
  // Each selector as the ABI's signature gives it, parameter list included.
  for (const auto& signature : signatures) {
    const std::string name = signature.substr(0, signature.find('('));
    EXPECT_EQ(revert_selector(name), selector_of(signature)) << signature;
  }
}

}  // namespace
}  // namespace vortan::api::error
