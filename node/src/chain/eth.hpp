// The Ethereum JSON-RPC methods the node uses, each one request through an RpcClient, with its
// parameters and its reply in the node's own types. Every failure is a NodeError::Chain.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <vector>

#include "chain/rpc.hpp"
#include "chain/rpc_values.hpp"
#include "chain/types.hpp"

namespace vortan::chain::eth {

// A transaction as eth_call and eth_estimateGas take it: exactly the fields given.
struct CallRequest {
  std::optional<Address> from;
  Address to;
  std::optional<U256> value;
  Bytes input;
};

runtime::Task<std::uint64_t> block_number(const RpcClient& rpc);
runtime::Task<std::uint64_t> chain_id(const RpcClient& rpc);
runtime::Task<std::vector<Log>> get_logs(const RpcClient& rpc, const LogFilter& filter);
// The block's header timestamp; none when the endpoint has no such block.
runtime::Task<std::optional<std::uint64_t>> block_timestamp(const RpcClient& rpc, std::uint64_t block);
// The latest block's number and hash; none when the endpoint gives no block.
runtime::Task<std::optional<BlockHead>> latest_block(const RpcClient& rpc);
// The latest block's base fee; none on a chain without one.
runtime::Task<std::optional<U256>> latest_base_fee(const RpcClient& rpc);
runtime::Task<U256> balance(const RpcClient& rpc, const Address& account);
runtime::Task<U128> gas_price(const RpcClient& rpc);
runtime::Task<U256> max_priority_fee(const RpcClient& rpc);
runtime::Task<std::uint64_t> estimate_gas(const RpcClient& rpc, const CallRequest& request);
// At the latest block. A reverting call fails with the endpoint's text.
runtime::Task<Bytes> call(const RpcClient& rpc, const CallRequest& request);

// The size of the first batch of `call_all` unless the caller says otherwise.
inline constexpr std::size_t kFirstBatch = 100;
// Each request at the latest block, the results in the order of `requests`, through JSON-RPC
// batches: the first of at most `batch` calls, the next ones half the size of a batch that the
// endpoint refused or answered only in part; the calls left unanswered go first in the next batch.
// After a batch that came back whole, up to 4 batches go at once. Below two calls (a size halved
// to 1, or one call left) a batch becomes single requests, whose failure is final, so a call that
// fails in a batch fails with the error the endpoint gives it alone. A `batch` of 1 sends single
// requests only.
runtime::Task<std::vector<Bytes>> call_all(const RpcClient& rpc, std::vector<CallRequest> requests,
                                           std::size_t batch = kFirstBatch);
// Counting the transactions still in the endpoint's pool.
runtime::Task<std::uint64_t> pending_transaction_count(const RpcClient& rpc, const Address& account);
// Counting only the transactions mined: the account's next nonce on the chain itself.
runtime::Task<std::uint64_t> mined_transaction_count(const RpcClient& rpc, const Address& account);
runtime::Task<Hash> send_raw_transaction(const RpcClient& rpc, ByteView raw);
// None while the transaction is not mined or unknown to the endpoint.
runtime::Task<std::optional<Receipt>> transaction_receipt(const RpcClient& rpc, const Hash& hash);
// Whether the endpoint knows the transaction, in its pool or mined (eth_getTransactionByHash).
runtime::Task<bool> transaction_known(const RpcClient& rpc, const Hash& hash);
// Its sender and nonce while the endpoint knows it; none otherwise.
runtime::Task<std::optional<rpc_values::SentTransaction>> sent_transaction(const RpcClient& rpc, const Hash& hash);

}  // namespace vortan::chain::eth
