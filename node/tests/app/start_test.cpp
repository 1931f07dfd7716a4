/*
 * Starts nodes on a temporary data folder with chain settings that lead nowhere, then checks what
 * the start left behind and what the stop took away. The fixture's config() gives minimal settings
 * for a test to alter, and start() and stop() block until run and shutdown are through. State from
 * an earlier run is staged by before_start, which fills the database and closes it before the node
 * opens it. Results are read from the folder, the database, the captured log and the number of
 * tasks the node holds.
 */
#include "app/start.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/hosting.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "features/orders/repo.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app {
namespace {

namespace repo = features::orders::repo;

class NodeStart : public ::testing::Test {
 protected:
  // Returns a fresh copy each time, so a test can change its settings without touching another
  // start. The provider role and the provider settings are left at their defaults.
  config::Config config(bool renter = false) const {
    config::Config settings;
    settings.chain = test_support::unreachable_chain();
    settings.roles.renter = renter;
    settings.data_dir = data_dir;
    return settings;
  }
  std::shared_ptr<NodeState> start(config::Config settings) { return rt.block_on(run(std::move(settings))); }
  void stop(const std::shared_ptr<NodeState>& node) { rt.block_on(shutdown(node)); }
  // Takes the list's lock only for the count, so it can be called between steps that add or drain
  // tasks, and also after a stop, when it gives 0.
  std::size_t task_count(NodeState& node) {
    auto tasks = rt.block_on(node.tasks.lock());
    return (*tasks)->size();
  }
  // Writes into the node's database before the node starts.
  template <class F>
  void before_start(F work) {
    // The node has not made its folder yet at this point, so it is created here for the database
    // file. `work` is held by value until block_on returns, which matters because a coroutine
    // lambda reads its captures from the lambda object, not from its own frame.
    std::filesystem::create_directories(data_dir);
    auto pool = rt.block_on(db::open(data_dir / "node.db"));
    rt.block_on(work(pool));
    rt.block_on(pool.close());
  }

  runtime::Runtime rt{2};
  testing::TempDir dir;
  std::filesystem::path data_dir = dir.path() / "data";
};

TEST_F(NodeStart, AFreshFolderGetsItsDatabaseAKeyAndTheTasksOfItsRoles) {
  for (const bool renter : {false, true}) {
    SCOPED_TRACE(renter ? "renter" : "no role");
    // Without this the second round would find the first round's database and key, and would not
    // be a fresh start.
    std::filesystem::remove_all(data_dir);
    const auto node = start(config(renter));
    EXPECT_TRUE(std::filesystem::exists(data_dir / "node.db"));
    EXPECT_EQ(std::filesystem::file_size(data_dir / "iroh.key"), 32U);
    // The mask leaves out the set-user-id, set-group-id and sticky bits; what remains must be
    // 0700, access for the owner alone.
    EXPECT_EQ(std::filesystem::status(data_dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(task_count(*node), renter ? 7U : 3U);
    EXPECT_FALSE(rt.block_on(host_handles(*node)));
    EXPECT_EQ(test_support::error_of(node->forwarder->current()).text(), "Hosting is not enabled on this node.");

    stop(node);
    EXPECT_EQ(task_count(*node), 0U);
    EXPECT_TRUE(node->pool.is_closed());
    EXPECT_THROW(rt.block_on(db::kv_get(node->pool, "onboarded")), std::exception);
  }
}

TEST_F(NodeStart, TheSameKeyAfterARestart) {
  auto node = start(config());
  std::ifstream first_file(data_dir / "iroh.key", std::ios::binary);
  // Stream-buffer iterators take every byte as it is, where formatted reading would skip key bytes
  // that look like whitespace.
  const std::string first((std::istreambuf_iterator<char>(first_file)), {});
  // The first node has to be down before the second starts, as both use the same folder and
  // database.
  stop(node);
  node = start(config());
  std::ifstream second_file(data_dir / "iroh.key", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(second_file)), {}), first);
  stop(node);
}

TEST_F(NodeStart, UploadsCutOffByTheLastExitAreInterrupted) {
  struct Row {
    std::string status;
    std::optional<std::string> tx_hash;
    std::string after;
  };
  // The two "placing" rows differ only in the transaction hash: without one the upload becomes
  // interrupted, with one it stays in placing. States that were already final are not touched.
  const std::vector<Row> rows = {
      {"waiting", std::nullopt, "interrupted"},
      {"preparing", std::nullopt, "interrupted"},
      {"confirm_metamask", std::nullopt, "interrupted"},
      {"placing", std::nullopt, "interrupted"},
      {"placing", "0x" + std::string(64, 'a'), "placing"},
      {"failed", std::nullopt, "failed"},
      {"interrupted", std::nullopt, "interrupted"},
  };
  std::vector<std::int64_t> ids;
  before_start([&](db::Pool pool) -> runtime::Task<void> {
    for (const auto& row : rows) {
      repo::NewPendingUpload upload{"/tmp/f", "f", false, 10, 1, "1", 20, row.status};
      const auto id = co_await repo::insert_pending_upload(pool, std::move(upload), 1);
      if (row.tx_hash) {
        // A copy, because the rows are const and their hashes are read again after the start.
        auto hash = row.tx_hash;
        co_await repo::set_tx_hash(pool, id, std::move(hash), 1);
      }
      // Pushed in the order of the rows, so ids[i] belongs to rows[i] in the check below.
      ids.push_back(id);
    }
  });
  const auto node = start(config());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto row = rt.block_on(repo::get_pending_upload(node->pool, ids[i]));
    EXPECT_EQ(row->status, rows[i].after) << rows[i].status << (rows[i].tx_hash ? " with a transaction" : "");
  }
  stop(node);
}

TEST_F(NodeStart, HostingIsTriedWhenTheRoleOrTheStoredChoiceSaysSo) {
  struct Case {
    bool provider_role;
    std::optional<std::string> stored;
    bool tried;
  };
  // The role wins over a stored "0". Without the role only the exact text "1" counts, so "true", "
  // 1" with its space and a missing setting all leave hosting untried.
  const std::vector<Case> cases = {
      {true, "0", true}, {false, "1", true}, {false, "0", false}, {false, "true", false},
      {false, " 1", false}, {false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider_role ? "role, " : "no role, ") + c.stored.value_or("no setting"));
    std::filesystem::remove_all(data_dir);
    before_start([&](db::Pool pool) -> runtime::Task<void> {
      if (c.stored) {
        std::string key(kHostingSetting);
        std::string value = *c.stored;
        co_await db::kv_set(pool, std::move(key), std::move(value));
      }
    });
    // Has to exist before the start, since the refusal is logged while the node starts.
    logging::Capture capture;
    auto settings = config();
    settings.roles.provider = c.provider_role;
    const auto node = start(settings);
    // A fresh node has no wallet, so a tried switch is refused and the start goes on.
    const auto refusals = capture.find("chưa bật được vai trò cho thuê");
    // One refusal means the switch was tried, none that it was not. The assert ends the test on a
    // wrong count, so refusals[0] is not read from an empty list.
    ASSERT_EQ(refusals.size(), c.tried ? 1U : 0U);
    if (c.tried) {
      EXPECT_EQ(refusals[0].field("error"), "No wallet yet: create, import or connect one first.");
    }
    stop(node);
  }
}

TEST_F(NodeStart, ProviderSettingsInstallTheHostServicesWithoutHostingTasks) {
  auto settings = config();
  // Only the settings are given, not the provider role: the host services are there, but the task
  // count stays at the three of a node without roles.
  settings.provider = config::ProviderConfig{dir.path() / "shards", 1 << 20};
  const auto node = start(settings);
  EXPECT_TRUE(rt.block_on(host_handles(*node)));
  EXPECT_NO_THROW(rt.block_on(node->forwarder->current()));
  EXPECT_EQ(task_count(*node), 3U);
  stop(node);
}

// The hosting resume does this when the chain turns down the offer's leave of automatic matching
// after the node began to stop: a task of the node adds a task of its own while the stop drains
// them.
runtime::Task<void> adds_a_task_once_stopping(NodeState& node) {
  // Wakes when the stop begins; the 300 ms after it put the new task into a list that is already
  // being drained.
  co_await node.cancel.cancelled();
  // The chain's answer, coming in once the stop is under way.
  co_await node.clock->sleep(std::chrono::milliseconds(300));
  // The node is passed as a parameter, not captured: the lambda is a temporary that may be gone
  // while its coroutine still runs, but a parameter is kept in the coroutine's frame.
  co_await add_task(node, [](NodeState& stopping) -> runtime::Task<void> {
    co_await stopping.cancel.cancelled();
  }(node));
}

TEST_F(NodeStart, ATaskThatAddsAnotherWhileTheNodeStopsDoesNotHoldUpTheStop) {
  const auto node = start(config());
  rt.block_on(add_task(*node, adds_a_task_once_stopping(*node)));
  const runtime::SystemClock clock;
  // Index 0 means shutdown finished first, index 1 that the 10 s ran out, so a stop that hangs
  // shows up as a failed check.
  const auto first = rt.block_on(runtime::race(shutdown(node), clock.sleep(std::chrono::seconds(10))));
  EXPECT_EQ(first.index(), 0U) << "the stop still waited after 10 s";
  EXPECT_EQ(task_count(*node), 0U);
  EXPECT_TRUE(node->pool.is_closed());
}

TEST_F(NodeStart, AnRpcAddressThatIsNoUrlAbortsTheStart) {
  auto settings = config();
  settings.chain.rpc_url = "not a url";
  // The task goes to error_of without being awaited here, as the start is expected to end in an
  // error and give no node to stop.
  const auto error = test_support::error_of(run(settings));
  EXPECT_EQ(error.kind(), NodeError::Kind::Config);
  // Only the start of the text is fixed; the failing text is printed to show the rest.
  EXPECT_TRUE(error.text().starts_with("Invalid RPC URL: ")) << error.text();
}

}  // namespace
}  // namespace vortan::app
