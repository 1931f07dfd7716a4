#include "chain/adapter.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>

#include "base/hex.hpp"

namespace vortan::chain {
namespace {

using OutboxRow = std::tuple<std::string, std::optional<std::string>>;

// The one timestamp of a write, capped where SQLite's integers end.
std::int64_t write_time(const runtime::Clock& clock) {
  const std::uint64_t now = clock.now();
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(now, max));
}

}  // namespace

runtime::Task<std::string> ChainAdapter::send_once(std::string business_key, std::string kind,
                                                   MarketCall call) const {
  const std::int64_t now = write_time(*clock);
  const auto existing = co_await pool.run(
      [](db::Connection& c, const std::string& key) {
        return c.query_optional<OutboxRow>("SELECT state, tx_hash FROM outbox WHERE business_key = ?", key);
      },
      business_key);
  if (existing && std::get<0>(*existing) == "confirmed") co_return std::get<1>(*existing).value_or("");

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

  std::optional<std::string> hash;
  std::string failure_text;
  std::exception_ptr failure;
  try {
    const Receipt receipt = co_await client.send_call(std::move(call));
    hash = hash_text(receipt.transaction_hash);
  } catch (const NodeError& error) {
    failure_text = error.display();
    failure = std::current_exception();
  }
  // The outcome is dated when it is known: a receipt can take minutes to come.
  const std::int64_t done = write_time(*clock);
  if (hash) {
    co_await pool.run(
        [](db::Connection& c, const std::string& tx, std::int64_t at, const std::string& key) {
          c.execute("UPDATE outbox SET state = 'confirmed', tx_hash = ?, error = NULL, updated_at = ? WHERE "
                    "business_key = ?",
                    tx, at, key);
        },
        *hash, done, business_key);
    co_return *hash;
  }
  co_await pool.run(
      [](db::Connection& c, const std::string& text, std::int64_t at, const std::string& key) {
        c.execute("UPDATE outbox SET state = 'failed', error = ?, updated_at = ? WHERE business_key = ?", text, at,
                  key);
      },
      failure_text, done, business_key);
  std::rethrow_exception(failure);
}

}  // namespace vortan::chain
