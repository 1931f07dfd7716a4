// The views' timing while the chain cannot be reached: the stored copy in its accepted and refused
// forms, a filled cell kept for the run, and a failed load that is not remembered; and concurrent
// first callers, who share one read of the contract (an endpoint that counts the calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/views/chain_timing.hpp"
#include "app/views/node_views.hpp"
#include "base/error.hpp"
#include "store/db/settings.hpp"
#include "base/runtime/runtime.hpp"
#include "support/error_of.hpp"
#include "support/scripted_rpc.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::views {
namespace {

using api::views::ChainTiming;
using runtime::block_on;

// The rows fit one rule: pieces that are empty or not a plain number are dropped, and exactly
// three numbers must then remain. So "5,x,300,120" passes, while in "5, 300, 120" the spaces spoil
// two pieces and leave one.
TEST(ParseTimingSettingTest, Table) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<ChainTiming> timing;
  };
  const ChainTiming stored{5, 300, 120};
  const std::vector<Case> cases = {
      {"three numbers", "5,300,120", stored},
      {"an empty piece is skipped", "5,,300,120", stored},
      {"a plus sign", "+5,300,120", stored},
      {"a piece that is no number is skipped", "5,x,300,120", stored},
      {"a trailing comma", "5,300,120,", stored},
      {"spaces after the commas", "5, 300, 120", std::nullopt},
      {"a space before the first", " 5,300,120", std::nullopt},
      {"two numbers", "5,300", std::nullopt},
      {"four numbers", "5,300,120,7", std::nullopt},
      {"a minus sign", "-5,300,120", std::nullopt},
      {"an overflowing piece", "18446744073709551616,300,120", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::views::parse_timing_setting(c.text), c.timing) << c.name;
  EXPECT_EQ(api::views::timing_setting_text({12, 300, 60}), "12,300,60");
  // The largest 64-bit value must survive writing and reading back; the overflowing row of the
  // table is this number plus one.
  EXPECT_EQ(api::views::parse_timing_setting(api::views::timing_setting_text({0, 18446744073709551615u, 7})),
            (ChainTiming{0, 18446744073709551615u, 7}));
}

class OfflineTiming : public ::testing::Test {
 protected:
  void store(std::string text) { block_on(db::kv_set(node->pool, "chain.timing", std::move(text))); }
  std::optional<std::string> stored() { return block_on(db::kv_get(node->pool, "chain.timing")); }

  // Declared before the node, which is opened on its path, and so destroyed after it.
  vortan::testing::TempDir dir;
  std::shared_ptr<NodeState> node = test_support::open_test_node(dir.path(), test_support::unreachable_chain());
};

TEST_F(OfflineTiming, TheStoredCopyFillsTheCellForTheRun) {
  // The doubled comma is deliberate: a write-back would normalise the text to "5,300,120", so
  // finding it unchanged shows that nothing was written.
  store("5,,300,120");
  EXPECT_EQ(block_on(chain_timing(*node)), (ChainTiming{5, 300, 120}));
  // Not written back, and kept even when the copy changes afterwards.
  EXPECT_EQ(stored(), "5,,300,120");
  // A valid setting in itself, so getting the old timing again shows that the cell answers and the
  // setting is not read a second time.
  store("9,9,9");
  EXPECT_EQ(block_on(chain_timing(*node)), (ChainTiming{5, 300, 120}));
}

TEST_F(OfflineTiming, NoUsableCopyGivesTheChainErrorAndIsNotRemembered) {
  for (const char* unusable : {"", "5,300", "5, 300, 120"}) {
    // The empty entry stands for no stored copy at all. It has to come first, because the later
    // entries leave their text in the same node's database.
    if (*unusable != '\0') store(unusable);
    const NodeError error = test_support::error_of(chain_timing(*node));
    EXPECT_EQ(error.kind(), NodeError::Kind::Chain) << unusable << ": " << error.display();
    EXPECT_FALSE(node->timing.get()) << unusable;
  }
  // Still the same node: had any of the three failures been kept, this good copy would not be
  // picked up.
  store("12,300,60");
  EXPECT_EQ(block_on(chain_timing(*node)), (ChainTiming{12, 300, 60}));
}

TEST(ChainTimingCell, ConcurrentFirstCallersReadTheContractOnce) {
  test_support::ScriptedRpcServer rpc([](const nlohmann::json& request) -> std::optional<std::string> {
    if (request.at("method") != "eth_call") return test_support::ScriptedRpcServer::error(request, -32601, "no");
    // Slow enough that the callers overlap.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One 32-byte word, 64 hex digits, holding 7. Every eth_call gets it, whichever value is asked
    // for, hence 7 in all three fields.
    return test_support::ScriptedRpcServer::result(request, "0x" + std::string(63, '0') + "7");
  });
  vortan::testing::TempDir dir;
  auto chain = test_support::unreachable_chain();
  chain.rpc_url = rpc.url();
  const auto node = test_support::open_test_node(dir.path(), chain);
  runtime::Runtime rt(4);
  std::vector<ChainTiming> seen(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector that is already full size, so no lock is
    // needed; `i` is copied because the loop goes on changing it.
    callers.emplace_back([&, i] { seen[i] = rt.block_on(chain_timing(*node)); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& timing : seen) EXPECT_EQ(timing, (ChainTiming{7, 7, 7}));
  const auto methods = rpc.methods();
  // One load takes three calls, one per field; four callers loading separately would make twelve.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "eth_call"), 3);
  // Unlike a timing taken from the stored copy, one read from the chain is written to the setting.
  EXPECT_EQ(block_on(db::kv_get(node->pool, "chain.timing")), "7,7,7");
}

}  // namespace
}  // namespace vortan::app::views
