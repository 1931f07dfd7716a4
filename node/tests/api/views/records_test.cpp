// The result records as the interface receives them: every key present with null for an absent
// value, keys in byte order, the number kinds, and the keys held to the interface's own list where
// it has the record.
#include "api/views/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "features/download/service.hpp"
#include "features/keys/service.hpp"
#include "features/market_data/service.hpp"
#include "features/orders/service.hpp"
#include "features/retrieval_challenge/service.hpp"
#include "support/view_keys.hpp"

namespace vortan::api::views {
namespace {

using nlohmann::json;
using test_support::expect_view_keys;

// The values are given by position, so a reordered struct would shift them without a compile error
// wherever the types still fit. The amounts agree with each other: 10 checks at 7 make a slot
// price of 70, and 12 slots at 70 make the total of 840.
features::orders::OrderQuote quote() {
  return {4, 12, 1 << 20, 8640, 3, 10, "500", "7", "70", "840", 2, true, 180, 2'500'000};
}

TEST(ResultRecords, AnUploadEntryKeepsNullsAndLimitsNothingItself) {
  // The two absent values are the order id and the error. Both must appear in the entry as null,
  // since a key left out would fail the key-list check.
  features::orders::UploadView upload{std::nullopt, "3", "a.txt", "file", 10, 1'700'000'000, "waiting", 100,
                                      std::nullopt, "500", 8640, 4, 12};
  const json entry = pending_upload_json(upload);
  // Comparing the printed text tells 10 from "10" and also fixes the key order, which nlohmann's
  // default object keeps sorted.
  EXPECT_EQ(entry.dump(),
            R"({"created_at":1700000000,"duration":8640,"error":null,"k":4,"kind":"file","name":"a.txt",)"
            R"("order_id":null,"percent":100,"price":"500","size_bytes":10,"status":"waiting","total_slots":12,)"
            R"("upload_id":"3"})");
  expect_view_keys(entry, "PendingUpload");
  upload.error = "The order could not be placed.";
  // A negative duration passes through unchanged, so the view neither clamps it nor turns it into
  // a huge unsigned number.
  upload.duration = -1;
  // The same upload given twice yields two entries; the list does not merge entries that share an
  // id.
  const json failed = upload_entries_json({upload, upload});
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[1].at("error"), "The order could not be placed.");
  EXPECT_EQ(failed[1].at("duration"), -1);
}

TEST(ResultRecords, AQuoteListsItsKeysInByteOrder) {
  EXPECT_EQ(order_quote_json(quote()).dump(),
            R"({"checks":10,"duration":8640,"fitting_offers":2,"k":4,"market_available":true,"n":12,)"
            R"("per_check":"7","price":"500","send_rate":2500000,"send_window":180,"shard_bytes":1048576,)"
            R"("slot_price":"70","step":3,"total_cost":"840"})");
  auto unseen = quote();
  // An unknown rate keeps its key with null, so the interface can tell it from a rate of 0.
  unseen.send_rate.reset();
  EXPECT_EQ(order_quote_json(unseen).at("send_rate"), nullptr);
  const json placed = placed_order_json(features::orders::PlacedOrder{77, "0xabc", quote()});
  // A placed order adds the order id and the transaction hash but drops the slot price, the market
  // fields and the send fields of its quote. Comparing whole objects also catches a key too many.
  // The order id is a number here, while the progress records carry it as text.
  EXPECT_EQ(placed, (json{{"checks", 10}, {"duration", 8640}, {"k", 4}, {"n", 12}, {"order_id", 77},
                          {"per_check", "7"}, {"price", "500"}, {"shard_bytes", 1 << 20}, {"step", 3},
                          {"total_cost", "840"}, {"tx_hash", "0xabc"}}));
}

TEST(ResultRecords, ProgressRecordsOfTheEvents) {
  // This is an upload with no order and no status yet: everything unknown is null, while the
  // percentage is a plain 0.
  const json upload = upload_progress_json({"9", std::nullopt, 0, std::nullopt, std::nullopt});
  EXPECT_EQ(upload.dump(), R"({"error":null,"order_id":null,"percent":0,"status":null,"upload_id":"9"})");
  test_support::expect_event_keys(upload, "node://upload-progress");
  const json order = order_progress_json({"12", "sending_shards", 2, 12});
  EXPECT_EQ(order.dump(), R"({"matched_slots":2,"order_id":"12","stage":"sending_shards","total_slots":12})");
  test_support::expect_event_keys(order, "node://order-progress");
}

TEST(ResultRecords, InspectionPricePointsPhrasesAndOffers) {
  const json inspection = inspect_upload_json({"/d", "d", "folder", 100, 3, 160, 4, 12, 16, true});
  EXPECT_EQ(inspection.at("estimated"), true);
  expect_view_keys(inspection, "UploadInspection");

  // The times are 1 and then −2: points keep the order they came in, and negative times survive.
  const json points = price_history_json({{"500", 1}, {"600", -2}});
  EXPECT_EQ(points.dump(), R"([{"at":1,"price":"500"},{"at":-2,"price":"600"}])");
  expect_view_keys(points, "[PriceHistoryPoint]");

  // The indices 5 and 12 lie beyond the two words given, so the view passes them on without
  // checking them against the phrase.
  const json phrase = new_phrase_json(features::keys::NewChallenge{{"abandon", "ability"}, {1, 5, 12}});
  EXPECT_EQ(phrase.dump(), R"({"confirm_indices":[1,5,12],"recovery_phrase":["abandon","ability"]})");
  expect_view_keys(phrase, "NewPhrase");

  // No offers give an empty list rather than null, so a reader can loop over the result without a
  // special case.
  EXPECT_EQ(offer_json({}), json::array());
  // The six values fill every key except auto_match, which comes out true without being given.
  const json offers = offer_json({{"0xp", "9", 1000, 86400, 50, 1'700'000'000}});
  EXPECT_EQ(offers.dump(), R"([{"auto_match":true,"capacity_bytes":1000,"max_duration":86400,"posted_at":1700000000,)"
                           R"("price":"9","provider":"0xp","tolerance_bps":50}])");
  expect_view_keys(offers, "[BookOffer]");
}

TEST(ResultRecords, ChallengeOutcomesAndDownloads) {
  // An outcome without a challenge shows a null id; the opened one below carries its id as a
  // number.
  EXPECT_EQ(challenge_outcome_json({"cooldown", std::nullopt, 7, 4}).dump(),
            R"({"challenge_id":null,"leaf_count":4,"leaf_start":7,"outcome":"cooldown"})");
  EXPECT_EQ(challenge_outcome_json({"opened", 3, 0, 1}).at("challenge_id"), 3);

  features::download::DownloadResult result;
  result.order_id = 5;
  result.path = "/out/a.txt";
  result.bytes = 10;
  result.total_ms = 99;
  // A result without rows still prints its three lists, each empty.
  const json clean = download_result_json(result);
  EXPECT_EQ(clean.dump(), R"({"bytes":10,"failed":[],"fastest":[],"order_id":5,"path":"/out/a.txt",)"
                          R"("reconstructed":false,"timings":[],"total_ms":99})");

  result.reconstructed = true;
  // Here the outcome words stay as stored, "ok" and "cancelled", whereas the progress payload
  // renames "ok" to "delivered".
  result.fastest = {{2, "0xa", 15, "ok"}, {0, "0xb", std::nullopt, "cancelled"}};
  result.providers = {"0xa"};
  result.failed = {{1, "0xc", "bad_data"}};
  const json used = download_result_json(result);
  // The rows of the result's fastest member appear under "timings". The "fastest" key holds only
  // addresses, and the cancelled 0xb is not among them.
  EXPECT_EQ(used.at("timings").dump(), R"([{"ms":15,"provider":"0xa","result":"ok","slot":2},)"
                                       R"({"ms":null,"provider":"0xb","result":"cancelled","slot":0}])");
  EXPECT_EQ(used.at("fastest"), json::array({"0xa"}));
  // Each failure is the slot, then the reason its fetch ended with.
  EXPECT_EQ(used.at("failed").dump(), R"([[1,"bad_data"]])");
}

}  // namespace
}  // namespace vortan::api::views
