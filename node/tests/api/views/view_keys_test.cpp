// The key-list check that holds the node's views to the interface's list: a key too many, a key
// missing, an optional key, nested records that may be null, lists and alternatives.
#include "support/view_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vortan::test_support {
namespace {

using nlohmann::json;
using Problems = std::vector<std::string>;

json wallet_view() { return {{"address", "0x"}, {"chain_id", 1}, {"eth", "0"}, {"kind", "in_node"}, {"usdg", "0"}}; }

TEST(ViewKeysTest, FindsEveryDifference) {
  EXPECT_EQ(view_key_problems(wallet_view(), "WalletView"), Problems{});
  json extra = wallet_view();
  extra["extra"] = 1;
  EXPECT_EQ(view_key_problems(extra, "WalletView"), Problems{"value.extra: not in the list"});
  json missing = wallet_view();
  missing.erase("usdg");
  EXPECT_EQ(view_key_problems(missing, "WalletView"), Problems{"value.usdg: missing"});
  EXPECT_EQ(view_key_problems(json::array(), "WalletView"), Problems{"value: not a record"});
  EXPECT_EQ(view_key_problems(wallet_view(), "NoSuchView"), Problems{"value: no view NoSuchView in the list"});
}

TEST(ViewKeysTest, NestedRecordsListsAndAlternatives) {
  // A nested record may be null; when present its keys are checked too.
  const json disk = {
      {"free_bytes", 1}, {"label", ""}, {"path", "/"}, {"suggested_folder", "/VortanStorage"}, {"total_bytes", 2}};
  EXPECT_EQ(view_key_problems(json::array({disk, disk}), "[Disk]"), Problems{});
  EXPECT_EQ(view_key_problems(json::array({disk, {{"path", "/"}}}), "[Disk]"),
            (Problems{"value[1].free_bytes: missing", "value[1].label: missing", "value[1].suggested_folder: missing",
                      "value[1].total_bytes: missing"}));
  EXPECT_EQ(view_key_problems(disk, "[Disk]"), Problems{"value: not a list"});
  EXPECT_EQ(view_key_problems(nullptr, "null"), Problems{});
  EXPECT_EQ(view_key_problems(json::object(), "null"), Problems{"value: a result where none is listed"});
}

TEST(ViewKeysTest, OptionalKeysMayBeLeftOut) {
  json progress = {{"job_id", "1"},  {"order_id", "2"},   {"shards_received", 0}, {"shards_needed", 0},
                   {"providers", json::array()}, {"done", true}, {"saved_to", nullptr}};
  EXPECT_EQ(view_key_problems(progress, "DownloadProgress"), Problems{});
  progress["error"] = "Not enough providers hold this file to rebuild it.";
  EXPECT_EQ(view_key_problems(progress, "DownloadProgress"), Problems{});
  progress["providers"] = json::array({{{"provider", "0x"}}});
  EXPECT_FALSE(view_key_problems(progress, "DownloadProgress").empty());
}

}  // namespace
}  // namespace vortan::test_support
