// The owner's compensation rows: which rows an event gives and for whom, and what each row holds
// (identity, order and file, the data's slot and period as they are, the amount read leniently).
#include "api/views/compensation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/view_keys.hpp"

namespace vortan::api::views {
namespace {

using features::chain_sync::ChainEvent;
using features::orders::FileEntry;
using nlohmann::json;

// The letters are lower case on purpose: one case below passes the same address in upper case and
// expects no row, because owners are compared as exact text.
constexpr const char* kOwner = "0x00000000000000000000000000000000000000aa";
constexpr const char* kProvider = "0x00000000000000000000000000000000000000bb";

// By default an event belongs to kOwner and order 5, so a case states only its name and data
// unless it is about ownership. The id 41 and the transaction hash are fixed because row ids are
// built from them.
ChainEvent event(std::string name, std::string data, std::optional<std::int64_t> order_id = 5,
                 std::string owner = kOwner) {
  ChainEvent e;
  e.id = 41;
  e.block = 9;
  e.tx_hash = "0x" + std::string(64, 'c');
  e.name = std::move(name);
  e.order_id = order_id;
  e.owner = std::move(owner);
  e.provider = kProvider;
  e.data = std::move(data);
  e.ts = 1'700'000'123;
  return e;
}

FileEntry file(std::int64_t order_id, std::string name) {
  FileEntry entry;
  entry.order_id = order_id;
  entry.name = std::move(name);
  return entry;
}

// Order 5 is listed twice to show that the first match gives the file name. The entry for order 0
// is found by events without an order id, which count as order 0.
const std::vector<FileEntry> kFiles = {file(5, "report.pdf"), file(5, "older name"), file(0, "no order")};

// (kind, reason, amount) of each row.
std::vector<std::tuple<std::string, std::string, std::string>> summary(const std::vector<json>& rows) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  // Each value is read as text, and nlohmann::json throws when a value has another type, so an
  // amount that left as a number would fail the test.
  for (const auto& row : rows) out.emplace_back(row.at("kind"), row.at("reason"), row.at("amount"));
  return out;
}

TEST(CompensationRows, KindsReasonsAndAmountsOfEachEvent) {
  using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;
  struct Case {
    const char* name;
    ChainEvent event;
    Rows rows;
  };
  // Miss number 2 gives "second_miss" and "unpaid_refund"; anything else, a missing number or a
  // text included, gives "first_miss" and "period_refund". Cause 1 means a missed retrieval,
  // otherwise a missed proof. A slashing gives its main row even when the amount is 0, but a
  // refund row only for a refund above 0: refund "30" adds a row, while "0" and "-3" do not.
  const std::vector<Case> cases = {
      {"first miss with a refund",
       event("Slashed", R"({"miss_number":1,"cause":0,"amount_to_owner":"700","refund_to_owner":"30"})"),
       {{"first_miss", "missed_proof", "700"}, {"period_refund", "missed_proof", "30"}}},
      {"second missed retrieval, refund 0",
       event("Slashed", R"({"miss_number":2,"cause":1,"amount_to_owner":"900","refund_to_owner":"0"})"),
       {{"second_miss", "missed_retrieval", "900"}}},
      {"second miss with a refund",
       event("Slashed", R"({"miss_number":2,"cause":0,"amount_to_owner":"1","refund_to_owner":"2"})"),
       {{"second_miss", "missed_proof", "1"}, {"unpaid_refund", "missed_proof", "2"}}},
      {"miss number and cause as text are not the numbers",
       event("Slashed", R"({"miss_number":"2","cause":"1","amount_to_owner":"5"})"),
       {{"first_miss", "missed_proof", "5"}}},
      {"no amount_to_owner still gives its row", event("Slashed", R"({"miss_number":1})"),
       {{"first_miss", "missed_proof", "0"}}},
      {"amounts that are no decimal text count 0",
       event("Slashed", R"({"amount_to_owner":700,"refund_to_owner":"-3"})"), {{"first_miss", "missed_proof", "0"}}},
      {"cancellation", event("OrderCancelled", R"({"refund":"12345678901234567890123"})"),
       {{"cancel_refund", "cancelled", "12345678901234567890123"}}},
      {"retrieval challenge of the owner", event("RetrievalOpened", R"({"refund":"50000"})"),
       {{"retrieval_refund", "retrieval_opened", "50000"}}},
      {"data that is no JSON", event("OrderCancelled", "{refund"), {{"cancel_refund", "cancelled", "0"}}},
      {"another owner's slashing, this wallet its provider",
       event("Slashed", R"({"amount_to_owner":"700"})", 5, "0x00000000000000000000000000000000000000cc"), {}},
      {"another owner's cancellation", event("OrderCancelled", R"({"refund":"9"})", 5, kProvider), {}},
      {"another owner's challenge of this provider", event("RetrievalOpened", R"({"refund":"50000"})", 5, kProvider),
       {}},
      {"the owner compared exactly", event("OrderCancelled", R"({"refund":"9"})", 5, "0x00000000000000000000000000000000000000AA"),
       {}},
      {"an event that pays nothing back", event("PaymentReleased", R"({"amount":"9"})"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(compensation_rows(c.event, kOwner, kFiles)), c.rows) << c.name;
  }
  // The event's owner and the wallet are both empty here, so comparing them would succeed; an
  // empty wallet has to be turned away on its own.
  EXPECT_TRUE(compensation_rows(event("OrderCancelled", R"({"refund":"9"})", 5, ""), "", kFiles).empty())
      << "no wallet, no compensation";
}

TEST(CompensationRows, ARowCarriesTheEventsIdentityOrderFileAndDataAsTheyAre) {
  // The slot is given as text and the period as a number, so that the expected row shows both
  // copied without conversion.
  const auto rows = compensation_rows(
      event("Slashed", R"({"slot":"3","period":17,"amount_to_owner":"700","refund_to_owner":"30"})"), kOwner, kFiles);
  ASSERT_EQ(rows.size(), 2U);
  const std::string tx = "0x" + std::string(64, 'c');
  EXPECT_EQ(rows[0], (json{{"amount", "700"},
                           {"at", 1'700'000'123},
                           {"file_name", "report.pdf"},
                           {"id", tx + "-41-first_miss"},
                           {"kind", "first_miss"},
                           {"order_id", "5"},
                           {"period", 17},
                           {"provider", kProvider},
                           {"reason", "missed_proof"},
                           {"slot", "3"},
                           {"tx_hash", tx}}));
  json second = rows[1];
  // Both rows come from one event and share the hash and the event id 41, so the kind at the end
  // is what keeps their ids apart.
  EXPECT_EQ(second.at("id"), tx + "-41-period_refund");
  // These three values are overwritten with those of the first row, so the comparison of whole
  // objects then covers every remaining key, including keys added later.
  for (const char* key : {"id", "kind", "amount"}) second[key] = rows[0][key];
  EXPECT_EQ(second, rows[0]) << "the two rows of one event differ only in id, kind and amount";
  test_support::expect_view_keys(rows[0], "CompensationRecord");
}

TEST(CompensationJson, WithoutAnOrderIdOrDataTheFallbacksHold) {
  // The data is valid JSON but an array, so it has no keys to look up; slot and period must come
  // out as null instead of raising an error.
  auto bare = event("OrderCancelled", "[1]", std::nullopt);
  bare.provider.reset();
  bare.ts = -5;
  // Calls the row builder directly, with kind, reason and amount given, so the owner check and the
  // reading of amounts aren't involved. The negative time goes through unchanged.
  const json row = compensation_json(bare, json::array({1}), "cancel_refund", "cancelled", 0, kFiles);
  EXPECT_EQ(row.at("order_id"), "0");
  EXPECT_EQ(row.at("file_name"), "no order");
  EXPECT_EQ(row.at("slot"), nullptr);
  EXPECT_EQ(row.at("period"), nullptr);
  EXPECT_EQ(row.at("provider"), nullptr);
  EXPECT_EQ(row.at("at"), -5);
  // With null data and no files at all, the file name is an empty text, not null.
  EXPECT_EQ(compensation_json(bare, nullptr, "k", "r", 0, {}).at("file_name"), "");
}

}  // namespace
}  // namespace vortan::api::views
