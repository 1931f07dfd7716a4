#include "chain/signing.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/logging.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/text.hpp"
#include "chain/eth.hpp"
#include "chain/transaction.hpp"

namespace vortan::chain {

using runtime::Task;

namespace {

constexpr logging::Logger kLog("vortan_node::shared::integrations::chain");

// One turn per account the process sends from, and the account's next nonce as this process last
// used it. The nonce is read inside the turn and used before the turn passes on. Behind a
// load-balanced endpoint the pending count can lag what was just sent, so the count and the
// remembered next nonce are compared: the larger wins while the endpoint still knows the last
// transaction sent, and the count alone once it does not (the transaction was dropped or the chain
// went back), so a gap never stalls later sends.
class NonceBook {
 public:
  using Turn = runtime::AsyncMutex<>;

  struct Account {
    Turn turn;
    // Touched only while `turn` is held.
    std::optional<std::uint64_t> next_nonce;
    Hash last_sent{};
  };

  std::shared_ptr<Account> account(std::uint64_t chain_id, const Address& address) {
    std::lock_guard lock(mutex_);
    auto& entry = accounts_[{chain_id, address.bytes}];
    if (!entry) entry = std::make_shared<Account>();
    return entry;
  }

 private:
  std::mutex mutex_;  // guards `accounts_`
  std::map<std::pair<std::uint64_t, std::array<std::uint8_t, 20>>, std::shared_ptr<Account>> accounts_;
};

NonceBook& nonce_book() {
  static NonceBook book;
  return book;
}

bool nonce_too_low(const NodeError& error) {
  return text::to_lower(error.text()).find("nonce too low") != std::string::npos;
}

// The nonce for the next transaction from `address`; called with the account's turn held.
Task<std::uint64_t> next_nonce(const RpcClient& rpc, const Address& address, const NonceBook::Account& account) {
  const auto pending = co_await eth::pending_transaction_count(rpc, address);
  if (!account.next_nonce || *account.next_nonce <= pending) co_return pending;
  if (co_await eth::transaction_known(rpc, account.last_sent)) co_return *account.next_nonce;
  kLog.info("giao dịch trước không còn trên điểm cuối, đọc lại nonce",
            {{"tx", hash_text(account.last_sent)}, {"nonce", pending}});
  co_return pending;
}

// Seconds, for texts.
std::string seconds_text(std::chrono::milliseconds wait) {
  const auto tenths = wait.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

struct Fees {
  U256 max_priority_fee_per_gas;
  U256 max_fee_per_gas;
};

// Room for the base fee to double before the transaction is included, plus the tip.
Task<Fees> current_fees(const RpcClient& rpc) {
  const auto base_fee = co_await eth::latest_base_fee(rpc);
  if (!base_fee) {
    throw NodeError::chain(sentence::fill(sentence::kNoBaseFee, {rpc.origin()}));
  }
  const auto tip = co_await eth::max_priority_fee(rpc);
  co_return Fees{tip, *base_fee * 2 + tip};
}

// Asked before every signature rather than once, since an endpoint behind one URL can change
// chains (a load balancer, a restarted dev chain): the cost is the one request the id needs anyway.
Task<void> require_chain(const RpcClient& rpc, std::uint64_t configured) {
  const auto served = co_await eth::chain_id(rpc);
  if (served == configured) co_return;
  kLog.warn("điểm cuối chain sai chain id, không ký", {{"served", served}, {"configured", configured}});
  throw NodeError::chain(
      sentence::fill(sentence::kWrongChain, {rpc.origin(), std::to_string(served), std::to_string(configured)}));
}

}  // namespace

SigningConnection::SigningConnection(RpcClient provider, SigningKey key, std::uint64_t chain_id,
                                     SigningOptions options)
    : provider_(std::move(provider)), key_(std::move(key)), chain_id_(chain_id), options_(options) {}

SigningConnection SigningConnection::open(std::string_view rpc_url, SigningKey key, std::uint64_t chain_id,
                                          SigningOptions options, RpcOptions rpc_options) {
  return SigningConnection(RpcClient::open(rpc_url, rpc_options), std::move(key), chain_id, options);
}

// GCC 12 reports the coroutine frames' own allocation in the two functions below as mismatched
// (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Hash> SigningConnection::submit(Address to, Bytes data, U256 value) const {
  co_return co_await submit(to, std::move(data), std::move(value), SendPlan{});
}

Task<Hash> SigningConnection::submit(Address to, Bytes data, U256 value, const SendPlan& plan) const {
  co_await require_chain(provider_, chain_id_);
  const auto chain_id = chain_id_;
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

  const auto account = nonce_book().account(chain_id, address());
  const auto held = co_await account->turn.lock();
  transaction.nonce = plan.nonce ? *plan.nonce : co_await next_nonce(provider_, address(), *account);
  // A nonce the endpoint calls too low was used meanwhile (by another process with this key, or
  // the count was stale): the count is read again and the nonce moves past the one refused.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const auto raw = signed_payload(transaction, key_.sign_digest(signing_hash(transaction)));
    const auto hash = transaction_hash(raw);
    bool refused_as_too_low = false;
    // Noted before it leaves: an endpoint that takes the transaction and never answers must not
    // leave the node without a way to find it.
    if (plan.before_hand_over) co_await plan.before_hand_over(hash, transaction.nonce);
    try {
      co_await eth::send_raw_transaction(provider_, raw);
    } catch (const NodeError& error) {
      if (attempt == kAttempts || !nonce_too_low(error) || plan.nonce) throw;
      refused_as_too_low = true;
    }
    if (refused_as_too_low) {
      kLog.info("nonce quá thấp, đọc lại", {{"nonce", transaction.nonce}});
      account->next_nonce.reset();
      const auto pending = co_await eth::pending_transaction_count(provider_, address());
      transaction.nonce = std::max(pending, transaction.nonce + 1);
      continue;
    }
    // A replacement below the account's next nonce leaves the remembered one as it is.
    if (!account->next_nonce || transaction.nonce + 1 >= *account->next_nonce) {
      account->next_nonce = transaction.nonce + 1;
      account->last_sent = hash;
    }
    kLog.debug("đã gửi giao dịch", {{"tx", hash_text(hash)}, {"nonce", transaction.nonce}});
    co_return hash;
  }
}

#pragma GCC diagnostic pop

void SigningConnection::forget_nonce(std::uint64_t chain_id) const {
  // Without the turn: the next send reads the count again whatever it finds here.
  const auto account = nonce_book().account(chain_id, address());
  account->next_nonce.reset();
}

namespace {

// The error that ends the wait for a transaction not mined in time. The transaction may still be
// mined later, so it is named for a look-up, not sent again.
NodeError not_mined(const Hash& hash, bool known, std::chrono::milliseconds waited) {
  std::string text = "The transaction " + hash_text(hash);
  text += known ? " was not mined within " : " was dropped by the chain endpoint within ";
  text += seconds_text(waited) + ".";
  return NodeError::chain(std::move(text));
}

// The receipt of `hash` once it is mined; none when it is not within the options' confirm_timeout.
Task<std::optional<Receipt>> mined_receipt(const SigningConnection& connection, const Hash& hash) {
  const runtime::SystemClock clock;
  const auto& options = connection.options();
  const auto deadline = std::chrono::steady_clock::now() + options.confirm_timeout;
  // A chain that mines at once, or within a fraction of a second as a rollup does, has the receipt
  // soon after the send: the first looks come quickly, then every receipt_poll_interval.
  std::chrono::milliseconds pause = std::min(kFirstReceiptPause, options.receipt_poll_interval);
  for (;;) {
    auto receipt = co_await eth::transaction_receipt(connection.provider(), hash);
    if (receipt || std::chrono::steady_clock::now() >= deadline) co_return receipt;
    co_await clock.sleep(pause);
    pause = std::min(pause * 2, options.receipt_poll_interval);
  }
}

}  // namespace

// GCC 12 reports its own coroutine frame's allocation as mismatched here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Receipt> send_and_confirm(const SigningConnection& connection, Address to, Bytes data, U256 value) {
  co_return co_await send_and_confirm(connection, to, std::move(data), std::move(value), SendPlan{});
}

Task<Receipt> send_and_confirm(const SigningConnection& connection, Address to, Bytes data, U256 value,
                               SendPlan plan) {
  const auto hash = co_await connection.submit(to, std::move(data), value, plan);
  auto receipt = co_await mined_receipt(connection, hash);
  if (receipt && !receipt->succeeded()) {
    kLog.warn("giao dịch bị hoàn tác", {{"tx", hash_text(hash)}});
    throw NodeError::chain(sentence::fill(sentence::kTransactionReverted, {hash_text(hash)}));
  }
  if (!receipt) {
    // The next send reads the count again rather than leave a gap behind this transaction.
    const bool known = co_await eth::transaction_known(connection.provider(), hash);
    connection.forget_nonce(connection.chain_id());
    kLog.warn("giao dịch không được khai thác kịp", {{"tx", hash_text(hash)}, {"known", known}});
    throw not_mined(hash, known, connection.options().confirm_timeout);
  }
  co_return std::move(*receipt);
}
#pragma GCC diagnostic pop

Task<Hash> send_only(const SigningConnection& connection, Address to, Bytes data, U256 value) {
  co_return co_await connection.submit(to, std::move(data), value);
}

Task<Hash> send_only(const SigningConnection& connection, Address to, Bytes data, U256 value, SendPlan plan) {
  co_return co_await connection.submit(to, std::move(data), value, plan);
}

}  // namespace vortan::chain
