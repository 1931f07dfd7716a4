// The owner's retrieval challenges as listed: what each stored state shows as, and what an entry
// holds (ids as text, numbers as numbers, the provider or null, the opening time, the refund).
#include "api/views/challenges.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/view_keys.hpp"

namespace vortan::api::views {
namespace {

using features::retrieval_challenge::repo::OwnerChallenge;
using nlohmann::json;

TEST(RetrievalChallengeEntry, StoredStatesShowAsTheThreeTheInterfaceKnows) {
  struct Case {
    std::string_view stored, shown;
  };
  for (const auto& c : {Case{"open", "open"}, Case{"", "open"}, Case{"answered", "answered"}, Case{"missed", "missed"},
                        Case{"Answered", "missed"}, Case{"expired", "missed"}}) {
    EXPECT_EQ(challenge_status(c.stored), c.shown) << c.stored;
  }
}

TEST(RetrievalChallengeEntry, HoldsTheRowWithItsProviderAndFile) {
  const OwnerChallenge row{9'007'199'254'740'993, 12, 2, 996, 4, 1'700'003'600, "answered", 1'700'000'042};
  const json entry = retrieval_challenge_json(row, "0x00000000000000000000000000000000000000bb", "notes.txt");
  test_support::expect_view_keys(entry, "RetrievalChallengeRecord");
  EXPECT_EQ(entry, json::parse(R"({"challenge_id":"9007199254740993","deadline":1700003600,"file_name":"notes.txt",
      "leaf_count":4,"leaf_start":996,"opened_at":1700000042,"order_id":"12",
      "provider":"0x00000000000000000000000000000000000000bb","refund":"50000","slot":2,"status":"answered"})"));
  EXPECT_EQ(entry.dump().find("\"challenge_id\""), 1u) << "keys leave in byte order";

  const json bare = retrieval_challenge_json(row, std::nullopt, "");
  EXPECT_TRUE(bare.at("provider").is_null());
  EXPECT_EQ(bare.at("file_name"), "");
  EXPECT_EQ(bare.at("refund"), "50000");
}

}  // namespace
}  // namespace vortan::api::views
