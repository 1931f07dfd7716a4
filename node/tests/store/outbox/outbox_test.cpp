/*
 * Checks that count_confirmed() counts a row only under its exact key and only in the confirmed
 * state. One row is inserted for each of four states, with the state at the end of its key. The
 * lookups then try these keys, one that has no row and one that differs from the confirmed key
 * only in letter case.
 */
#include "store/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include "store/db/db.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::outbox {
namespace {

TEST(Outbox, OnlyAConfirmedRowCounts) {
  testing::TempDir dir;
  const db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  runtime::block_on(pool.run([](db::Connection& c) {
    for (const char* state : {"pending", "sent", "confirmed", "failed"}) {
      c.execute("INSERT INTO outbox (business_key, kind, payload, state, created_at, updated_at) VALUES (?, 'match', '{}', ?, 1, 1)",
                std::string("match:7:") + state, state);
    }
  }));
  struct Case {
    const char* key;
    bool confirmed;
  };
  const Case cases[] = {
      {"match:7:pending", false}, {"match:7:sent", false},   {"match:7:confirmed", true},
      {"match:7:failed", false},  {"match:7:missing", false}, {"MATCH:7:confirmed", false},
  };
  for (const auto& c : cases) {
    const bool confirmed = runtime::block_on(
        pool.run([](db::Connection& connection, const std::string& key) { return count_confirmed(connection, key); },
                 std::string(c.key)));
    EXPECT_EQ(confirmed, c.confirmed) << c.key;
  }
}

}  // namespace
}  // namespace vortan::outbox
