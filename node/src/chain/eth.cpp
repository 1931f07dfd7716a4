/*
 * Turns typed arguments into JSON-RPC requests and the JSON replies back into typed values,
 * holding no state between calls. A function for a single request builds its parameter array,
 * awaits rpc.request and interprets the result, mostly through an rpc_values reader. call_all is
 * the one with a strategy: it sends many eth_call requests in batches through send_calls, shrinks
 * the batch when answers are missing, and falls back to call, one request at a time, when a batch
 * would hold fewer than two.
 */
#include "chain/eth.hpp"

#include <array>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "chain/rpc_values.hpp"

namespace vortan::chain::eth {

using nlohmann::json;
using runtime::Task;

namespace {

// An answer that is a JSON-RPC reply but does not hold what the method returns.
NodeError malformed(std::string text) {
  return NodeError::chain(std::move(text), ChainFailure{.reason = ChainFailure::Reason::Malformed});
}

// An optional field that is empty leaves its key out, which differs from sending zero: a value of
// U256(0) is still written.
json call_object(const CallRequest& request) {
  json object = json::object();
  if (request.from) object["from"] = request.from->text();
  object["to"] = request.to.text();
  if (request.value) object["value"] = rpc_values::quantity(*request.value);
  object["input"] = rpc_values::data(request.input);
  return object;
}

// What one answer of a batched eth_call may weigh: far above the few words of a view call's
// return data, small enough that a batch of 100 answers stays under 2 MiB.
constexpr std::size_t kMaxBatchedCallAnswerBytes = 16 * 1024;

// A batched answer's return data; none when it is not hex data, so the call is asked again.
std::optional<Bytes> return_data(const std::optional<json>& result) {
  if (!result) return std::nullopt;
  try {
    return rpc_values::read_data(*result, "call result");
  } catch (const NodeError&) {
    // The error is dropped here but not lost: call_all asks the call again, and once it goes
    // alone, call throws if the data is still bad.
    return std::nullopt;
  }
}

}  // namespace

Task<std::uint64_t> block_number(const RpcClient& rpc) {
  auto params = json::array();
  const auto result = co_await rpc.request("eth_blockNumber", std::move(params));
  co_return rpc_values::read_u64(result, "block number");
}

Task<std::uint64_t> chain_id(const RpcClient& rpc) {
  auto params = json::array();
  const auto result = co_await rpc.request("eth_chainId", std::move(params));
  co_return rpc_values::read_u64(result, "chain id");
}

Task<std::vector<Log>> get_logs(const RpcClient& rpc, const LogFilter& filter) {
  auto params = json::array({rpc_values::filter(filter)});
  const auto result = co_await rpc.request("eth_getLogs", std::move(params));
  if (!result.is_array()) throw malformed(std::string(sentence::kEndpointNoLogList));
  std::vector<Log> logs;
  logs.reserve(result.size());
  for (const auto& log : result) logs.push_back(rpc_values::read_log(log));
  co_return logs;
}

Task<std::optional<std::uint64_t>> block_timestamp(const RpcClient& rpc, std::uint64_t block) {
  // The false asks for transaction hashes instead of whole transactions, which keeps the reply
  // small; just the timestamp is needed.
  auto params = json::array({rpc_values::quantity(block), false});
  const auto result =
      co_await rpc.request("eth_getBlockByNumber", std::move(params));
  if (result.is_null()) co_return std::nullopt;
  if (!result.is_object() || !result.contains("timestamp")) {
    throw malformed(std::string(sentence::kEndpointNoBlockHeader));
  }
  co_return rpc_values::read_u64(result.at("timestamp"), "block timestamp");
}

Task<std::optional<BlockHead>> latest_block(const RpcClient& rpc) {
  auto params = json::array({"latest", false});
  const auto result = co_await rpc.request("eth_getBlockByNumber", std::move(params));
  co_return rpc_values::read_block_head(result);
}

Task<std::optional<U256>> latest_base_fee(const RpcClient& rpc) {
  auto params = json::array({"latest", false});
  const auto result = co_await rpc.request("eth_getBlockByNumber", std::move(params));
  // A null reply fails here too, as null is no object; an empty result is thus kept for a block
  // without a base fee.
  if (!result.is_object()) {
    throw malformed(std::string(sentence::kEndpointNoBlockHeader));
  }
  const auto fee = result.find("baseFeePerGas");
  if (fee == result.end() || fee->is_null()) co_return std::nullopt;
  co_return rpc_values::read_u256(*fee, "base fee");
}

Task<U256> balance(const RpcClient& rpc, const Address& account) {
  auto params = json::array({account.text(), "latest"});
  const auto result = co_await rpc.request("eth_getBalance", std::move(params));
  co_return rpc_values::read_u256(result, "balance");
}

Task<U128> gas_price(const RpcClient& rpc) {
  auto params = json::array();
  const auto result = co_await rpc.request("eth_gasPrice", std::move(params));
  co_return rpc_values::read_u128(result, "gas price");
}

Task<U256> max_priority_fee(const RpcClient& rpc) {
  auto params = json::array();
  const auto result = co_await rpc.request("eth_maxPriorityFeePerGas", std::move(params));
  co_return rpc_values::read_u256(result, "priority fee");
}

Task<std::uint64_t> estimate_gas(const RpcClient& rpc, const CallRequest& request) {
  auto params = json::array({call_object(request)});
  const auto result = co_await rpc.request("eth_estimateGas", std::move(params));
  co_return rpc_values::read_u64(result, "gas estimate");
}

Task<Bytes> call(const RpcClient& rpc, const CallRequest& request) {
  auto params = json::array({call_object(request), "latest"});
  const auto result = co_await rpc.request("eth_call", std::move(params));
  co_return rpc_values::read_data(result, "call result");
}

namespace {

// Batches sent at once once a batch has come back whole: the endpoint's round trips overlap.
constexpr std::size_t kBatchesInFlight = 4;

// Answer j of the returned batch belongs to positions[j], not to request j; call_all maps it back
// through the same chunk. The parameters are references, so the caller must keep them alive until
// the task has finished.
Task<BatchAnswers> send_calls(const RpcClient& rpc, const std::vector<CallRequest>& requests,
                              const std::vector<std::size_t>& positions) {
  std::vector<json> params;
  params.reserve(positions.size());
  for (const auto index : positions) params.push_back(json::array({call_object(requests[index]), "latest"}));
  co_return co_await rpc.batch("eth_call", std::move(params), kMaxBatchedCallAnswerBytes);
}

}  // namespace

Task<std::vector<Bytes>> call_all(const RpcClient& rpc, std::vector<CallRequest> requests, std::size_t batch) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Sized up front because results are stored by position, and retried calls arrive out of order;
  // waiting holds the positions still without a result.
  std::vector<Bytes> results(requests.size());
  std::deque<std::size_t> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i) waiting.push_back(i);
  // One batch at a time until one comes back whole, so that a refusing endpoint costs no more
  // refusals than halvings.
  std::size_t in_flight = 1;
  // A round either stores all its answers, which shortens waiting, or lowers batch to half the
  // size just used, so the loop ends. With 250 calls and a batch of 100, the first round sends
  // 100; when it comes back whole, the next sends chunks of 100 and 50 side by side.
  while (!waiting.empty()) {
    if (batch < 2 || waiting.size() < 2) {
      // One after another, so the first failure leaves the loop as an exception and no result list
      // is returned.
      for (const auto index : waiting) results[index] = co_await call(rpc, requests[index]);
      break;
    }
    // Taken before the chunks are cut, so the chunks of a round share this limit and only the last
    // filled one may be shorter.
    const auto size = std::min(batch, waiting.size());
    std::array<std::vector<std::size_t>, kBatchesInFlight> chunks;
    for (std::size_t k = 0; k < in_flight && !waiting.empty(); ++k) {
      const auto take = static_cast<std::ptrdiff_t>(std::min(size, waiting.size()));
      chunks[k].assign(waiting.begin(), waiting.begin() + take);
      waiting.erase(waiting.begin(), waiting.begin() + take);
    }
    // An empty chunk answers at once without a request.
    auto [first, second, third, fourth] =
        co_await (send_calls(rpc, requests, chunks[0]) && send_calls(rpc, requests, chunks[1]) &&
                  send_calls(rpc, requests, chunks[2]) && send_calls(rpc, requests, chunks[3]));
    // A chunk left unfilled in this round has no positions, so the loops below read nothing from
    // its answer.
    const std::array<const BatchAnswers*, kBatchesInFlight> answers{&first, &second, &third, &fourth};
    std::vector<std::size_t> unanswered;
    for (std::size_t k = 0; k < kBatchesInFlight; ++k) {
      for (std::size_t j = 0; j < chunks[k].size(); ++j) {
        // The refusal is tested first, so the results of a refused batch are not indexed. A single
        // missing or unreadable answer costs just that call; the good ones next to it are kept.
        auto data = answers[k]->refused ? std::nullopt : return_data(answers[k]->results[j]);
        if (data) {
          results[chunks[k][j]] = std::move(*data);
        } else {
          unanswered.push_back(chunks[k][j]);
        }
      }
    }
    // Unanswered calls go back to the front in their order, ahead of the calls not tried yet.
    waiting.insert(waiting.begin(), unanswered.begin(), unanswered.end());
    if (unanswered.empty()) {
      // The size stays as it is; it is not raised again after a halving.
      in_flight = kBatchesInFlight;
    } else {
      // Halves the size used, not the limit: 3 calls left under a limit of 100 give 3 / 2 = 1, and
      // the next round sends the unanswered ones singly instead of trying batches of 50.
      batch = size / 2;
      in_flight = 1;
    }
  }
  co_return results;
}

Task<std::uint64_t> pending_transaction_count(const RpcClient& rpc, const Address& account) {
  auto params = json::array({account.text(), "pending"});
  const auto result = co_await rpc.request("eth_getTransactionCount", std::move(params));
  co_return rpc_values::read_u64(result, "transaction count");
}

Task<std::uint64_t> mined_transaction_count(const RpcClient& rpc, const Address& account) {
  // With 5 mined transactions and 2 more in the endpoint's pool, this gives 5 where the pending
  // count gives 7.
  auto params = json::array({account.text(), "latest"});
  const auto result = co_await rpc.request("eth_getTransactionCount", std::move(params));
  co_return rpc_values::read_u64(result, "transaction count");
}

Task<Hash> send_raw_transaction(const RpcClient& rpc, ByteView raw) {
  auto params = json::array({rpc_values::data(raw)});
  const auto result = co_await rpc.request("eth_sendRawTransaction", std::move(params));
  // The hash is the one the endpoint reports; it is not compared with a hash of raw here.
  co_return rpc_values::read_hash(result, "transaction hash");
}

Task<std::optional<Receipt>> transaction_receipt(const RpcClient& rpc, const Hash& hash) {
  auto params = json::array({hash_text(hash)});
  const auto result = co_await rpc.request("eth_getTransactionReceipt", std::move(params));
  if (result.is_null()) co_return std::nullopt;
  co_return rpc_values::read_receipt(result);
}

Task<bool> transaction_known(const RpcClient& rpc, const Hash& hash) {
  auto params = json::array({hash_text(hash)});
  const auto result = co_await rpc.request("eth_getTransactionByHash", std::move(params));
  co_return !result.is_null();
}

Task<std::optional<rpc_values::SentTransaction>> sent_transaction(const RpcClient& rpc, const Hash& hash) {
  auto params = json::array({hash_text(hash)});
  const auto result = co_await rpc.request("eth_getTransactionByHash", std::move(params));
  co_return rpc_values::read_sent_transaction(result);
}

}  // namespace vortan::chain::eth
