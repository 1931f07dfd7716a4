#include "chain/signing.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "chain/eth.hpp"
#include "chain/transaction.hpp"

namespace vortan::chain {

using runtime::Task;

namespace {

constexpr logging::Logger kLog("vortan_node::shared::integrations::chain");

// One turn per account the process sends from. The nonce is the endpoint's count of the
// account's transactions, pool included, read inside the turn and used before the turn passes
// on, so two sends never read the same count. No nonce is remembered between turns: a remembered
// one would leave a gap that stalls every later send once the endpoint drops a transaction.
class NonceBook {
 public:
  using Turn = runtime::AsyncMutex<>;

  std::shared_ptr<Turn> turn(std::uint64_t chain_id, const Address& account) {
    std::lock_guard lock(mutex_);
    auto& entry = turns_[{chain_id, account.bytes}];
    if (!entry) entry = std::make_shared<Turn>();
    return entry;
  }

 private:
  std::mutex mutex_;  // guards `turns_`
  std::map<std::pair<std::uint64_t, std::array<std::uint8_t, 20>>, std::shared_ptr<Turn>> turns_;
};

NonceBook& nonce_book() {
  static NonceBook book;
  return book;
}

struct Fees {
  U256 max_priority_fee_per_gas;
  U256 max_fee_per_gas;
};

// Room for the base fee to double before the transaction is included, plus the tip.
Task<Fees> current_fees(const RpcClient& rpc) {
  const auto base_fee = co_await eth::latest_base_fee(rpc);
  if (!base_fee) {
    throw NodeError::chain("The chain endpoint " + rpc.origin() +
                           " reports no base fee, so an EIP-1559 transaction cannot be priced.");
  }
  const auto tip = co_await eth::max_priority_fee(rpc);
  co_return Fees{tip, *base_fee * 2 + tip};
}

}  // namespace

SigningConnection::SigningConnection(RpcClient provider, SigningKey key, SigningOptions options)
    : provider_(std::move(provider)), key_(std::move(key)), options_(options) {}

SigningConnection SigningConnection::open(std::string_view rpc_url, SigningKey key, SigningOptions options,
                                          RpcOptions rpc_options) {
  return SigningConnection(RpcClient::open(rpc_url, rpc_options), std::move(key), options);
}

Task<Hash> SigningConnection::submit(Address to, Bytes data, U256 value) const {
  const auto chain_id = co_await eth::chain_id(provider_);
  const eth::CallRequest estimate{address(), to, value, data};
  const auto gas_limit = co_await eth::estimate_gas(provider_, estimate);
  const auto fees = co_await current_fees(provider_);

  Eip1559Transaction transaction;
  transaction.chain_id = chain_id;
  transaction.max_priority_fee_per_gas = fees.max_priority_fee_per_gas;
  transaction.max_fee_per_gas = fees.max_fee_per_gas;
  transaction.gas_limit = gas_limit;
  transaction.to = to;
  transaction.value = value;
  transaction.data = std::move(data);

  const auto turn = nonce_book().turn(chain_id, address());
  const auto held = co_await turn->lock();
  transaction.nonce = co_await eth::pending_transaction_count(provider_, address());
  const auto raw = signed_payload(transaction, key_.sign_digest(signing_hash(transaction)));
  const auto hash = transaction_hash(raw);
  co_await eth::send_raw_transaction(provider_, raw);
  kLog.debug("đã gửi giao dịch", {{"tx", hash_text(hash)}, {"nonce", transaction.nonce}});
  co_return hash;
}

Task<Receipt> send_and_confirm(const SigningConnection& connection, Address to, Bytes data, U256 value) {
  const auto hash = co_await connection.submit(to, std::move(data), value);
  const runtime::SystemClock clock;
  for (;;) {
    auto receipt = co_await eth::transaction_receipt(connection.provider(), hash);
    if (receipt) {
      if (!receipt->succeeded()) {
        kLog.warn("giao dịch bị hoàn tác", {{"tx", hash_text(hash)}});
        throw NodeError::chain("The transaction was reverted (" + hash_text(hash) + ").");
      }
      co_return std::move(*receipt);
    }
    co_await clock.sleep(connection.options().receipt_poll_interval);
  }
}

Task<Hash> send_only(const SigningConnection& connection, Address to, Bytes data, U256 value) {
  co_return co_await connection.submit(to, std::move(data), value);
}

}  // namespace vortan::chain
