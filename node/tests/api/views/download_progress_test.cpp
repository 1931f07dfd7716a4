// The download-progress payload: the fetch rows' states and missing times, the finished and the
// failed form, both held to the interface's key list.
#include "api/views/download_progress.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "features/download/service.hpp"
#include "support/view_keys.hpp"

namespace vortan::api::views {
namespace {

using nlohmann::json;

// Every row of the result becomes one provider entry in the order given. The dump is compared as
// one string, so key order, number kinds and nulls are fixed along with the values.
TEST(DownloadProgressTest, FinishedJob) {
  features::download::DownloadResult result;
  result.order_id = 9;
  result.path = "/home/me/Downloads/report.pdf";
  // The four outcomes are renamed for the interface: "ok" becomes "delivered", "bad_data" becomes
  // "mismatch", "error" becomes "timeout", and "cancelled" stays. The slots run 2, 0, 1, 4, 3 and
  // the times are unsorted, so sorting by either would change the dump. The row without a time
  // must show null.
  result.fastest = {{2, "0xb2", 120, "ok"},  {0, "0xb0", 340, "bad_data"}, {1, "0xb1", 900, "error"},
                    {4, "0xb4", 80, "ok"},   {3, "0xb3", std::nullopt, "cancelled"}};
  // Two providers are listed and two rows are "ok", so needed and received both come out as 2.
  result.providers = {"0xb2", "0xb4"};
  const json payload = download_progress_json("job-1", 9, result);
  EXPECT_EQ(payload.dump(),
            R"({"done":true,"job_id":"job-1","order_id":"9","providers":[)"
            R"({"ms":120,"provider":"0xb2","slot":2,"state":"delivered"},)"
            R"({"ms":340,"provider":"0xb0","slot":0,"state":"mismatch"},)"
            R"({"ms":900,"provider":"0xb1","slot":1,"state":"timeout"},)"
            R"({"ms":80,"provider":"0xb4","slot":4,"state":"delivered"},)"
            R"({"ms":null,"provider":"0xb3","slot":3,"state":"cancelled"}],)"
            R"("saved_to":"/home/me/Downloads/report.pdf","shards_needed":2,"shards_received":2})");
  test_support::expect_event_keys(payload, "node://download-progress");
}

TEST(DownloadProgressTest, FailedJobStillEnds) {
  const NodeError failure =
      NodeError::coded("Not enough providers hold this file to rebuild it.", ErrorCode::ProviderUnavailable);
  // The id is the largest 64-bit value, 2^64 − 1. It is written as text because a reader that
  // keeps numbers as doubles is exact only up to 2^53.
  const json payload = download_progress_json("job-2", 18446744073709551615u, failure);
  EXPECT_EQ(payload.dump(),
            R"({"done":true,"error":"Not enough providers hold this file to rebuild it.","job_id":"job-2",)"
            R"("order_id":"18446744073709551615","providers":[],"saved_to":null,"shards_needed":0,)"
            R"("shards_received":0})");
  test_support::expect_event_keys(payload, "node://download-progress");
}

// A download that asked its providers and failed says what became of each of them.
TEST(DownloadProgressTest, AFailedJobListsTheProvidersItAsked) {
  const NodeError failure =
      NodeError::coded("Could not get enough valid shards to rebuild the file.", ErrorCode::ProviderUnavailable);
  const std::vector<features::download::ProviderFetchResult> asked{
      {0, "0xa0", 10000, "error"}, {1, "0xa1", 35, "bad_data"}, {2, "0xa2", std::nullopt, "cancelled"}};
  // The fourth argument carries the rows of a failed job; the call without it gives an empty
  // provider list.
  const json payload = download_progress_json("job-3", 5, failure, asked);
  EXPECT_EQ(payload.at("providers").dump(),
            R"([{"ms":10000,"provider":"0xa0","slot":0,"state":"timeout"},)"
            R"({"ms":35,"provider":"0xa1","slot":1,"state":"mismatch"},)"
            R"({"ms":null,"provider":"0xa2","slot":2,"state":"cancelled"}])");
  // Three providers were asked but none delivered, so the count stays 0 instead of following the
  // number of rows.
  EXPECT_EQ(payload.at("shards_received"), 0);
  EXPECT_EQ(payload.at("saved_to"), nullptr);
  test_support::expect_event_keys(payload, "node://download-progress");
}

}  // namespace
}  // namespace vortan::api::views
