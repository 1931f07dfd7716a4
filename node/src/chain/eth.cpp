#include "chain/eth.hpp"

#include "base/error.hpp"
#include "chain/rpc_values.hpp"

namespace vortan::chain::eth {

using nlohmann::json;
using runtime::Task;

namespace {

// An answer that is a JSON-RPC reply but does not hold what the method returns.
NodeError malformed(std::string text) {
  return NodeError::chain(std::move(text), ChainFailure{.reason = ChainFailure::Reason::Malformed});
}

json call_object(const CallRequest& request) {
  json object = json::object();
  if (request.from) object["from"] = request.from->text();
  object["to"] = request.to.text();
  if (request.value) object["value"] = rpc_values::quantity(*request.value);
  object["input"] = rpc_values::data(request.input);
  return object;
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
  if (!result.is_array()) throw malformed("The chain endpoint answered eth_getLogs without a list of logs.");
  std::vector<Log> logs;
  logs.reserve(result.size());
  for (const auto& log : result) logs.push_back(rpc_values::read_log(log));
  co_return logs;
}

Task<std::optional<std::uint64_t>> block_timestamp(const RpcClient& rpc, std::uint64_t block) {
  auto params = json::array({rpc_values::quantity(block), false});
  const auto result =
      co_await rpc.request("eth_getBlockByNumber", std::move(params));
  if (result.is_null()) co_return std::nullopt;
  if (!result.is_object() || !result.contains("timestamp")) {
    throw malformed("The chain endpoint answered eth_getBlockByNumber without a block header.");
  }
  co_return rpc_values::read_u64(result.at("timestamp"), "block timestamp");
}

Task<std::optional<U256>> latest_base_fee(const RpcClient& rpc) {
  auto params = json::array({"latest", false});
  const auto result = co_await rpc.request("eth_getBlockByNumber", std::move(params));
  if (!result.is_object()) {
    throw malformed("The chain endpoint answered eth_getBlockByNumber without a block header.");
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

Task<std::uint64_t> pending_transaction_count(const RpcClient& rpc, const Address& account) {
  auto params = json::array({account.text(), "pending"});
  const auto result = co_await rpc.request("eth_getTransactionCount", std::move(params));
  co_return rpc_values::read_u64(result, "transaction count");
}

Task<Hash> send_raw_transaction(const RpcClient& rpc, ByteView raw) {
  auto params = json::array({rpc_values::data(raw)});
  const auto result = co_await rpc.request("eth_sendRawTransaction", std::move(params));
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

}  // namespace vortan::chain::eth
