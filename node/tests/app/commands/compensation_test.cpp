// The owner's challenge and compensation commands through the node's command table, over a real
// database with the chain out of reach: the challenge list whole (order, states, provider and file,
// opening time), the compensation list's order, names and wallet, the check's argument and slot
// refusals, and the claim's refusals before it reads anything of the chain.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/service.hpp"
#include "features/keys/service.hpp"
#include "features/orders/repo.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "features/slashing_watch/adapters/chain.hpp"
#include "features/slashing_watch/service.hpp"
#include "features/wallet/service.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::error_of;
using test_support::wallet_texts::kMetamask;
namespace sync = features::chain_sync;

// Stands both as the holder of seeded slots and as the provider of every event the fixture writes.
// The challenge list is compared with it as exact text.
constexpr const char* kSlotProvider = "0x00000000000000000000000000000000000000bb";
// The clock starts here, and challenge rows are stamped relative to it, so the opening times
// expected are exact.
constexpr std::int64_t kListedAt = 1'700'000'000;

// Seeds the node's database directly and then asks through the command table, so each test checks
// what the commands make of stored rows. The helpers that write rows need the node that SetUp
// opens; the wallet is left unconnected because some tests check the commands without one.
class CompensationCommands : public ::testing::Test {
 protected:
  void SetUp() override { use_node(open()); }

  // Opens a node on the fixture's own folder and clock. A second call therefore finds the database
  // the first one left, which is how the claim test plays a restart.
  std::shared_ptr<NodeState> open() {
    return test_support::open_view_node(dir.path(), test_support::unreachable_chain(), clock);
  }
  // The two services the view node leaves out, over the node's database; their chain is out of
  // reach and their provider never answers.
  void use_node(std::shared_ptr<NodeState> opened) {
    // Both services are built from the pool, chain sync and clock of the node just stored, so they
    // have to be made anew for every node opened and cannot be carried over a restart.
    node = std::move(opened);
    node->challenges = std::make_shared<features::retrieval_challenge::RetrievalChallengeService>(
        node->pool, node->chain_sync, nullptr, nullptr, nullptr, clock);
    node->slashing = std::make_shared<features::slashing_watch::SlashingWatch>(
        node->pool, node->chain_sync, features::slashing_watch::make_slashing_chain(node->chain), clock);
  }
  // Saves only an address, with no password or key. It is the same address that event() uses as
  // its default owner, so events seeded without an explicit owner belong to this wallet.
  void connect_browser_wallet() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  }
  json run(std::string_view name, const json& req = nullptr) {
    return block_on(test_support::on_node::command(*node, name, req));
  }
  // The counterpart of run() for commands expected to fail: it hands back the NodeError itself, so
  // a test can compare kind, code and text.
  NodeError refusal(std::string_view name, const json& req = nullptr) {
    return error_of(test_support::on_node::command(*node, name, req));
  }
  // Writes the row as plain SQL with the values pasted in, so state and role must not contain a
  // quote. The leaf range and the deadline are the same for each row: leaf 7, four leaves, and
  // 1700003600, which is 3,600 seconds after kListedAt.
  void challenge_row(std::int64_t id, std::int64_t order_id, std::int64_t slot, std::string state,
                     std::int64_t updated_at, std::string role = "owner") {
    test_support::execute_sql(
        node->pool, "INSERT INTO retrieval_challenges (challenge_id, order_id, slot, role, leaf_start, leaf_count, "
                    "deadline, state, updated_at) VALUES (" +
                        std::to_string(id) + ", " + std::to_string(order_id) + ", " + std::to_string(slot) + ", '" +
                        role + "', 7, 4, 1700003600, '" + state + "', " + std::to_string(updated_at) + ")");
  }
  // Only the order, index, provider and status matter to these tests; root, leaf count and
  // collateral are fillers shared by every slot. A provider of nullopt is a slot nobody holds, and
  // the statuses used here are 0 for open, 1 for matched and 3 for cancelled.
  void slot(std::uint64_t order_id, std::uint32_t index, std::optional<std::string> provider, std::uint8_t status) {
    sync::SlotState state;
    state.order_id = order_id;
    state.slot = index;
    state.root = "0x01";
    state.leaf_count = 128;
    state.provider = std::move(provider);
    state.status = status;
    state.collateral = "0";
    test_support::seed_slot(node->pool, state);
  }
  // The block number also serves as timestamp and as part of the transaction hash, so event 12 is
  // newer than event 11 by either measure. The log index is fixed at 0, so give each event of a
  // test its own block.
  void event(std::uint64_t block, std::string name, std::uint64_t order_id, std::string data,
             std::string owner = kMetamask) {
    test_support::seed_event(node->pool, {block, 0, "0xt" + std::to_string(block), std::move(name), order_id,
                                          std::move(owner), kSlotProvider, std::move(data), static_cast<std::int64_t>(block)});
  }

  // Declared before the node so that it is destroyed after it: members go in reverse order, and
  // the node keeps its database in this folder.
  vortan::testing::TempDir dir;
  // In manual mode, and shared by every node the fixture opens, so a reopened node goes on at the
  // same time.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(kListedAt, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node;
};

// Four rows are seeded and three come back. Each covers one way a join can turn out: a slot with a
// provider, a slot without one, and an order that has neither slots nor a file.
TEST_F(CompensationCommands, ChallengesListedHighestIdFirstWithTheirSlotsProviderAndFile) {
  connect_browser_wallet();
  test_support::seed_order(node->pool, 7, sync::OrderTerms{kMetamask, "1000", "10", 100, 4096, 2, 5, 1, 3});
  slot(7, 0, std::nullopt, 0);
  slot(7, 1, kSlotProvider, 3);  // cancelled since: the challenge still names its provider
  block_on(features::orders::repo::insert_local_file(node->pool, 7, "notes.txt", 1234, "", 5555));
  challenge_row(3, 7, 1, "open", kListedAt - 30);
  challenge_row(4, 7, 0, "answered", kListedAt - 20);
  challenge_row(5, 8, 0, "lapsed", kListedAt - 10);  // an order the node has neither file nor slots of
  // The highest id of all, on a known order and slot. It would head the list if the role were not
  // looked at; only the rows with the owner's role are listed.
  challenge_row(6, 7, 1, "open", kListedAt, "provider");

  // The command takes no arguments, and a field it does not know is no reason to refuse.
  const json list = run("list_retrieval_challenges", json{{"ignored", true}});
  test_support::expect_command_keys(list, "list_retrieval_challenges");
  // An assertion rather than an expectation, because the loop below indexes three entries.
  ASSERT_EQ(list.size(), 3u);
  struct Expected {
    std::string id, status, file_name;
    json provider;
    std::int64_t opened_at;
  };
  // The stored state "lapsed" is reported as "missed", while "open" and "answered" keep their
  // names. A missing file name becomes an empty string, but a missing provider becomes null. The
  // opening time is the row's updated_at.
  const Expected expected[] = {{"5", "missed", "", nullptr, kListedAt - 10},
                               {"4", "answered", "notes.txt", nullptr, kListedAt - 20},
                               {"3", "open", "notes.txt", kSlotProvider, kListedAt - 30}};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& entry = list[i];
    EXPECT_EQ(entry.at("challenge_id"), expected[i].id);
    EXPECT_EQ(entry.at("status"), expected[i].status) << expected[i].id;
    EXPECT_EQ(entry.at("file_name"), expected[i].file_name) << expected[i].id;
    EXPECT_EQ(entry.at("provider"), expected[i].provider) << expected[i].id;
    EXPECT_EQ(entry.at("opened_at"), expected[i].opened_at) << expected[i].id;
    // No refund is seeded with the rows, so the amount comes from the command itself and is the
    // same even for challenge 5, whose order is unknown here.
    EXPECT_EQ(entry.at("refund"), "50000");
    EXPECT_EQ(entry.at("leaf_start"), 7);
    EXPECT_EQ(entry.at("deadline"), 1'700'003'600);
  }
  // Order ids and challenge ids travel as text, slots as numbers.
  EXPECT_EQ(list[2].at("order_id"), "7");
  EXPECT_EQ(list[2].at("slot"), 1);
}

// Shows how events become rows: one Slashed event can give a penalty and a refund, a zero refund
// gives no row, and events of another owner are left out. The four events seeded here therefore
// make four rows: one from block 10, one from block 11, two from block 12 and none from block 13.
TEST_F(CompensationCommands, CompensationsOfTheWalletNewestEventFirst) {
  EXPECT_EQ(run("list_compensations"), json::array()) << "no wallet, no compensation";
  connect_browser_wallet();
  test_support::seed_order(node->pool, 7, sync::OrderTerms{kMetamask, "1000", "10", 100, 4096, 2, 5, 1, 3});
  block_on(features::orders::repo::insert_local_file(node->pool, 7, "notes.txt", 1234, "", 5555));
  // Miss number 1 gives the kind first_miss and cause 0 the reason missed_proof. The refund of "0"
  // must not show up as a row of its own.
  event(10, "Slashed", 7, R"({"miss_number":1,"cause":0,"amount_to_owner":"700","refund_to_owner":"0","slot":1})");
  // Order 9 has no local file, so its row is listed with an empty file name instead of being
  // dropped.
  event(11, "OrderCancelled", 9, R"({"refund":"40"})");
  // One event, two rows: 700 as second_miss, followed by 300 as unpaid_refund, both with the
  // reason of cause 1.
  event(12, "Slashed", 7, R"({"miss_number":2,"cause":1,"amount_to_owner":"700","refund_to_owner":"300"})");
  // The newest event, but owned by another address; if the owner were ignored it would come first.
  event(13, "Slashed", 7, R"({"amount_to_owner":"5"})", "0x00000000000000000000000000000000000000cc");

  const json rows = run("list_compensations");
  test_support::expect_command_keys(rows, "list_compensations");
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (const auto& row : rows) {
    seen.emplace_back(row.at("kind"), row.at("reason"), row.at("amount"), row.at("file_name"));
  }
  EXPECT_EQ(seen, (decltype(seen){{"second_miss", "missed_retrieval", "700", "notes.txt"},
                                  {"unpaid_refund", "missed_retrieval", "300", "notes.txt"},
                                  {"cancel_refund", "cancelled", "40", ""},
                                  {"first_miss", "missed_proof", "700", "notes.txt"}}));
  // The last row is the oldest event, block 10, whose data names slot 1.
  EXPECT_EQ(rows.back().at("slot"), 1);
}

// An owner whose orders were proven for a long time has far more events than compensations: every
// penalty and refund is listed however many other events came after it, and the list sums whole.
TEST_F(CompensationCommands, EveryCompensationIsListedUnderAnyNumberOfNewerEvents) {
  connect_browser_wallet();
  // A single event worth two rows, 700 as first_miss and 11 as period_refund. It is the oldest of
  // all, so it is the first to be lost if the list were cut to a number of recent events.
  event(1, "Slashed", 7, R"({"miss_number":1,"cause":0,"amount_to_owner":"700","refund_to_owner":"11","slot":1})");
  event(2, "OrderCancelled", 8, R"({"refund":"40"})");
  // 10,050 proofs of the owner's orders since, each its own block.
  test_support::execute_sql(
      node->pool,
      "INSERT INTO chain_events (block, log_index, tx_hash, name, order_id, owner, provider, data, ts) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
      "SELECT 2 + i, 0, '0xt', 'ProofAccepted', NULL, lower('" + std::string(kMetamask) + "'), '" + kSlotProvider +
          "', '{}', 2 + i FROM n");
  // The generated proofs fill blocks 3 to 10052, so block 20000 makes this the newest event, with
  // the proofs between it and the two older ones.
  event(20000, "RetrievalOpened", 7, R"({"refund":"3"})");

  const json rows = run("list_compensations");
  std::vector<std::string> kinds;
  std::uint64_t sum = 0;
  for (const auto& row : rows) {
    kinds.push_back(row.at("kind"));
    // Amounts are decimal text and are parsed before adding: 3 + 40 + 700 + 11 = 754.
    sum += std::stoull(row.at("amount").get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"retrieval_refund", "cancel_refund", "first_miss", "period_refund"}));
  EXPECT_EQ(sum, 754u);
}

// Tells the two refusals apart: text that is not an order id is InvalidInput, while a readable id
// that leads to no matched slot is NotFound, whether the order, the slot or only the match is
// lacking.
TEST_F(CompensationCommands, CheckProviderReadsItsOrderIdAndNeedsAMatchedSlot) {
  test_support::seed_order(node->pool, 12, sync::OrderTerms{kMetamask, "1000", "10", 100, 4096, 2, 5, 1, 3});
  // The slot has a provider but status 0, so the refusal must follow from the status and not from
  // an empty provider.
  slot(12, 0, kSlotProvider, 0);  // open, not matched
  struct Case {
    json req;
    NodeError::Kind kind;
    std::string text;
  };
  const std::string unmatched = "This slot is not matched.";
  // Spaces around the number and a leading plus are accepted, as the NotFound answers show: " 12 "
  // and "+12" both reach order 12. Empty, negative, hexadecimal and non-numeric text is refused.
  // The last value is 2^64, one more than an unsigned 64-bit id can hold.
  const Case cases[] = {
      {{{"order_id", "12"}, {"slot", 0}}, NodeError::Kind::NotFound, unmatched},
      {{{"order_id", " 12 "}, {"slot", 0}}, NodeError::Kind::NotFound, unmatched},
      {{{"order_id", "+12"}, {"slot", 0}}, NodeError::Kind::NotFound, unmatched},
      {{{"order_id", "12"}, {"slot", 1}}, NodeError::Kind::NotFound, unmatched},  // no such slot
      {{{"order_id", "13"}, {"slot", 0}}, NodeError::Kind::NotFound, unmatched},  // no such order
      {{{"order_id", ""}, {"slot", 0}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
      {{{"order_id", "-1"}, {"slot", 0}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
      {{{"order_id", "0x0c"}, {"slot", 0}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
      {{{"order_id", "abc"}, {"slot", 0}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
      {{{"order_id", "18446744073709551616"}, {"slot", 0}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
  };
  for (const auto& c : cases) {
    const NodeError error = refusal("check_provider", c.req);
    EXPECT_EQ(error.kind(), c.kind) << c.req.dump();
    EXPECT_EQ(error.text(), c.text) << c.req.dump();
  }
}

// Sets up one order with three kinds of slot and checks that the file list and check_slot_holder
// agree on them: only slot 1, matched with no delivery recorded, is offered as unsent.
TEST_F(CompensationCommands, TheWindowChecksOnlyAHolderThatNeverGotItsShardFromThisNode) {
  connect_browser_wallet();
  test_support::seed_order(node->pool, 12, sync::OrderTerms{kMetamask, "1000", "10", 100, 4096, 2, 5, 1, 3});
  block_on(features::orders::repo::insert_local_file(node->pool, 12, "thesis.pdf", 1234, "", 5555));
  slot(12, 0, kSlotProvider, 1);  // matched by the provider this node delivered it to
  // This assignment, for the same provider that holds the slot, is all that separates slot 0 from
  // slot 1; without it slot 0 would be listed as unsent too.
  block_on(features::orders::repo::upsert_assignment(node->pool, {12, 0, kSlotProvider, "sent", 5000, 5600, 0}));
  slot(12, 1, "0x00000000000000000000000000000000000000cc", 1);  // matched without a delivery
  slot(12, 2, std::nullopt, 0);
  const json listed = run("list_files", json::object());
  ASSERT_EQ(listed.size(), 1u);
  // Compared as text, which works because the JSON library keeps object keys sorted: provider
  // comes before slot.
  EXPECT_EQ(listed[0].at("unsent_slots").dump(), R"([{"provider":"0x00000000000000000000000000000000000000cc","slot":1}])");
  const std::string delivered = "This slot's provider received its shard from this node.";
  struct Case {
    json req;
    NodeError::Kind kind;
    std::string text;
  };
  // The same sentence answers a delivered slot, a slot nobody holds and an order that does not
  // exist. Only an unreadable id gets its own message.
  const Case cases[] = {
      {{{"order_id", "12"}, {"slot", 0}}, NodeError::Kind::InvalidInput, delivered},
      {{{"order_id", "12"}, {"slot", 2}}, NodeError::Kind::InvalidInput, delivered},
      {{{"order_id", "13"}, {"slot", 1}}, NodeError::Kind::InvalidInput, delivered},
      {{{"order_id", "abc"}, {"slot", 1}}, NodeError::Kind::InvalidInput, "Invalid order_id."},
  };
  for (const auto& c : cases) {
    const NodeError error = refusal("check_slot_holder", c.req);
    EXPECT_EQ(error.kind(), c.kind) << c.req.dump();
    EXPECT_EQ(error.text(), c.text) << c.req.dump();
  }
}

TEST_F(CompensationCommands, ClaimWithoutAWalletOrWithItLockedReadsNothing) {
  // The chain is out of reach: a claim that read a balance would fail with its chain error.
  NodeError error = refusal("claim_compensation");
  // Having no wallet and having a locked one share the code Locked, so the text is what tells them
  // apart.
  EXPECT_EQ(error.code(), ErrorCode::Locked);
  EXPECT_EQ(error.text(), "No wallet yet: create, import or connect one first.");

  const std::string address = run("create_wallet", json{{"password", "correct horse battery"}, {"replace", false}}).at("address");
  // Lets go of the old node first. In the next line open() runs before the member is replaced, so
  // without this two nodes would have the same database open at once.
  node.reset();
  use_node(open());  // a restart: the in-node wallet is locked again
  error = refusal("claim_compensation");
  EXPECT_EQ(error.code(), ErrorCode::Locked);
  EXPECT_EQ(error.text(), "The wallet is locked. Enter your password to unlock it.");

  // Locked, the wallet is still the owner the lists look for.
  event(20, "OrderCancelled", 9, R"({"refund":"40"})", address);
  // Listing needs only the wallet's address, whereas claiming needs it unlocked, so the same node
  // refuses one and answers the other.
  const json rows = run("list_compensations");
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].at("kind"), "cancel_refund");
}

}  // namespace
}  // namespace vortan::app::commands
