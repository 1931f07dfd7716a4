// One pass of the wallet's USDG transfer scan over a scripted chain: its windows and per-wallet
// cursor, the rows it writes, block times asked once per block, and a failed window repeated.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/service.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/range_refusals.hpp"
#include "support/scripted_event_source.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::chain_sync {
namespace {

using test_support::ScriptedEventSource;
namespace logs = test_support::logs;

const Address kToken = *Address::parse("0x00000000000000000000000000000000000000c3");
const Address kWallet = *Address::parse("0x00000000000000000000000000000000000000d4");
const Address kOther = *Address::parse("0x00000000000000000000000000000000000000e5");
// The key under which the scan keeps this wallet's cursor: "transfers." and the wallet's address
// text. It is spelled out here, so it has to change together with kWallet.
const std::string kKey = "transfers.0x00000000000000000000000000000000000000d4";

// The two parties go into the indexed topics and the value into the data word. A log without a
// block and index stands for one whose position is not known.
Log transfer(std::optional<std::uint64_t> block, std::optional<std::uint64_t> index, const Address& from,
             const Address& to, std::uint64_t value) {
  return logs::at(block, index,
                  {logs::topic0("Transfer(address,address,uint256)"), logs::address_topic(from),
                   logs::address_topic(to)},
                  logs::word(value));
}

class TransferScan : public ::testing::Test {
 protected:
  // Runs one whole pass and returns when it has ended, so a test can look at the cursor and rows
  // right after. An error from the pass is rethrown here.
  void scan(std::size_t windows = 4) {
    runtime::block_on(scan_transfers(service, source, kToken, kWallet, windows));
  }
  // Gives nullopt as long as no cursor has been stored, which differs from a stored "0".
  std::optional<std::string> cursor() { return runtime::block_on(db::kv_get(pool, kKey)); }
  void set_cursor(std::string text) { runtime::block_on(db::kv_set(pool, kKey, std::move(text))); }

  using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::optional<std::int64_t>,
                         std::optional<std::string>, std::optional<std::string>, std::string, std::int64_t>;
  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>(
          "SELECT block, log_index, tx_hash, name, order_id, owner, provider, data, ts FROM chain_events "
          "ORDER BY block, log_index");
    }));
  }

  // Members are destroyed in reverse order, so the folder has to stay declared before the pool
  // whose database file lies in it.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // The last argument is the first block to scan, used when the wallet has no cursor yet.
  ChainSyncService service{pool, std::make_shared<runtime::VirtualClock>(), 1000};
  ScriptedEventSource source;
};

TEST_F(TransferScan, WindowsRunFromTheFirstBlockToTheHead) {
  // Both ends of a window are included, so 1000 to 5999 is 5,000 blocks. The third window is cut
  // at the head, and the fourth one allowed is not needed.
  source.head = 12'000;
  scan();
  EXPECT_EQ(source.calls, (std::vector<std::string>{"block_number", "transfer_logs 1000 5999",
                                                    "transfer_logs 6000 10999", "transfer_logs 11000 12000"}));
  EXPECT_EQ(cursor(), "12000");

  source.calls.clear();
  scan();
  EXPECT_EQ(source.calls, (std::vector<std::string>{"block_number"})) << "nothing new: nothing read";
  // The head is now far below the cursor. The cursor must stay at 12000 and not be set back to
  // 100.
  source.head = 100;  // a chain that restarted from an earlier state
  scan();
  EXPECT_EQ(cursor(), "12000");
}

TEST_F(TransferScan, AtMostTheGivenWindowsRunPerPass) {
  // With a first block of 0 the scan asks from block 1. Two windows of 5,000 blocks then end at
  // 10000, and the rest up to the head is left to later passes.
  ChainSyncService from_zero(pool, std::make_shared<runtime::VirtualClock>(), 0);
  source.head = 100'000;
  runtime::block_on(scan_transfers(from_zero, source, kToken, kWallet, 2));
  EXPECT_EQ(source.calls, (std::vector<std::string>{"block_number", "transfer_logs 1 5000", "transfer_logs 5001 10000"}));
  EXPECT_EQ(cursor(), "10000");
}

TEST_F(TransferScan, TheCursorMustBeAnUnsignedDecimal) {
  source.head = 100;
  // A leading plus sign is accepted. The stored 77 is the last block done, so the scan goes on at
  // 78, although the service's first block is 1000: a stored cursor takes precedence.
  set_cursor("+77");
  scan();
  EXPECT_EQ(source.calls.at(1), "transfer_logs 78 100");
  // The long number is 2^64, one more than an unsigned 64-bit integer can hold.
  for (const std::string text : {"", "-1", " 5", "5 ", "18446744073709551616", "0x10"}) {
    set_cursor(text);
    try {
      scan();
      ADD_FAILURE() << "cursor '" << text << "' was read";
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
      EXPECT_EQ(error.text(), "The transfer scan cursor is corrupted.");
    }
  }
}

TEST_F(TransferScan, TransfersBecomeRowsInLogOrder) {
  source.head = 1100;
  // Block 1020 has a time on purpose: its only log does not decode, so asking for that time would
  // raise the count below from two to three.
  source.block_times = {{1010, 5000}, {1020, 6000}};
  auto no_position = transfer(std::nullopt, std::nullopt, kWallet, kWallet, 7);
  source.transfers = {
      transfer(1010, 3, kOther, kWallet, 1'500'000),
      transfer(1010, 4, kWallet, kOther, 250),
      logs::at(1020, 0, {logs::topic0("Transfer(address,address,uint256)")}),  // does not decode
      no_position,
  };
  // The log without a position is recorded at the window's last block, here the head 1100, so this
  // block needs a time as well.
  source.block_times[1100] = 7000;
  scan();
  EXPECT_EQ(source.count("block_time"), 2u) << "one per distinct block";
  // The scripted logs derive their transaction hash from block * 1000 + index: block 1010 with
  // index 3 gives 1'010'003.
  const auto hash = [](std::uint64_t n) { return chain::hash_text(logs::u64_topic(n)); };
  // The stored JSON is compared as text, so the order of its keys matters, and the value is a
  // decimal string, not a number.
  const auto data = [](const Address& from, const Address& to, std::string value) {
    return R"({"from":")" + from.text() + R"(","to":")" + to.text() + R"(","value":")" + value + R"("})";
  };
  // The sender is stored as owner and the recipient as provider, with no order id. The log without
  // a position gets index 0 and an empty hash.
  EXPECT_EQ(rows(), (std::vector<Row>{
                        {1010, 3, hash(1'010'003), "Transfer", std::nullopt, kOther.text(), kWallet.text(),
                         data(kOther, kWallet, "1500000"), 5000},
                        {1010, 4, hash(1'010'004), "Transfer", std::nullopt, kWallet.text(), kOther.text(),
                         data(kWallet, kOther, "250"), 5000},
                        {1100, 0, "", "Transfer", std::nullopt, kWallet.text(), kWallet.text(),
                         data(kWallet, kWallet, "7"), 7000},
                    }));
  EXPECT_EQ(service.changes, 3u);
  // Both sides of a transfer find it.
  EXPECT_EQ(runtime::block_on(service.list_events(std::nullopt, kOther.text(), 0, -1)).size(), 2u);
}

// An endpoint that takes log queries of at most 2,000 blocks, in whichever way it refuses wider ones.
TEST_F(TransferScan, ARefusedRangeHalvesTheWindow) {
  for (const auto& [name, refusal] : test_support::range_refusals()) {
    // A new service starts with the full window again, but the pool is shared between the rounds,
    // so the cursor of the last round has to be deleted too.
    ChainSyncService fresh(pool, std::make_shared<runtime::VirtualClock>(), 1000);
    runtime::block_on(pool.run([](db::Connection& c) { c.execute("DELETE FROM kv"); }));
    source.head = 12'000;
    std::vector<std::string> asked;  // refused queries included
    // The hook sees a call before it is answered, so refused queries are noted as well. It refers
    // to this round's list and is replaced in each round.
    source.before = [&asked, refusal = refusal](const std::string& call) {
      if (!call.starts_with("transfer_logs ")) return;
      const auto range = call.substr(14);
      asked.push_back(range);
      // The number ends at the space, so "1000 5999" reads as 1000 here.
      const auto from = std::stoull(range);
      const auto to = std::stoull(range.substr(range.find(' ') + 1));
      if (to - from + 1 > 2000) throw refusal;
    };
    runtime::block_on(scan_transfers(fresh, source, kToken, kWallet, 4));
    // 5,000 blocks are refused, then 2,500, and 1,250 are taken. The window stays at that size,
    // and refused queries do not count towards the four windows: four of 1,250 blocks end at 5999.
    EXPECT_EQ(asked, (std::vector<std::string>{"1000 5999", "1000 3499", "1000 2249", "2250 3499", "3500 4749",
                                               "4750 5999"}))
        << name;
    EXPECT_EQ(cursor(), "5999") << name;
    EXPECT_EQ(fresh.log_window, 1250u) << name << ": the event pass's window, which grows back after its passes";
  }
}

TEST_F(TransferScan, AWindowThatFailsIsReadAgainWithoutDuplicates) {
  source.head = 1100;
  // Block 1011 has no time, so the pass fails there, after the row of block 1010 has been written.
  source.block_times = {{1010, 5000}};
  source.transfers = {transfer(1010, 0, kOther, kWallet, 1), transfer(1011, 0, kOther, kWallet, 2)};
  EXPECT_THROW(scan(), NodeError);
  EXPECT_EQ(rows().size(), 1u);
  // The cursor moves only after a whole window, so the next pass starts at block 1000 again.
  EXPECT_EQ(cursor(), std::nullopt);

  source.block_times[1011] = 5001;
  // This pass meets the transfer of block 1010 a second time. Two rows in the end show that its
  // existing row was not doubled.
  scan();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(cursor(), "1100");
}

}  // namespace
}  // namespace vortan::features::chain_sync
