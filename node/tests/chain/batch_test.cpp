// JSON-RPC batches against endpoints that limit or garble them: a scripted endpoint that refuses
// large batches, answers in reverse order or leaves an answer out, and raw HTTP answers that no
// endpoint should give (unknown and repeated ids, more answers than asked, oversized bodies).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "chain/eth.hpp"
#include "chain/rpc.hpp"
#include "support/http_server.hpp"
#include "support/scripted_rpc.hpp"

namespace vortan::chain {
namespace {

using nlohmann::json;
using test_support::ScriptedRpcServer;

// An eth_call that returns its own input, so that every answer names its request.
std::optional<std::string> echo_input(const json& request) {
  return ScriptedRpcServer::result(request, request.at("params")[0].at("input"));
}

std::vector<eth::CallRequest> numbered_calls(std::size_t count) {
  std::vector<eth::CallRequest> calls;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes input{0x12, 0x34, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    calls.push_back(eth::CallRequest{std::nullopt, Address{}, std::nullopt, input});
  }
  return calls;
}

std::vector<std::size_t> sizes(std::initializer_list<std::pair<std::size_t, std::size_t>> runs) {
  std::vector<std::size_t> out;
  for (const auto& [size, times] : runs) out.insert(out.end(), times, size);
  return out;
}

TEST(CallAll, EveryResultComesBackInTheOrderAskedWhateverTheEndpointDoesWithBatches) {
  struct Case {
    std::string name;
    ScriptedRpcServer::Limits limits;
    std::size_t batch;
    // The size of each HTTP request's batch, 0 for a single call. Batches sent at once arrive in
    // any order, so the sizes are compared sorted.
    std::vector<std::size_t> http_batches;
  };
  const Case cases[] = {
      {"as asked", {}, 100, sizes({{100, 2}, {50, 1}})},
      {"batches above 10 refused", {.max_batch = 10}, 100,
       sizes({{100, 1}, {50, 1}, {25, 1}, {12, 1}, {6, 41}, {4, 1}})},
      {"answers in reverse order", {.reversed_batches = true}, 100, sizes({{100, 2}, {50, 1}})},
      // Each batch longer than 3 loses its fourth answer, asked again in the next, halved batch.
      {"one answer of a batch left out", {.dropped_answer = 3}, 100,
       sizes({{100, 1}, {50, 1}, {25, 1}, {12, 1}, {6, 1}, {3, 20}, {2, 1}})},
      {"single calls forced", {}, 1, sizes({{0, 250}})},
  };
  for (const auto& c : cases) {
    ScriptedRpcServer server(echo_input, c.limits);
    const auto rpc = RpcClient::open(server.url());
    const auto calls = numbered_calls(250);
    const auto results = runtime::block_on(eth::call_all(rpc, calls, c.batch));
    ASSERT_EQ(results.size(), calls.size()) << c.name;
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(results[i], calls[i].input) << c.name << " call " << i;
    auto sent = server.batches();
    auto expected = c.http_batches;
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected) << c.name;
    EXPECT_EQ(server.batches().front(), c.http_batches.front()) << c.name << ": one batch goes first, alone";
    EXPECT_EQ(rpc.requests_sent(), c.http_batches.size()) << c.name;
  }
}

TEST(CallAll, ACallThatFailsInABatchFailsWithTheErrorItGetsAlone) {
  ScriptedRpcServer server([](const json& request) -> std::optional<std::string> {
    if (request.at("params")[0].at("input") == "0x12340007") {
      return ScriptedRpcServer::error(request, 3, "execution reverted: SlotNotFound()");
    }
    return echo_input(request);
  });
  const auto rpc = RpcClient::open(server.url());
  try {
    runtime::block_on(eth::call_all(rpc, numbered_calls(20)));
    ADD_FAILURE() << "a reverting call was answered";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "execution reverted: SlotNotFound()");
    ASSERT_NE(error.chain_failure(), nullptr);
    EXPECT_EQ(error.chain_failure()->reason, ChainFailure::Reason::Reverted);
  }
  // The batch, then the one call it left unanswered on its own.
  EXPECT_EQ(server.batches(), (std::vector<std::size_t>{20, 0}));
}

// A batch of three requests answered with whatever the test writes, given the ids asked.
class RawBatch {
 public:
  using Answer = std::function<testing::HttpServer::Reply(const json& ids)>;

  explicit RawBatch(Answer answer)
      : server_([answer = std::move(answer)](const std::string&, const std::string& body) {
          json ids = json::array();
          for (const auto& request : json::parse(body)) ids.push_back(request.at("id"));
          return answer(ids);
        }) {}

  runtime::Task<BatchAnswers> ask(std::size_t max_answer_bytes = 1000) const {
    // An endpoint that keeps refusing for its rate is given up on within a few seconds.
    const auto rpc = RpcClient::open(server_.url("/rpc"), RpcOptions(std::chrono::seconds(5)));
    std::vector<json> params(3, json::array());
    co_return co_await rpc.batch("eth_blockNumber", std::move(params), max_answer_bytes);
  }

 private:
  testing::HttpServer server_;
};

json answer(const json& id, const json& value) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", value}}; }

TEST(RpcBatch, AnswersAreMatchedByIdAndWhatWasNotAskedForIsNotTaken) {
  using Results = std::vector<std::optional<json>>;
  struct Case {
    std::string name;
    RawBatch::Answer reply;
    bool refused;
    Results results;
  };
  const Case cases[] = {
      {"in any order, an unknown id dropped, a request left out unanswered",
       [](const json& ids) {
         return testing::HttpServer::body(json::array({answer(ids[2], "0x3"),
                                                       answer(ids[0].get<std::uint64_t>() + 100, "0x9"),
                                                       answer(ids[0], "0x1")})
                                              .dump());
       },
       false, Results{json("0x1"), std::nullopt, json("0x3")}},
      {"an error answer leaves its request unanswered",
       [](const json& ids) {
         return testing::HttpServer::body(
             json::array({answer(ids[0], "0x1"),
                          {{"jsonrpc", "2.0"}, {"id", ids[1]}, {"error", {{"code", -32000}, {"message", "busy"}}}},
                          answer(ids[2], "0x3")})
                 .dump());
       },
       false, Results{json("0x1"), std::nullopt, json("0x3")}},
      {"an id answered twice is trusted neither time",
       [](const json& ids) {
         return testing::HttpServer::body(
             json::array({answer(ids[0], "0x1"), answer(ids[0], "0x7"), answer(ids[1], "0x2")}).dump());
       },
       false, Results{std::nullopt, json("0x2"), std::nullopt}},
      {"more answers than requests",
       [](const json& ids) {
         return testing::HttpServer::body(json::array({answer(ids[0], "0x1"), answer(ids[1], "0x2"),
                                                       answer(ids[2], "0x3"), answer(ids[2], "0x3")})
                                              .dump());
       },
       true, Results(3)},
      {"one error object instead of a list",
       [](const json&) {
         return testing::HttpServer::body(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no"}})");
       },
       true, Results(3)},
      {"not JSON", [](const json&) { return testing::HttpServer::body("batch?"); }, true, Results(3)},
      {"HTTP 413", [](const json&) { return testing::HttpServer::status(413, "Payload Too Large"); }, true,
       Results(3)},
      {"a body beyond what three answers may weigh",
       [](const json& ids) {
         return testing::HttpServer::body(json::array({answer(ids[0], "0x" + std::string(5000, '0'))}).dump());
       },
       true, Results(3)},
  };
  for (const auto& c : cases) {
    const RawBatch endpoint(c.reply);
    const auto got = runtime::block_on(endpoint.ask());
    EXPECT_EQ(got.refused, c.refused) << c.name;
    EXPECT_EQ(got.results, c.results) << c.name;
  }
}

TEST(RpcBatch, AnEndpointInTroubleFailsTheBatchRatherThanRefusingIt) {
  for (const int status : {429, 500, 503}) {
    const RawBatch endpoint([status](const json&) { return testing::HttpServer::status(status, "Trouble"); });
    try {
      runtime::block_on(endpoint.ask());
      ADD_FAILURE() << status << " was taken as a refusal";
    } catch (const NodeError& error) {
      ASSERT_NE(error.chain_failure(), nullptr);
      EXPECT_EQ(error.chain_failure()->http_status, static_cast<unsigned>(status));
    }
  }
}

TEST(RefusedRequest, OnlyAnAnswerThatASmallerRequestMayChangeIsARefusal) {
  using Reason = ChainFailure::Reason;
  struct Case {
    NodeError error;
    bool refused;
  };
  const Case cases[] = {
      {NodeError::chain("range too wide", ChainFailure{.reason = Reason::RpcError, .rpc_code = -32005}), true},
      {NodeError::chain("HTTP 400", ChainFailure{.reason = Reason::HttpStatus, .http_status = 400}), true},
      {NodeError::chain("HTTP 413", ChainFailure{.reason = Reason::HttpStatus, .http_status = 413}), true},
      {NodeError::chain("HTTP 429", ChainFailure{.reason = Reason::HttpStatus, .http_status = 429}), false},
      {NodeError::chain("HTTP 502", ChainFailure{.reason = Reason::HttpStatus, .http_status = 502}), false},
      {NodeError::chain("reverted", ChainFailure{.reason = Reason::Reverted, .rpc_code = 3}), false},
      {NodeError::chain("unreachable", ChainFailure{.reason = Reason::Unreachable}), false},
      {NodeError::chain("timed out", ChainFailure{.reason = Reason::TimedOut}), false},
      {NodeError::chain("garbled", ChainFailure{.reason = Reason::Malformed}), false},
      {NodeError::chain("Block 5 not found."), false},
      {NodeError::storage("The chain sync cursor is corrupted."), false},
  };
  for (const auto& c : cases) EXPECT_EQ(refused_request(c.error), c.refused) << c.error.text();
}

}  // namespace
}  // namespace vortan::chain
