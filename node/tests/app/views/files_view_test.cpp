// The files list over a real database with the chain out of reach (the stored timing copy in
// use): queued uploads before orders, an order entry whole (money from its events, locked total,
// expiry, at-risk slots), the shown statuses, public links, the search in either case, and the
// order total's rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/views/files.hpp"
#include "app/views/node_views.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/settings.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::views {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::wallet_texts::kMetamask;
namespace sync = features::chain_sync;
namespace orders_repo = features::orders::repo;

constexpr std::int64_t kNow = 6050;  // period 50 of genesis 1000 with 100-second periods

class FilesView : public ::testing::Test {
 protected:
  void SetUp() override {
    block_on(db::kv_set(node->pool, "chain.timing", "1000,100,10"));
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
    node->config.web_url = "https://vortan.example//";
  }
  json files(std::optional<std::string> search = std::nullopt) { return block_on(files_view(*node, std::move(search))); }

  std::int64_t queue(std::string name, bool folder, std::string status) {
    return block_on(orders_repo::insert_pending_upload(
        node->pool, {"/data/" + name, name, folder, 500, 2, "4400000", 100, std::move(status)}, 4000));
  }
  // An order of the wallet, named by its local row, with slots of the given statuses, each
  // matched or ended slot starting at `first_period`.
  void order(std::uint64_t id, const std::string& name, std::vector<std::uint8_t> statuses,
             std::uint64_t first_period, std::string price = "1000", std::string per_check = "10") {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> slots;
    for (const auto status : statuses) slots.emplace_back(status, first_period);
    test_support::seed_order_slots(node->pool, id, sync::OrderTerms{kMetamask, price, per_check, 100, 4096, 2, 5, 1, 3},
                                   slots);
    block_on(orders_repo::insert_local_file(node->pool, static_cast<std::int64_t>(id), name, 1234, "", 5555));
  }
  void event(std::uint64_t log_index, std::string name, std::optional<std::uint64_t> order_id, std::string data,
             std::string owner = kMetamask) {
    test_support::seed_event(node->pool, {100, log_index, "0xt", std::move(name), order_id, std::move(owner),
                                          std::nullopt, std::move(data), 5000});
  }
  json entry_of(const json& list, const std::string& order_id) {
    for (const auto& entry : list) {
      if (entry.at("order_id") == order_id) return entry;
    }
    ADD_FAILURE() << "no entry for order " << order_id;
    return nullptr;
  }

  vortan::testing::TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kNow, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
};

TEST_F(FilesView, UploadsFirstThenAnOrderWhole) {
  queue("Holiday Photos", true, "waiting");
  const auto failed = queue("notes.txt", false, "failed");
  test_support::execute_sql(node->pool, "UPDATE pending_uploads SET percent = 150, error = 'Disk full.' WHERE id = " +
                                            std::to_string(failed));
  // Checks every 2 periods, 5 of them, from period 45: the storage ends at period 55.
  order(10, "report.pdf", {1, 1, 1}, 45);
  test_support::execute_sql(node->pool,
                            "UPDATE chain_slots SET last_proof_period = 46, last_miss_period = 47 WHERE slot = 0");
  event(1, "PaymentReleased", 10, R"({"amount":"30","kind":1})");
  event(2, "Slashed", 10, R"({"amount_to_owner":"5","refund_to_owner":"7"})");
  event(3, "RetrievalOpened", 10, R"({"refund":"3"})");
  event(4, "PaymentReleased", 10, "{");                   // unreadable data adds nothing
  event(5, "SlotMatched", 10, R"({"collateral":"999"})");  // not money of the owner's
  event(6, "OrderCancelled", 11, R"({"refund":"100"})");   // another order's

  const json list = files();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(),
            R"({"created_at":4000,"duration":100,"error":"Disk full.","k":2,"kind":"file","name":"notes.txt",)"
            R"("order_id":null,"percent":100,"price":"4400000","size_bytes":500,"status":"failed","total_slots":6,)"
            R"("upload_id":")" + std::to_string(failed) + R"("})");
  EXPECT_EQ(list[1].at("name"), "Holiday Photos");
  EXPECT_EQ(list[1].at("kind"), "folder");
  EXPECT_EQ(list[2].dump(),
            R"({"checks":5,"created_at":5555,"duration":100,"expires_at":6500,"is_public":false,"k":1,"locked":"150",)"
            R"("matched_slots":3,"name":"report.pdf","open_slots":0,"order_id":"10","paid":"30","price":"1000",)"
            R"("proofs_accepted":0,"proofs_missed":9,"public_url":null,"refunded":"15","size_bytes":1234,"stalled_slots":[],"status":"at_risk","step":2,)"
            R"("total_slots":3,"unsent_slots":[]})");
  test_support::expect_command_keys(list, "list_files");
  // The miss followed by a later proof is no risk any more, once every slot proved the newest check
  // whose window has closed.
  test_support::execute_sql(node->pool, "UPDATE chain_slots SET last_proof_period = 49 WHERE order_id = 10");
  EXPECT_EQ(entry_of(files(), "10").at("status"), "stored");
}

// `count` events of one name and data for the order, each in a block of its own, in one statement.
void many_events(NodeState& node, int count, const std::string& name, std::uint64_t order_id, const std::string& data) {
  test_support::execute_sql(
      node.pool,
      "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") "
      "SELECT (SELECT COALESCE(MAX(block), 0) FROM chain_events) + i, 0, '0xt', '" + name + "', " +
          std::to_string(order_id) + ", lower('" + kMetamask + "'), NULL, '" + data + "', 5000 FROM n");
}

// What a file paid and got back is the sum of all its events, however many: an order of a year
// checked every period has far more payments than any list the view could hold.
TEST_F(FilesView, PaidAndRefundedCountEveryEventOfTheOrder) {
  order(10, "report.pdf", {1, 1, 1}, 45);
  order(11, "large.bin", {1}, 45);
  many_events(*node, 10'050, "PaymentReleased", 10, R"({"amount":"1000000","kind":0})");
  many_events(*node, 10'003, "Slashed", 10, R"({"amount_to_owner":"2","refund_to_owner":"1"})");
  // Amounts past 64 bits add exactly: 2^64 twice, and one past a piece of nine digits.
  many_events(*node, 2, "PaymentReleased", 11, R"({"amount":"18446744073709551616"})");
  many_events(*node, 1, "PaymentReleased", 11, R"({"amount":"999999999"})");
  many_events(*node, 1, "OrderCancelled", 11, R"({"refund":"12x"})");  // no amount: adds nothing

  const json list = files();
  EXPECT_EQ(entry_of(list, "10").at("paid"), "10050000000");
  EXPECT_EQ(entry_of(list, "10").at("refunded"), "30009");
  EXPECT_EQ(entry_of(list, "11").at("paid"), "36893488148419103231");
  EXPECT_EQ(entry_of(list, "11").at("refunded"), "0");
}

// Each file's checks: the proofs the market accepted of every slot, and the checks past their
// window that no accepted proof answers, reported or not, with the penalties of a slot they ended.
TEST_F(FilesView, EachFileTellsTheProofsAcceptedAndTheChecksMissed) {
  // Checks every 2 periods from period 45; at period 50 those of 45, 47 and 49 are past their window.
  order(30, "checks.bin", {1, 1, 2}, 45);
  const auto proof = [&](std::uint64_t log, int slot, int period, int kind = 0) {
    event(log, "PaymentReleased", 30,
          R"({"amount":"0","kind":)" + std::to_string(kind) + R"(,"period":)" + std::to_string(period) +
              R"(,"slot":)" + std::to_string(slot) + "}");
  };
  proof(1, 0, 45);
  proof(2, 0, 47);
  proof(3, 0, 49);
  proof(4, 0, 45, 1);  // the speed reward of a check already counted
  proof(5, 1, 45);
  proof(6, 1, 51);     // proven early: not yet past its window
  event(7, "Slashed", 30, R"({"amount_to_owner":"9","cause":0,"miss_number":1,"period":45,"slot":2})");
  event(8, "Slashed", 30, R"({"amount_to_owner":"9","cause":0,"miss_number":2,"period":47,"slot":2})");
  event(9, "PaymentReleased", 30, R"({"amount":"5","kind":0})");  // names no check: counts nowhere

  const json entry = entry_of(files(), "30");
  EXPECT_EQ(entry.at("proofs_accepted"), 5);
  EXPECT_EQ(entry.at("proofs_missed"), 4) << "47 and 49 of slot 1, and the two misses that ended slot 2";
}

TEST_F(FilesView, SlotsTakenByProvidersThatNeverGotTheirShardFromThisNode) {
  order(12, "thesis.pdf", {1, 1, 1, 1, 0}, 45);
  const auto holder = [](int slot) { return "0x" + std::string(39, 'a') + std::to_string(slot); };
  for (int slot = 0; slot < 4; ++slot) {
    test_support::execute_sql(node->pool, "UPDATE chain_slots SET provider = '" + holder(slot) +
                                              "' WHERE order_id = 12 AND slot = " + std::to_string(slot));
  }
  const auto delivery = [&](std::int64_t slot, std::string provider, std::string state) {
    block_on(orders_repo::upsert_assignment(node->pool, {12, slot, std::move(provider), std::move(state), 5000, 5600, 0}));
  };
  // Slot 0 was delivered to its holder (written in capitals there); slot 1's holder refused the
  // shard; slot 2's shard went to another provider; slot 3 was being sent to its holder.
  std::string shouted = holder(0);
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  shouted[1] = 'x';
  delivery(0, shouted, "matched");
  delivery(1, holder(1), "rejected");
  delivery(2, "0x" + std::string(40, 'b'), "sent");
  delivery(3, holder(3), "sending");
  const json list = files();
  EXPECT_EQ(entry_of(list, "12").at("unsent_slots").dump(),
            R"([{"provider":")" + holder(1) + R"(","slot":1},{"provider":")" + holder(2) + R"(","slot":2}])");
  test_support::expect_command_keys(list, "list_files");

  // An order placed from another computer: this node knows none of its deliveries, and claims none.
  test_support::seed_order_slots(node->pool, 13, sync::OrderTerms{kMetamask, "1000", "10", 100, 4096, 2, 5, 1, 3},
                                 {{1, 45}});
  test_support::execute_sql(node->pool, "UPDATE chain_slots SET provider = '" + holder(0) + "' WHERE order_id = 13");
  EXPECT_EQ(entry_of(files(), "13").at("unsent_slots"), json::array());
}

// An open slot whose every send failed, none under way, once its order has waited: each provider
// tried refused the shard or could not be reached, and the window offers the cancellation. Until
// then, or while a send is under way, or before any was made, the slot is not stalled.
TEST_F(FilesView, AnOpenSlotWhoseEverySendFailedIsToldStalledOnceItsOrderHasWaited) {
  order(20, "plans.pdf", {0, 0, 0, 0, 0, 1}, 45);
  const auto provider = [](char c) { return "0x" + std::string(40, c); };
  const auto delivery = [&](std::int64_t slot, char who, std::string state) {
    block_on(orders_repo::upsert_assignment(node->pool, {20, slot, provider(who), std::move(state), 5000, 5060, 0}));
  };
  delivery(0, 'a', "retry");     // refused as busy, to be asked again
  delivery(0, 'b', "rejected");
  delivery(1, 'c', "expired");   // given up on
  delivery(2, 'd', "retry");
  delivery(2, 'e', "sending");   // on its way to another provider
  delivery(3, 'f', "sent");      // taken, its match awaited
  // Slot 4 was never sent: no offer fits it yet. Slot 5 is matched.
  delivery(5, 'g', "matched");
  const auto placed_at = [&](std::int64_t at) {
    test_support::execute_sql(node->pool, "UPDATE chain_orders SET placed_at = " + std::to_string(at) +
                                              " WHERE order_id = 20");
  };
  placed_at(kNow - features::orders::kStalledAfterSecs + 1);
  EXPECT_EQ(entry_of(files(), "20").at("stalled_slots"), json::array()) << "the order has not waited long enough";
  placed_at(kNow - features::orders::kStalledAfterSecs);
  const json list = files();
  EXPECT_EQ(entry_of(list, "20").at("stalled_slots").dump(),
            R"([{"providers":2,"retrying":true,"slot":0},{"providers":1,"retrying":false,"slot":1}])");
  EXPECT_EQ(entry_of(list, "20").at("status"), "matching");
  test_support::expect_command_keys(list, "list_files");
}

TEST_F(FilesView, ShownStatuses) {
  order(20, "stored.bin", {1, 1, 1}, 45);
  order(21, "ended.bin", {1, 4, 1}, 30);   // storage ended at period 40
  order(22, "degraded.bin", {1, 2, 1}, 45);
  order(23, "partial.bin", {1, 0, 0}, 45);
  order(24, "waiting.bin", {0, 0, 0}, 0);
  order(25, "cancelled.bin", {3, 3, 3}, 0);
  order(26, "expired.bin", {4, 4, 4}, 0);  // no first period: no expiry time, the base status holds
  // Checks at 45, 47, 49, …: at period 50 the window of check 49 has closed. Order 20's slots proved
  // it; one of order 27's did not, and no miss of it has been reported yet.
  order(27, "overdue.bin", {1, 1, 1}, 45);
  test_support::execute_sql(node->pool, "UPDATE chain_slots SET last_proof_period = 49 WHERE order_id IN (20, 27)");
  test_support::execute_sql(node->pool, "UPDATE chain_slots SET last_proof_period = 47 WHERE order_id = 27 AND slot = 1");
  const json list = files();
  struct Case {
    const char* order_id;
    const char* status;
    json expires_at;
  };
  for (const auto& c : std::vector<Case>{{"20", "stored", 6500},
                                         {"21", "expired", 5000},
                                         {"22", "at_risk", 6500},
                                         {"23", "matching", 6500},
                                         {"24", "matching", nullptr},
                                         {"25", "cancelled", nullptr},
                                         {"26", "expired", nullptr},
                                         {"27", "at_risk", 6500}}) {
    const json entry = entry_of(list, c.order_id);
    EXPECT_EQ(entry.at("status"), c.status) << c.order_id;
    EXPECT_EQ(entry.at("expires_at"), c.expires_at) << c.order_id;
  }
  // The orders come highest id first.
  EXPECT_EQ(list.front().at("order_id"), "27");
}

TEST_F(FilesView, PublicLinkAndTheCostFloor) {
  order(30, "shared.zip", {1, 1, 1}, 45, "0", "0");
  test_support::execute_sql(node->pool, "UPDATE chain_orders SET file_key = '0x" + std::string(64, 'a') + "'");
  const json entry = files().at(0);
  EXPECT_EQ(entry.at("is_public"), true);
  EXPECT_EQ(entry.at("public_url"), "https://vortan.example/public/30");
  // Both amounts read 0: one check costs the storage cost's floor of 1, over 5 checks and 3 slots.
  EXPECT_EQ(entry.at("locked"), "15");
}

TEST_F(FilesView, SearchInEitherCase) {
  queue("Holiday Photos", true, "waiting");
  order(40, "report.pdf", {1, 1, 1}, 45);
  order(41, "PHOTO-backup.tar", {1, 1, 1}, 45);
  struct Case {
    std::optional<std::string> search;
    std::vector<std::string> names;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, {"Holiday Photos", "PHOTO-backup.tar", "report.pdf"}},
                                         {"", {"Holiday Photos", "PHOTO-backup.tar", "report.pdf"}},
                                         {"photo", {"Holiday Photos", "PHOTO-backup.tar"}},
                                         {"REPORT", {"report.pdf"}},
                                         {"nothing like it", {}}}) {
    std::vector<std::string> names;
    for (const auto& entry : files(c.search)) names.push_back(entry.at("name"));
    EXPECT_EQ(names, c.names) << c.search.value_or("(none)");
  }
}

TEST_F(FilesView, WithoutAWalletOnlyUploads) {
  order(50, "report.pdf", {1, 1, 1}, 45);
  test_support::execute_sql(node->pool, "DELETE FROM wallet");
  node->wallet->set_address(std::nullopt);
  queue("Holiday Photos", true, "waiting");
  const json list = files();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].at("order_id").is_null());
}

TEST(OrderTotalCostTest, Table) {
  using api::views::OrderSchedule;
  struct Case {
    const char* name;
    std::uint64_t period_len;
    std::optional<OrderSchedule> schedule;
    const char* price;
    const char* per_check;
    std::int64_t shard_bytes;
    std::int64_t duration;
    std::int64_t slots;
    core::u128 total;
  };
  const core::u128 max = ~core::u128{0};
  const std::vector<Case> cases = {
      {"the stored per-check price", 100, OrderSchedule{2, 5}, "1000", "10", 4096, 100, 3, 150},
      {"step 0 counts as 1, negative checks as 0", 100, OrderSchedule{0, -4}, "1000", "10", 4096, 100, 3, 0},
      {"negative slots count 0", 100, OrderSchedule{2, 5}, "1000", "10", 4096, 100, -3, 0},
      {"unreadable per-check: the storage cost's floor", 100, OrderSchedule{2, 5}, "0", "x", 4096, 100, 3, 15},
      // 2,592,000,000,000,000,000 = price 10^12 × 1 byte × 2,592,000 seconds: one unit per check.
      {"the storage cost of one check", 2'592'000, OrderSchedule{1, 4}, "1000000000000", "0", 1, 0, 2, 8},
      // No schedule: 100 periods of 1000 s give checks every 10 periods, 10 of them.
      {"without a schedule", 1000, std::nullopt, "0", "7", 0, 100, 2, 140},
      {"saturating products", 100, OrderSchedule{1, 1'000'000}, "0", "340282366920938463463374607431768211455", 1, 0,
       10, max},
      {"an overflowing storage cost gives 0", 1'000'000, OrderSchedule{1, 1}, "340282366920938463463374607431768211455",
       "0", 1'000'000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(api::views::order_total_cost(c.period_len, c.schedule, c.price, c.per_check, c.shard_bytes, c.duration,
                                             c.slots) == c.total)
        << c.name;
  }
}

}  // namespace
}  // namespace vortan::app::views
