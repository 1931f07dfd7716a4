#include "chain/adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"

namespace vortan::chain {
namespace {


// The one timestamp of a write, capped where SQLite's integers end.
std::int64_t write_time(const runtime::Clock& clock) {
  const std::uint64_t now = clock.now();
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(now, max));
}

runtime::Task<void> mark_confirmed(const db::Pool& pool, const std::string& business_key, const std::string& hash,
                                   std::int64_t now) {
  co_await pool.run(
      [](db::Connection& c, const std::string& tx, std::int64_t at, const std::string& key) {
        c.execute("UPDATE outbox SET state = 'confirmed', tx_hash = ?, error = NULL, updated_at = ? WHERE "
                  "business_key = ?",
                  tx, at, key);
      },
      hash, now, business_key);
}

// The transaction's hash, nonce and signer in its row before the endpoint sees it, beside those it
// replaces.
runtime::Task<void> note_sent(db::Pool pool, std::string business_key, std::string hash,
                              std::optional<std::uint64_t> nonce, std::string earlier, std::string signer,
                              std::int64_t now) {
  std::optional<std::int64_t> stored;
  if (nonce && *nonce <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    stored = static_cast<std::int64_t>(*nonce);
  }
  std::optional<std::string> replaced;
  if (!earlier.empty()) replaced = std::move(earlier);
  co_await pool.run(
      [](db::Connection& c, const std::string& tx, const std::optional<std::int64_t>& n,
         const std::optional<std::string>& before, const std::string& from, std::int64_t at, const std::string& key) {
        c.execute(
            "UPDATE outbox SET tx_hash = ?, tx_nonce = ?, earlier_tx = ?, tx_from = ?, updated_at = ? WHERE "
            "business_key = ?",
            tx, n, before, from, at, key);
      },
      std::move(hash), stored, std::move(replaced), std::move(signer), now, std::move(business_key));
}

// A stored "0x" hash; none for anything else.
std::optional<Hash> stored_hash(std::string_view text) {
  const auto bytes = hex::decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

}  // namespace

runtime::Task<OutboxTurns::Turn> OutboxTurns::take(const std::string& business_key) {
  std::shared_ptr<runtime::AsyncMutex<>> mutex;
  {
    std::lock_guard held(mutex_);
    std::erase_if(turns_, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = turns_[business_key];
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<runtime::AsyncMutex<>>();
      slot = mutex;
    }
  }
  auto guard = co_await mutex->lock();
  co_return Turn(std::move(mutex), std::move(guard));
}

runtime::Task<std::string> ChainAdapter::send_once(std::string business_key, std::string kind,
                                                   MarketCall call) const {
  // Another write under this key waits here, then finds this one's outcome in the row.
  const OutboxTurns::Turn turn = co_await turns->take(business_key);
  const std::int64_t now = write_time(*clock);
  const auto existing = co_await pool.run(
      [](db::Connection& c, const std::string& key) {
        return c.query_optional<OutboxRow>(
            "SELECT state, tx_hash, tx_nonce, earlier_tx, tx_from FROM outbox WHERE business_key = ?", key);
      },
      business_key);
  if (existing && std::get<0>(*existing) == "confirmed") co_return std::get<1>(*existing).value_or("");

  // A transaction sent before under this key is looked up first: it may be mined, or still be.
  std::optional<std::uint64_t> replacing_nonce;
  std::string earlier;
  if (existing && std::get<1>(*existing)) {
    const Earlier sent = co_await look_up_earlier(*existing);
    if (sent.mined) {
      co_await mark_confirmed(pool, business_key, *sent.mined, now);
      co_return *sent.mined;
    }
    replacing_nonce = sent.replacing_nonce;
    if (replacing_nonce) earlier = sent.hashes;
  }

  std::string payload = hex::encode_prefixed(call.calldata);
  co_await pool.run(
      [](db::Connection& c, const std::string& key, const std::string& row_kind, const std::string& row_payload,
         std::int64_t at) {
        c.execute(
            "INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) VALUES (?, ?, ?, "
            "'pending', ?, ?)\n         ON CONFLICT(business_key) DO UPDATE SET attempts = attempts + 1, "
            "updated_at = excluded.updated_at",
            key, row_kind, row_payload, at, at);
        c.execute("UPDATE outbox SET state = 'sent', updated_at = ? WHERE business_key = ?", at, key);
      },
      business_key, std::move(kind), std::move(payload), now);

  SendPlan plan;
  plan.nonce = replacing_nonce;
  // Asked when the transaction is signed: the sender that signs it is the one attached then.
  plan.before_hand_over = [this, db = pool, key = business_key, earlier, now](const Hash& hash,
                                                                             std::optional<std::uint64_t> nonce) {
    return note_sent(db, key, hash_text(hash), nonce, earlier, sender_address().text(), now);
  };
  std::optional<std::string> hash;
  std::optional<NodeError> failure;
  try {
    const Receipt receipt = co_await client.send_call(std::move(call), std::move(plan));
    hash = hash_text(receipt.transaction_hash);
  } catch (const NodeError& error) {
    failure = error;
  }
  // The outcome is dated when it is known, not with the time taken before the send: a receipt can
  // take minutes to come, and a row's `updated_at` says when it last changed state, here as at
  // every other step of the row.
  const std::int64_t done = write_time(*clock);
  if (hash) {
    co_await mark_confirmed(pool, business_key, *hash, done);
    co_return *hash;
  }
  // A row confirmed meanwhile (by another process over this database) keeps its hash.
  co_await pool.run(
      [](db::Connection& c, const std::string& text, std::int64_t at, const std::string& key) {
        c.execute(
            "UPDATE outbox SET state = 'failed', error = ?, updated_at = ? WHERE business_key = ? AND state <> "
            "'confirmed'",
            text, at, key);
      },
      failure->display(), done, business_key);
  throw *failure;
}

runtime::Task<bool> ChainAdapter::write_pending(std::string business_key) const {
  const auto row = co_await pool.run(
      [](db::Connection& c, const std::string& key) {
        return c.query_optional<std::tuple<std::string, std::optional<std::string>>>(
            "SELECT state, tx_hash FROM outbox WHERE business_key = ?", key);
      },
      std::move(business_key));
  if (!row || std::get<0>(*row) == "confirmed" || !std::get<1>(*row)) co_return false;
  const auto hash = stored_hash(*std::get<1>(*row));
  if (!hash) co_return false;
  try {
    if (co_await client.receipt(*hash)) co_return false;
    co_return co_await client.transaction_known(*hash);
  } catch (const NodeError&) {
    // No one can tell: the transaction is taken as still able to be mined.
  }
  co_return true;
}

runtime::Task<bool> ChainAdapter::write_confirmed(std::string business_key) const {
  const auto state = co_await pool.run(
      [](db::Connection& c, const std::string& key) {
        return c.query_optional<std::string>("SELECT state FROM outbox WHERE business_key = ?", key);
      },
      std::move(business_key));
  co_return state && *state == "confirmed";
}

runtime::Task<ChainAdapter::Earlier> ChainAdapter::look_up_earlier(const OutboxRow& row) const {
  Earlier found;
  const std::string& latest = *std::get<1>(row);
  const std::string before = std::get<3>(row).value_or("");
  found.hashes = before.empty() ? latest : before + " " + latest;
  bool reverted = false;
  for (const auto& text : text::split_whitespace(found.hashes)) {
    const auto parsed = stored_hash(text);
    if (!parsed) continue;
    const auto receipt = co_await client.receipt(*parsed);
    if (!receipt) continue;
    if (receipt->succeeded()) {
      found.mined = hash_text(receipt->transaction_hash);
      co_return found;
    }
    reverted = true;
  }
  // Mined and reverted: it did nothing, and a new transaction may be sent.
  if (reverted) co_return found;
  const auto latest_hash = stored_hash(latest);
  if (latest_hash && co_await client.transaction_known(*latest_hash)) {
    throw NodeError::chain(sentence::fill(sentence::kEarlierStillPending, {latest}));
  }
  const auto nonce = std::get<2>(row);
  if (!nonce || *nonce < 0) co_return found;
  const auto held = static_cast<std::uint64_t>(*nonce);
  // The nonce is the signer's: the wallet may have changed since.
  const Address sender = sender_address();
  const auto recorded = std::get<4>(row) ? Address::parse(*std::get<4>(row)) : std::nullopt;
  const Address signer = recorded.value_or(sender);
  if (co_await client.nonce_used(signer, held)) {
    // Taken by a transaction mined meanwhile: one of ours mined just now, or another, after which
    // none of ours can be.
    for (const auto& text : text::split_whitespace(found.hashes)) {
      const auto parsed = stored_hash(text);
      if (!parsed) continue;
      const auto receipt = co_await client.receipt(*parsed);
      if (receipt && receipt->succeeded()) {
        found.mined = hash_text(receipt->transaction_hash);
        co_return found;
      }
    }
    co_return found;
  }
  // Known to no one that answers, its nonce still free: a replacement of that nonce, so that at
  // most one of the two is ever mined. Only its own signer can take that nonce; another wallet
  // sends anew.
  if (signer == sender) found.replacing_nonce = held;
  co_return found;
}

}  // namespace vortan::chain
