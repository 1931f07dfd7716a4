// The views' timing over the dev chain's market: read once and stored as text, not read or written
// again in the run, and a failed settings write that fails the load and leaves nothing cached.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "store/db/settings.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::views {
namespace {

using api::views::ChainTiming;
using runtime::block_on;

class ChainTimingOnChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    node = test_support::open_test_node(dir.path(), test_support::chain_settings(deployment()));
  }
  std::optional<std::string> stored() { return block_on(db::kv_get(node->pool, "chain.timing")); }
  ChainTiming deployed() const {
    return {deployment().genesis, deployment().period_len, deployment().window_len};
  }
  void execute(const char* sql) {
    block_on(node->pool.run([sql](db::Connection& connection) { connection.execute(sql); }));
  }

  vortan::testing::TempDir dir;
  std::shared_ptr<NodeState> node;
};

TEST_F(ChainTimingOnChain, ReadOnceAndStored) {
  block_on(db::kv_set(node->pool, "chain.timing", "1,2,3"));
  EXPECT_EQ(block_on(chain_timing(*node)), deployed());
  EXPECT_EQ(stored(), api::views::timing_setting_text(deployed()));
  // Later calls answer from memory: the copy is not rewritten.
  block_on(db::kv_set(node->pool, "chain.timing", "1,2,3"));
  EXPECT_EQ(block_on(chain_timing(*node)), deployed());
  EXPECT_EQ(stored(), "1,2,3");
}

TEST_F(ChainTimingOnChain, AFailedSettingsWriteFailsTheLoad) {
  execute(
      "CREATE TRIGGER refuse_timing BEFORE INSERT ON kv WHEN NEW.key = 'chain.timing' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const NodeError error = test_support::error_of(chain_timing(*node));
  EXPECT_EQ(error.kind(), NodeError::Kind::Db) << error.display();
  EXPECT_FALSE(node->timing.get());
  execute("DROP TRIGGER refuse_timing");
  EXPECT_EQ(block_on(chain_timing(*node)), deployed());
}

}  // namespace
}  // namespace vortan::app::views
