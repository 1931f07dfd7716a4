// The outbox-backed contract write over a real database: a confirmed key is never sent again, a
// failed one is sent again under its first kind and payload, and a write without a wallet leaves
// its row failed with the Locked error. The dev chain tests of the retrieval answers send for real.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "base/runtime/clock.hpp"
#include "chain/adapter.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::chain {
namespace {

// A clock stopped at one reading.
class StoppedClock final : public runtime::Clock {
 public:
  explicit StoppedClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now() const override { return now_; }
  // Returns at once and leaves the reading as it was, so a sleep costs the test no real time.
  runtime::Task<void> sleep(runtime::Duration) const override { co_return; }

 private:
  std::uint64_t now_;
};

// A clock whose reading the test moves.
class SteppedClock final : public runtime::Clock {
 public:
  explicit SteppedClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now() const override { return now_.load(); }
  runtime::Task<void> sleep(runtime::Duration) const override { co_return; }
  void advance(std::uint64_t seconds) { now_ += seconds; }

 private:
  std::atomic<std::uint64_t> now_;
};

// A wallet whose transaction takes `seconds` on the clock before it is mined, or refused.
class SlowSender final : public WalletSender {
 public:
  // The clock must be the same object the adapter reads; with one of its own, the time spent here
  // would not show in the row.
  SlowSender(std::shared_ptr<SteppedClock> clock, std::uint64_t seconds, bool refuses)
      : clock_(std::move(clock)), seconds_(seconds), refuses_(refuses) {}
  Address address() const override { return *Address::parse("0x" + std::string(39, '0') + "1"); }
  runtime::Task<Receipt> send_and_wait(Address, Bytes, U256) const override {
    // Moved before the outcome is decided, so a refusal comes as late as a receipt.
    clock_->advance(seconds_);
    if (refuses_) throw NodeError::chain("The transaction was reverted.");
    Receipt receipt;
    receipt.transaction_hash[31] = 0x0a;
    receipt.status = 1;
    co_return receipt;
  }
  runtime::Task<Hash> send(Address, Bytes, U256) const override { co_return Hash{}; }
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }

 private:
  std::shared_ptr<SteppedClock> clock_;
  std::uint64_t seconds_;
  bool refuses_;
};

using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                       std::int64_t, std::int64_t, std::int64_t>;

class OutboxWrite : public ::testing::Test {
 protected:
  // There is no wallet and no chain to reach, so a call succeeds only if the outbox can answer it.
  // Adapters made here share the fixture's pool, and a later one sees the rows an earlier one
  // left.
  ChainAdapter adapter(std::uint64_t now) {
    return ChainAdapter{connect_provider(test_support::unreachable_chain()), pool, std::make_shared<StoppedClock>(now)};
  }
  // The columns are selected in the order of Row, which the tests index by position: 5 is attempts
  // and 7 is updated_at.
  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>(
          "SELECT business_key, kind, payload, state, error, attempts, created_at, updated_at FROM outbox ORDER BY id");
    }));
  }
  // `values` is pasted in as SQL, not bound, so strings need their quotes and the seven values
  // follow the column list. The columns error and attempts are left to the table's defaults.
  void insert(const std::string& values) {
    runtime::block_on(pool.run([](db::Connection& c, const std::string& v) {
      c.execute("INSERT INTO outbox (business_key, kind, payload, state, tx_hash, created_at, updated_at) VALUES (" + v + ")");
    }, values));
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
};

// Both calls carry another payload than the stored 0x01 and are answered from the row all the
// same. The clock reads 100, so an updated_at still at 5 shows that a confirmed row is not
// touched.
TEST_F(OutboxWrite, AConfirmedKeyReturnsItsStoredHashAndSendsNothing) {
  insert("'k:1', 'answer_retrieval', '0x01', 'confirmed', '0xabc', 5, 5");
  insert("'k:2', 'answer_retrieval', '0x01', 'confirmed', NULL, 5, 5");
  const auto write = adapter(100);
  EXPECT_EQ(runtime::block_on(write.send_once("k:1", "answer_retrieval", MarketCall{{0xaa}})), "0xabc");
  // A confirmed row without a hash still counts as done: its NULL comes back as an empty string.
  EXPECT_EQ(runtime::block_on(write.send_once("k:2", "answer_retrieval", MarketCall{{0xaa}})), "");
  for (const auto& row : rows()) {
    EXPECT_EQ(std::get<5>(row), 0);
    EXPECT_EQ(std::get<7>(row), 5);
  }
}

TEST_F(OutboxWrite, WithoutAWalletTheRowFailsAndTheNextCallCountsAnotherAttempt) {
  const std::string locked = "No wallet to sign the transaction: create, import or connect one first.";
  // 2^64 - 1 does not fit a signed 64-bit column; the row is expected to hold the largest value
  // that does, 2^63 - 1, not a wrapped negative one.
  const std::uint64_t beyond = std::numeric_limits<std::uint64_t>::max();
  const auto first = test_support::error_of(adapter(beyond).send_once("answer_retrieval:7", "answer_retrieval",
                                                                      MarketCall{{0xe6, 0x81, 0x6d, 0x33}}));
  EXPECT_EQ(first.code(), ErrorCode::Locked);
  EXPECT_EQ(first.text(), locked);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(rows(), (std::vector<Row>{{"answer_retrieval:7", "answer_retrieval", "0xe6816d33", "failed", locked, 0, max, max}}));

  // Another kind and payload under the same key: the row keeps the first ones and its created_at,
  // while attempts goes from 0 to 1 and updated_at takes the new clock's 50.
  test_support::error_of(adapter(50).send_once("answer_retrieval:7", "match_slot", MarketCall{{0x76, 0x41}}));
  EXPECT_EQ(rows(), (std::vector<Row>{{"answer_retrieval:7", "answer_retrieval", "0xe6816d33", "failed", locked, 1, max, 50}}));
}

TEST_F(OutboxWrite, TheOutcomeIsDatedWhenTheTransactionHasEnded) {
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "refused" : "mined");
    const std::string key = refuses ? "k:refused" : "k:mined";
    auto clock = std::make_shared<SteppedClock>(1'000);
    // Sender and adapter share one clock: the row is created at 1'000, the send takes 90 and the
    // outcome is dated 1'090. A write that read the clock just once would store 1'000 for both
    // times.
    const ChainAdapter write{connect_provider(test_support::unreachable_chain())
                                 .with_sender(std::make_shared<SlowSender>(clock, 90, refuses)),
                             pool, clock};
    try {
      runtime::block_on(write.send_once(key, "post_offer", MarketCall{{0x01}}));
    } catch (const NodeError&) {
      // Only the refused send may throw; if it did not, the state check below would fail.
      EXPECT_TRUE(refuses);
    }
    const auto times = runtime::block_on(pool.run(
        [](db::Connection& c, const std::string& k) {
          return c.query_optional<std::tuple<std::string, std::int64_t, std::int64_t>>(
              "SELECT state, created_at, updated_at FROM outbox WHERE business_key = ?", k);
        },
        key));
    ASSERT_TRUE(times);
    EXPECT_EQ(std::get<0>(*times), refuses ? "failed" : "confirmed");
    EXPECT_EQ(std::get<1>(*times), 1'000) << "written before the send";
    EXPECT_EQ(std::get<2>(*times), 1'090) << "the outcome's own time";
  }
}

}  // namespace
}  // namespace vortan::chain
