/*
 * Checks reading and writing of single settings through kv_get() and kv_set(): missing keys,
 * overwriting, exact comparison of keys and a closed pool. The fixture opens a new database for
 * each test and wraps both coroutines in blocking calls, so the tests read as plain sequences.
 */
#include "store/db/settings.hpp"

#include <gtest/gtest.h>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::db {
namespace {

class Settings : public ::testing::Test {
 protected:
  std::optional<std::string> get(std::string key) { return runtime::block_on(kv_get(pool, std::move(key))); }
  void set(std::string key, std::string value) { runtime::block_on(kv_set(pool, std::move(key), std::move(value))); }

  testing::TempDir dir;
  // Declared after dir because it opens a file inside it; members are built in this order and
  // destroyed in reverse.
  Pool pool = runtime::block_on(open(dir / "node.db"));
};

TEST_F(Settings, AKeyNeverSetHasNoValueAndAnEmptyTextIsOne) {
  EXPECT_EQ(get("onboarded"), std::nullopt);
  set("relays.json", "");
  EXPECT_EQ(get("relays.json"), std::optional<std::string>(""));
}

TEST_F(Settings, SettingTwiceLeavesOneRowWithTheSecondValue) {
  set("chain_sync.block", "100");
  set("chain_sync.block", "200");
  EXPECT_EQ(get("chain_sync.block"), std::optional<std::string>("200"));
  const auto rows = runtime::block_on(pool.run(
      [](Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM kv WHERE key = 'chain_sync.block'"); }));
  EXPECT_EQ(rows, 1);
  set("keys.backup", R"({"confirmed":false,"challenge":"it's"})");
  // The apostrophe and the double quotes would break a statement that had the value pasted into
  // its text.
  EXPECT_EQ(get("keys.backup"), std::optional<std::string>(R"({"confirmed":false,"challenge":"it's"})"));
}

TEST_F(Settings, KeysCompareExactly) {
  set("onboarded", "1");
  EXPECT_EQ(get("Onboarded"), std::nullopt);
  EXPECT_EQ(get("onboarded "), std::nullopt);
  set("Onboarded", "0");
  // Writing the key in other letter case made a second row and left this one alone.
  EXPECT_EQ(get("onboarded"), std::optional<std::string>("1"));
  EXPECT_EQ(get("Onboarded"), std::optional<std::string>("0"));
}

TEST_F(Settings, AClosedPoolFailsWithADatabaseError) {
  runtime::block_on(pool.close());
  try {
    get("onboarded");
    ADD_FAILURE();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Db);
  }
}

}  // namespace
}  // namespace vortan::db
