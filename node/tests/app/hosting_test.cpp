#include "app/hosting.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/race.hpp"
#include "features/storage/service.hpp"
#include "net/node_key.hpp"
#include "net/webrtc/gst_stack.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app {
namespace {

using runtime::block_on;
using namespace test_support::wallet_texts;

const std::string kLockedText = "The wallet is locked. Enter your password to unlock it.";
const std::string kNoWalletText = "No wallet yet: create, import or connect one first.";
const std::string kMetamaskText = "Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.";
const std::string kWslText = "Hosting on Windows needs WSL to generate proofs.";
const std::string kNoStorageText = "Choose a storage folder first.";

class HostingSwitch : public ::testing::Test {
 public:
  // The node goes as a node goes: its tasks (the hosting ones among them) end before the runtime.
  ~HostingSwitch() override {
    if (node) rt.block_on(shutdown(node));
  }
  std::shared_ptr<NodeState> open(config::ProverMode mode = config::ProverMode::Mock) {
    node = test_support::open_test_node(folder, test_support::unreachable_chain());
    // The prover mode is part of the configuration; the node state is rebuilt with it.
    node->config.prover.mode = mode;
    node = reopen();
    return node;
  }
  // A restart over the same database; the hosting tasks run on the test's runtime.
  std::shared_ptr<NodeState> reopen() {
    return rt.block_on(open_node_state(node->config, node->pool, node->clock));
  }

  void import_local_wallet() {
    block_on(test_support::on_node::import_wallet(*node, {{"private_key", kOtherKey}, {"password", "password 1"}}));
  }
  void use_metamask() {
    block_on(features::wallet::service::save_browser_wallet(*node->wallet, *chain::Address::parse(kMetamask)));
  }
  // A folder that is there: its proof passes find nothing to change in the offer's matching.
  void install_storage() {
    std::filesystem::create_directories(folder / "shards");
    block_on(install_host(*node, config::ProviderConfig{folder / "shards", 1 << 20}));
  }
  // As if the WSL probe had just answered.
  void probe_answered(bool answer) {
    auto kept = block_on(node->prover_probe.lock());
    *kept = ProverProbeEntry{std::chrono::steady_clock::now(), answer};
  }
  std::optional<std::string> setting() { return block_on(db::kv_get(node->pool, std::string(kHostingSetting))); }
  std::size_t task_count() {
    auto tasks = block_on(node->tasks.lock());
    return (*tasks)->size();
  }
  bool serving() {
    try {
      block_on(node->forwarder->current());
      return true;
    } catch (const NodeError&) {
      return false;
    }
  }
  bool intake_open() { return serving() && node->forwarder->intake_open(); }
  // A shard of a contract taken on earlier, as its row stands once matched (or while its match
  // is still being settled).
  void hold_shard(features::storage::ShardState state = features::storage::ShardState::Matched) {
    auto host = block_on(host_handles(*node));
    features::storage::NewStoredShard shard;
    shard.order_id = 7;
    shard.slot = 1;
    shard.owner = "0x00000000000000000000000000000000000000aa";
    shard.path = folder / "shards" / "7-1.bin";
    shard.size = 16;
    block_on(host->storage->record_shard(std::move(shard), state));
  }

  runtime::Runtime rt{2};
  testing::TempDir dir;
  std::filesystem::path folder = dir.path();
  std::shared_ptr<NodeState> node;
};

TEST_F(HostingSwitch, BlockersComeInTheirOrderAndOnlyWhatIsTrue) {
  open(config::ProverMode::Wsl);
  EXPECT_EQ(block_on(hosting_blockers(*node)), (std::vector<std::string>{"no_storage"}))
      << "no wallet: no wallet blocker, and on Linux the WSL line runs natively";
  use_metamask();
  probe_answered(false);
  EXPECT_EQ(block_on(hosting_blockers(*node)),
            (std::vector<std::string>{"metamask_wallet", "wsl_missing", "no_storage"}));
  install_storage();
  EXPECT_EQ(block_on(hosting_blockers(*node)), (std::vector<std::string>{"metamask_wallet", "wsl_missing"}));

  // In the native and mock modes no probe runs, whatever it would answer.
  for (const auto mode : {config::ProverMode::Native, config::ProverMode::Mock}) {
    open(mode);
    probe_answered(false);
    EXPECT_EQ(block_on(hosting_blockers(*node)), (std::vector<std::string>{"metamask_wallet", "no_storage"}));
  }
}

TEST_F(HostingSwitch, EachRefusalComesFromTheFirstFailingCheck) {
  struct Case {
    const char* name;
    config::ProverMode mode;
    std::function<void(HostingSwitch&)> given;
    std::string refused;
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {"no wallet", config::ProverMode::Mock, [](HostingSwitch&) {}, kNoWalletText, ErrorCode::NotReady},
      {"MetaMask before any blocker", config::ProverMode::Wsl,
       [](HostingSwitch& t) { t.use_metamask(); }, kMetamaskText, ErrorCode::MetamaskCannotHost},
      {"locked wallet", config::ProverMode::Mock,
       [](HostingSwitch& t) {
         t.import_local_wallet();
         t.node = t.reopen();
       },
       kLockedText, ErrorCode::Locked},
      {"WSL missing wins over no storage", config::ProverMode::Wsl,
       [](HostingSwitch& t) {
         t.import_local_wallet();
         t.probe_answered(false);
       },
       kWslText, ErrorCode::WslRequired},
      {"no storage", config::ProverMode::Mock, [](HostingSwitch& t) { t.import_local_wallet(); }, kNoStorageText,
       ErrorCode::NotReady},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    folder = case_dir.path();
    open(c.mode);
    c.given(*this);
    const auto error = test_support::error_of(set_hosting_enabled(*node, true));
    EXPECT_EQ(error.text(), c.refused);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(setting(), std::nullopt);
    EXPECT_EQ(task_count(), 0U);
    if (std::string(c.name).starts_with("MetaMask")) {
      EXPECT_FALSE(block_on(node->prover_probe.lock())->has_value()) << "no probe ran";
    }
  }
}

TEST_F(HostingSwitch, TurningOnStartsTheTasksOnceAndOffClosesOnlyTheIntake) {
  open();
  import_local_wallet();
  install_storage();
  EXPECT_TRUE(serving()) << "installed services answer provider requests while hosting is off";
  EXPECT_FALSE(intake_open()) << "but take in no new shard";

  // Two at once: one set of tasks (no relay list address: no signalling task), both store "1".
  auto first = set_hosting_enabled(*node, true);
  auto second = set_hosting_enabled(*node, true);
  block_on([](runtime::Task<void> a, runtime::Task<void> b) -> runtime::Task<void> {
    auto left = runtime::spawn_job(co_await boost::asio::this_coro::executor, std::move(a));
    co_await std::move(b);
    co_await left.join();
  }(std::move(first), std::move(second)));
  EXPECT_EQ(task_count(), 3U);
  EXPECT_EQ(setting(), "1");
  EXPECT_TRUE(intake_open());
  block_on(set_hosting_enabled(*node, true));
  EXPECT_EQ(task_count(), 3U);

  // Off ends new business only: the proofs, answers and reads of the contracts held go on.
  block_on(set_hosting_enabled(*node, false));
  EXPECT_EQ(setting(), "0");
  EXPECT_FALSE(intake_open());
  EXPECT_TRUE(serving());
  EXPECT_TRUE(block_on(node->host_tasks.lock())->started);
  // The chain cannot be reached here, so the offer has not left automatic matching: one more task
  // tries again until it has.
  EXPECT_EQ(task_count(), 4U);
  EXPECT_EQ(block_on(db::kv_get(node->pool, std::string(kAutoMatchOwedSetting))), "1");

  // On again: the intake opens and no second set starts; nothing is owed any more.
  block_on(set_hosting_enabled(*node, true));
  EXPECT_TRUE(intake_open());
  EXPECT_EQ(task_count(), 4U);
  EXPECT_EQ(setting(), "1");
}

// A machine whose GStreamer has no webrtcbin: its plugins are looked for in an empty folder.
// GStreamer reads this once, as it starts in the process; a process where it started earlier with
// its plugins skips the test.
TEST_F(HostingSwitch, WithoutWebRtcHostingTakesInNothingSaysWhyAndCanBeTriedAgain) {
  const auto plugins = folder / "no-plugins";
  std::filesystem::create_directories(plugins);
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), 1);
  setenv("GST_PLUGIN_PATH_1_0", plugins.c_str(), 1);
  setenv("GST_REGISTRY_1_0", (folder / "registry.bin").c_str(), 1);
  try {
    net::webrtc::make_gst_stack();
    GTEST_SKIP() << "GStreamer started earlier in this process, with webrtcbin";
  } catch (const NodeError&) {
  }
  open();
  import_local_wallet();
  install_storage();
  // A relay list to signal through: hosting wants the WebRTC side.
  node->relays.url = "http://127.0.0.1:9/relays.json";
  node->node_key = std::make_shared<const net::NodeKey>(net::NodeKey::generate());
  const auto before = task_count();

  // Each try ends with the reason and leaves the intake shut; the duties owed to contracts held
  // (offer, proof and answer tasks) run from the first try on, and no second set starts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto on = set_hosting_enabled(*node, true);
    auto limit = node->clock->sleep(std::chrono::seconds(10));
    std::optional<NodeError> refused;
    const auto outcome = rt.block_on([](runtime::Task<void> switching, runtime::Task<void> deadline,
                                        std::optional<NodeError>& caught) -> runtime::Task<std::size_t> {
      try {
        const auto first = co_await runtime::race(std::move(switching), std::move(deadline));
        co_return first.index();
      } catch (const NodeError& error) {
        caught = error;
      }
      co_return 0;
    }(std::move(on), std::move(limit), refused));
    ASSERT_EQ(outcome, 0U) << "hosting on never returned, attempt " << attempt;
    ASSERT_TRUE(refused) << "attempt " << attempt;
    EXPECT_EQ(refused->code(), ErrorCode::NotReady);
    EXPECT_EQ(refused->text(), "Hosting cannot start: WebRTC: webrtcbin is not installed.");
    EXPECT_EQ(task_count(), before + 3) << "attempt " << attempt;
    EXPECT_TRUE(block_on(node->host_tasks.lock())->started);
    EXPECT_FALSE(block_on(node->host_tasks.lock())->signalling);
    const auto problem = block_on(signalling_problem(*node));
    ASSERT_TRUE(problem) << "kept for the hosting screen";
    EXPECT_EQ(problem->text, refused->text());
    EXPECT_FALSE(intake_open());
    EXPECT_NE(setting(), "1");
  }
}

TEST_F(HostingSwitch, ReleasingTheFolderEndsTheTasksAndLetsAnotherBeChosen) {
  open();
  import_local_wallet();
  install_storage();
  block_on(set_hosting_enabled(*node, true));
  block_on(release_host(*node));
  EXPECT_FALSE(block_on(host_handles(*node)).has_value());
  EXPECT_FALSE(serving());
  EXPECT_FALSE(intake_open());
  {
    auto hosting = block_on(node->host_tasks.lock());
    EXPECT_FALSE(hosting->started);
    // Every hosting task ends at its next wait.
    block_on(hosting->tracker->wait());
  }
  install_storage();
  block_on(set_hosting_enabled(*node, true));
  EXPECT_TRUE(intake_open());
  EXPECT_TRUE(block_on(node->host_tasks.lock())->started);
}

TEST_F(HostingSwitch, ALockedWalletAtStartPausesHostingUntilItIsUnlocked) {
  using features::storage::ShardState;
  struct Case {
    const char* name;
    std::string choice;
    std::optional<ShardState> held;
    bool intake_after;
  };
  const std::vector<Case> cases = {
      {"hosting on", "1", std::nullopt, true},
      {"hosting off with a contract held", "0", ShardState::Matched, false},
      // Its match mined just before the stop: the reconciliation settles it, then it is proven.
      {"hosting off with a match being settled", "0", ShardState::Matching, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    folder = case_dir.path();
    open();
    import_local_wallet();
    install_storage();
    block_on(db::kv_set(node->pool, std::string(kHostingSetting), c.choice));
    if (c.held) hold_shard(*c.held);
    node = reopen();  // locked again
    install_storage();

    block_on(resume_hosting_at_start(*node));
    EXPECT_TRUE(block_on(hosting_paused(*node)));
    EXPECT_FALSE(block_on(node->host_tasks.lock())->started);
    EXPECT_FALSE(intake_open());

    block_on(test_support::on_node::unlock_wallet(*node, {{"password", "password 1"}}));
    for (int i = 0; i < 100 && block_on(hosting_paused(*node)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(block_on(hosting_paused(*node))) << "resumed by itself";
    EXPECT_TRUE(block_on(node->host_tasks.lock())->started);
    EXPECT_EQ(intake_open(), c.intake_after);
    EXPECT_EQ(setting(), c.choice);
  }
}

TEST_F(HostingSwitch, AStartWithHostingOffAndNoContractPausesNothing) {
  open();
  import_local_wallet();
  install_storage();
  node = reopen();
  install_storage();
  block_on(resume_hosting_at_start(*node));
  EXPECT_FALSE(block_on(hosting_paused(*node)));
  EXPECT_EQ(task_count(), 0U);
}

TEST_F(HostingSwitch, OffChecksNothing) {
  open();
  import_local_wallet();
  node = reopen();  // locked again
  block_on(set_hosting_enabled(*node, false));
  EXPECT_EQ(setting(), "0");
  block_on(set_hosting_enabled(*node, false));
  EXPECT_EQ(setting(), "0");
}

}  // namespace
}  // namespace vortan::app
