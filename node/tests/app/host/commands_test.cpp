// The hosting commands through the node's command table over a real database file and data folder,
// with an unreachable chain: the name table, the argument records, the storage folder's choice
// and removal with their saved configuration, and the answers that need no chain. The disk list
// is a fixed one whose "disk" is the test's folder, so that its free space does not move.
#include "app/host/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/hosting.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/proofs/service.hpp"
#include "features/chain_sync/service.hpp"
#include "features/storage/folder.hpp"
#include "features/storage/repo.hpp"
#include "features/storage/service.hpp"
#include "store/config/config.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/fixed_disks.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::host {
namespace {

using nlohmann::json;
using runtime::block_on;

constexpr std::uint64_t kFree = 1 << 20;

using test_support::FixedDisks;

class HostCommands : public ::testing::Test {
 protected:
  HostCommands() { open(); }

  void open() {
    node = test_support::open_test_node(data_dir, test_support::unreachable_chain(), clock);
    node->chain_sync = std::make_shared<features::chain_sync::ChainSyncService>(node->pool, node->clock, 0);
    node->disks = std::make_shared<FixedDisks>(std::vector<platform::Disk>{
        {"/", "root", 1 << 30, 0}, {std::filesystem::canonical(disk).string(), "Test disk", 4 * kFree, kFree}});
  }
  json run(std::string_view name, const json& req = nullptr) {
    return block_on(test_support::on_node::command(*node, name, req));
  }
  NodeError refusal(std::string_view name, const json& req = nullptr) {
    return test_support::error_of(test_support::on_node::command(*node, name, req));
  }
  json choose(const std::filesystem::path& path, std::uint64_t bytes) {
    return run("set_storage_location", {{"path", path.string()}, {"allocated_bytes", bytes}});
  }
  std::optional<std::string> setting(std::string key) { return block_on(db::kv_get(node->pool, std::move(key))); }
  // The storage folder's problems among the hosting alerts.
  std::vector<std::string> folder_problems() {
    std::vector<std::string> found;
    for (const auto& alert : block_on(block_on(host_handles(*node))->proofs->alerts())) {
      if (alert.kind == features::proofs::AlertKind::StorageFolder) found.push_back(alert.message);
    }
    return found;
  }
  // The node started again on its data folder, with the disks it had.
  void restart() {
    const auto disks = node->disks;
    open();
    node->disks = disks;
    block_on(install_host(*node, *config::Config::load(data_dir).provider));
  }
  void import_wallet() {
    block_on(test_support::on_node::import_wallet(
        *node, {{"private_key", test_support::wallet_texts::kOtherKey}, {"password", "password 1"}}));
  }

  testing::TempDir dir;
  std::filesystem::path data_dir = dir.path();
  std::filesystem::path disk = [this] {
    std::filesystem::create_directories(dir.path() / "disk");
    return dir.path() / "disk";
  }();
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node;
};

TEST_F(HostCommands, NamesAreMatchedExactlyAndArgumentsReadBeforeAnythingElse) {
  for (const std::string name : {"List_disks", "list_disk", "list_diskss", "LIST_HOST_CONTRACTS", ""}) {
    SCOPED_TRACE(name);
    const auto error = refusal(name);
    EXPECT_EQ(error.kind(), NodeError::Kind::NotFound);
    EXPECT_EQ(error.text(), "Unknown command: " + name + ".");
  }
  struct Case {
    const char* name;
    json req;
  };
  const std::vector<Case> unreadable = {
      {"set_auto_match", json::object()},  // before the storage folder is looked at
      {"set_hosting_enabled", json{{"enabled", "yes"}}},
      {"set_storage_location", json{{"path", "/x"}}},
      {"preview_offer", json{{"price", 1000}, {"capacity_bytes", 1}, {"max_duration", 1}, {"tolerance_bps", 0}}},
      {"post_offer", json{{"price", "1"}, {"capacity_bytes", 1}, {"max_duration", 1}, {"tolerance_bps", 0}}},
      {"withdraw_collateral", json{{"order_id", 12}, {"slot", 0}}},
      {"withdraw_collateral", json{{"order_id", "12"}, {"slot", 5'000'000'000}}},
      {"set_auto_match", nullptr},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name + (" " + c.req.dump()));
    const auto error = refusal(c.name, c.req);
    EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
    EXPECT_TRUE(error.text().starts_with("Invalid request: ")) << error.text();
  }
  // The commands without a record answer the same whatever `req` holds.
  for (const json& req : {json(nullptr), json(5), json{{"x", 1}}}) {
    EXPECT_EQ(run("list_host_contracts", req), json::array());
    EXPECT_EQ(refusal("withdraw_offer", req).text(), "Choose a storage folder first.");
    EXPECT_EQ(run("list_disks", req).size(), 2U);
  }
}

TEST_F(HostCommands, WithoutAStorageFolder) {
  EXPECT_EQ(run("list_host_contracts"), json::array());
  for (const auto& name : {"withdraw_offer", "remove_storage_location"}) {
    const auto error = refusal(name);
    EXPECT_EQ(error.text(), "Choose a storage folder first.");
    EXPECT_EQ(error.code(), ErrorCode::NotReady);
  }
  EXPECT_EQ(refusal("set_auto_match", {{"enabled", true}}).text(), "Choose a storage folder first.");
  EXPECT_EQ(refusal("post_offer", {{"price", "1"}, {"capacity_bytes", 1}, {"max_duration", 1}, {"tolerance_bps", 0},
                                   {"auto_match", true}})
                .text(),
            "No wallet yet: create, import or connect one first.")
      << "the wallet check comes first";
  import_wallet();
  EXPECT_EQ(refusal("post_offer", {{"price", "1"}, {"capacity_bytes", 1}, {"max_duration", 1}, {"tolerance_bps", 0},
                                   {"auto_match", true}})
                .text(),
            "Choose a storage folder first.");
  EXPECT_EQ(refusal("set_hosting_enabled", {{"enabled", true}}).text(), "Choose a storage folder first.");
}

TEST_F(HostCommands, TheHostStateWithoutAStorageFolder) {
  struct Case {
    std::optional<std::string> stored;
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false}, {"1", true}, {"true", false}, {"01", false},
                                         {"", false}, {"0", false}}) {
    if (c.stored) block_on(db::kv_set(node->pool, std::string(kHostingSetting), *c.stored));
    const auto state = run("get_host_state");
    EXPECT_EQ(state.dump(), std::string(R"({"alerts":[],"auto_match_waits":null,"auto_match_wanted":null,"blockers":["no_storage"],)") +
                                R"("collateral_locked":"0",)" +
                                R"("earned_total":"0","enabled":)" + (c.enabled ? "true" : "false") +
                                R"(,"last_proof":null,"offer":null,"paused":null,"speed_reward_total":"0","storage":null})");
    test_support::expect_view_keys(state, "HostState");
  }
  // Switching off checks nothing and answers the host state.
  const auto off = run("set_hosting_enabled", {{"enabled", false}});
  EXPECT_EQ(off.at("enabled"), false);
  EXPECT_EQ(setting(std::string(kHostingSetting)), "0");
  EXPECT_EQ(node->change_counter.load(), 0U) << "run_command itself counts nothing";
}

TEST_F(HostCommands, TheDiskList) {
  const auto disks = run("list_disks");
  const auto mount = std::filesystem::canonical(disk).string();
  EXPECT_EQ(disks.at(1).dump(), R"({"free_bytes":1048576,"label":"Test disk","path":")" + mount +
                                    R"(","suggested_folder":")" + mount + R"(/VortanStorage","total_bytes":4194304})");
  for (const auto& row : disks) test_support::expect_view_keys(row, "Disk");
}

TEST_F(HostCommands, ChoosingAStorageFolder) {
  EXPECT_EQ(refusal("set_storage_location", {{"path", (dir.path() / "nowhere").string()}, {"allocated_bytes", 0}})
                .text(),
            "The allocated space must be greater than 0.");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  for (const std::string relative : {"shards", "./shards", "../shards", ""}) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(refusal("set_storage_location", {{"path", relative}, {"allocated_bytes", 1}}).text(),
              "The storage folder must be a full path, starting at the root of a disk.");
  }
  EXPECT_FALSE(std::filesystem::exists("shards")) << "nothing made under the working folder";

  // A mistyped path is told, naming it, and nothing of it is made.
  const auto mistyped = disk / "missing" / "parent";
  const auto unknown = refusal("set_storage_location", {{"path", mistyped.string()}, {"allocated_bytes", 1}});
  EXPECT_EQ(unknown.kind(), NodeError::Kind::InvalidInput);
  EXPECT_EQ(unknown.text(), "The folder " + (disk / "missing").string() + " does not exist, so " + mistyped.string() +
                                " cannot be made in it. Check the path for a typing error, or create " +
                                (disk / "missing").string() + " first.");
  EXPECT_FALSE(std::filesystem::exists(disk / "missing"));
  std::ofstream(disk / "a file") << "x";
  EXPECT_EQ(refusal("set_storage_location", {{"path", (disk / "a file").string()}, {"allocated_bytes", 1}}).text(),
            (disk / "a file").string() + " is a file, not a folder. Choose another folder.");
  EXPECT_EQ(refusal("set_storage_location", {{"path", (disk / "a file" / "in").string()}, {"allocated_bytes", 1}}).text(),
            (disk / "a file").string() + " is a file, not a folder. Choose a folder on the disk.");

  // One byte more than the disk has: refused once the folder, new in a folder that exists, is made.
  const auto chosen = disk / "parent";
  const auto too_much = refusal("set_storage_location", {{"path", chosen.string()}, {"allocated_bytes", kFree + 1}});
  EXPECT_EQ(too_much.kind(), NodeError::Kind::InvalidInput);
  EXPECT_EQ(too_much.text(), "The allocated space is larger than the free space on that disk.");
  EXPECT_TRUE(std::filesystem::is_directory(chosen / "vortan-storage"));
  EXPECT_FALSE(block_on(host_handles(*node)));

  // A folder on no listed disk has no free space.
  const auto listed = node->disks;
  node->disks = std::make_shared<FixedDisks>(std::vector<platform::Disk>{{"/nowhere", "", 1, 1}});
  EXPECT_EQ(refusal("set_storage_location", {{"path", chosen.string()}, {"allocated_bytes", 1}}).text(),
            "The allocated space is larger than the free space on that disk.");
  node->disks = listed;

  // All the free space is fine.
  const auto answer = choose(chosen, kFree);
  const auto folder = chosen / "vortan-storage";
  EXPECT_EQ(answer, (json{{"path", folder.string()}, {"allocated_bytes", kFree}, {"used_bytes", 0},
                          {"disk_free_bytes", kFree}}));
  test_support::expect_view_keys(answer, "StorageFolder");
  EXPECT_TRUE(block_on(host_handles(*node)));
  const auto saved = config::Config::load(data_dir);
  EXPECT_EQ(saved.provider, (config::ProviderConfig{folder, kFree}));
  EXPECT_EQ(saved.chain, node->config.chain) << "the rest of the configuration unchanged";
  EXPECT_EQ(setting(std::string(kHostingSetting)), std::nullopt) << "hosting is not switched on";

  EXPECT_EQ(block_on(hosting_blockers(*node)), std::vector<std::string>{}) << "the folder is set";
}

// The folder set takes another allocation in place, its shards staying where they are; it moves to
// another folder only while it holds none, and is refused then without a word of removal.
TEST_F(HostCommands, TheFolderSetTakesAnotherSizeAndMovesOnlyWhileItHoldsNothing) {
  const auto chosen = disk / "chosen";
  const auto folder = chosen / "vortan-storage";
  choose(chosen, kFree / 2);
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  const auto host = *block_on(host_handles(*node));
  auto hold = [&](const char* state) {
    block_on(node->pool.run([&](db::Connection& c) {
      c.execute("INSERT OR REPLACE INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, "
                "created_at, price, duration, per_check, collateral, updated_at, step, checks) VALUES (1, 0, "
                "'0x1111111111111111111111111111111111111111', ?, 1, 4096, ?, ?, 1, '1', 1, '1', '100', 1, 1, 1)",
                "0x" + std::string(64, 'a'), (folder / "1").string(), state);
    }));
  };
  hold("matched");

  // The same folder, as chosen or as the node's own folder in it that the window shows.
  struct Case {
    std::filesystem::path path;
    std::uint64_t bytes;
    std::string refused;  // empty: taken
  };
  const std::vector<Case> cases = {
      {chosen, kFree, ""},
      {folder, 1000, "Allocate at least the 0.000004096 GB already holding shards."},
      {folder, kFree + 4096, ""},  // the shards held are on the disk already
      {chosen, kFree + 4097, "The allocated space is larger than the free space on that disk."},
      {folder, 4096, ""},
  };
  std::uint64_t allocated = kFree / 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " " + std::to_string(c.bytes));
    if (c.refused.empty()) {
      EXPECT_EQ(choose(c.path, c.bytes), (json{{"path", folder.string()}, {"allocated_bytes", c.bytes},
                                               {"used_bytes", 4096}, {"disk_free_bytes", kFree}}));
      allocated = c.bytes;
    } else {
      const auto refused = refusal("set_storage_location", {{"path", c.path.string()}, {"allocated_bytes", c.bytes}});
      EXPECT_EQ(refused.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(refused.text(), c.refused);
    }
    EXPECT_EQ(block_on(host.storage->usage()).capacity, allocated);
    EXPECT_EQ(config::Config::load(data_dir).provider, (config::ProviderConfig{folder, allocated}));
    EXPECT_EQ(block_on(host_handles(*node))->storage, host.storage) << "the same services";
  }
  EXPECT_EQ(setting(std::string(kHostingSetting)), "1") << "hosting stays as it was";

  // Another folder while shards are held there: refused, and nothing made.
  const auto other = dir.path() / "other";
  const auto moved = refusal("set_storage_location", {{"path", other.string()}, {"allocated_bytes", 1}});
  EXPECT_EQ(moved.code(), ErrorCode::Conflict);
  EXPECT_EQ(moved.text(), "The shards of the contracts you hold are kept in " + folder.string() +
                              ", so the storage folder stays there until they have ended. You can change how much "
                              "space it may fill: choose that folder again with another size.");
  EXPECT_FALSE(std::filesystem::exists(other));

  // Once it holds nothing, another folder takes its place.
  hold("released");
  const auto answer = choose(disk / "next", kFree);
  EXPECT_EQ(answer.at("path"), (disk / "next" / "vortan-storage").string());
  const auto now = *block_on(host_handles(*node));
  EXPECT_EQ(now.storage->storage_dir(), disk / "next" / "vortan-storage");
  EXPECT_EQ(config::Config::load(data_dir).provider, (config::ProviderConfig{disk / "next" / "vortan-storage", kFree}));
}

// Two choices at once take their turns: the folder installed at the end is the one saved.
TEST_F(HostCommands, TwoChoicesAtOnceInstallOneFolder) {
  const auto first_path = disk / "a";
  const auto second_path = disk / "b";
  const json first_req{{"path", first_path.string()}, {"allocated_bytes", 10}};
  const json second_req{{"path", second_path.string()}, {"allocated_bytes", 10}};
  auto first = test_support::on_node::command(*node, "set_storage_location", first_req);
  auto second = test_support::on_node::command(*node, "set_storage_location", second_req);
  runtime::Runtime rt{2};
  int refused = 0;
  rt.block_on([](runtime::Task<json> a, runtime::Task<json> b, int& refusals) -> runtime::Task<void> {
    auto count = [&refusals](runtime::Task<json> task) -> runtime::Task<void> {
      try {
        co_await std::move(task);
      } catch (const NodeError&) {
        ++refusals;
      }
    };
    auto left = runtime::spawn_job(co_await boost::asio::this_coro::executor, count(std::move(a)));
    co_await count(std::move(b));
    co_await left.join();
  }(std::move(first), std::move(second), refused));
  EXPECT_EQ(refused, 0) << "the first folder held nothing: the second took its place";
  const auto installed = block_on(host_handles(*node));
  ASSERT_TRUE(installed);
  const auto saved = config::Config::load(data_dir);
  ASSERT_TRUE(saved.provider);
  EXPECT_EQ(saved.provider->storage_dir, installed->storage->storage_dir()) << "the saved folder is the one in use";
}

TEST_F(HostCommands, RemovingTheStorageFolderCountsWhatIsAtRisk) {
  choose(disk, kFree);
  block_on(db::kv_set(node->pool, std::string(kHostingSetting), "1"));
  // Matched shards with collateral "100", "+20" and "x"; a matching and a released one count nothing.
  const auto host = *block_on(host_handles(*node));
  const std::vector<std::pair<const char*, const char*>> shards = {
      {"matched", "100"}, {"matched", "+20"}, {"matched", "x"}, {"matching", "50"}, {"released", "70"}};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    block_on(node->pool.run([&](db::Connection& c) {
      c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
                "price, duration, per_check, collateral, updated_at, step, checks) VALUES (?, 0, "
                "'0x1111111111111111111111111111111111111111', ?, 1, 32, ?, ?, 1, '1', 1, '1', ?, 1, 1, 1)",
                static_cast<std::int64_t>(i + 1), "0x" + std::string(64, 'a'),
                (host.storage->storage_dir() / std::to_string(i)).string(), shards[i].first, shards[i].second);
    }));
  }
  const auto removed = run("remove_storage_location");
  EXPECT_EQ(removed, (json{{"affected_contracts", 3}, {"collateral_at_risk", "120"}}));
  test_support::expect_view_keys(removed, "RemovedStorage");
  EXPECT_EQ(setting(std::string(kHostingSetting)), "0");
  const auto saved = config::Config::load(data_dir);
  EXPECT_EQ(saved.provider, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(disk / "vortan-storage")) << "the folder and its shards stay";

  // The running node has let the folder go: another one is taken without a restart.
  EXPECT_FALSE(block_on(host_handles(*node)).has_value());
  EXPECT_EQ(refusal("remove_storage_location", json::object()).text(), "Choose a storage folder first.");
  const auto other = run("set_storage_location", {{"path", disk.string()}, {"allocated_bytes", 1}});
  EXPECT_EQ(other["path"], (disk / "vortan-storage").string());
}

// The shards of a removed folder stay there, their rows with them (a contract still running is
// still proven and settled by them), but they take no room in the next folder chosen.
TEST_F(HostCommands, TheShardsOfARemovedFolderTakeNoRoomInTheNext) {
  const auto first = disk / "first";
  choose(first, kFree);
  const auto first_folder = block_on(host_handles(*node))->storage->storage_dir();
  block_on(node->pool.run([&](db::Connection& c) {
    c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
              "price, duration, per_check, collateral, updated_at, step, checks) VALUES (7, 0, "
              "'0x1111111111111111111111111111111111111111', ?, 1, 4096, ?, 'matched', 1, '1', 1, '1', '100', 1, 1, 1)",
              "0x" + std::string(64, 'a'), (first_folder / "7" / "0.shard").string());
  }));
  EXPECT_EQ(block_on(block_on(host_handles(*node))->storage->usage()).stored, 4096u);
  EXPECT_EQ(run("remove_storage_location"), (json{{"affected_contracts", 1}, {"collateral_at_risk", "100"}}));

  // A folder whose name begins as the first one's does is another folder too.
  for (const auto& next : {disk / "second", disk / "first-more"}) {
    SCOPED_TRACE(next.string());
    const auto answer = choose(next, kFree);
    EXPECT_EQ(answer.at("used_bytes"), 0);
    const auto usage = block_on(block_on(host_handles(*node))->storage->usage());
    EXPECT_EQ(usage.stored, 0u);
    EXPECT_EQ(usage.free, kFree);
    EXPECT_EQ(run("set_storage_location", {{"path", next.string()}, {"allocated_bytes", 1}}).at("allocated_bytes"), 1)
        << "another size, not held back by the shards left behind";
    run("remove_storage_location");
  }

  // The contract's row is kept, and the first folder chosen again holds its shard again.
  const auto row = block_on(node->pool.run([](db::Connection& c) { return features::storage::repo::find(c, 7, 0); }));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, features::storage::ShardState::Matched);
  choose(first, kFree);
  EXPECT_EQ(block_on(block_on(host_handles(*node))->storage->usage()).stored, 4096u);
}

TEST_F(HostCommands, ARemovedFolderLeavesAConfigurationThatStillLoads) {
  // A node whose configuration had the provider role: without the folder the role goes too.
  node->config.roles.provider = true;
  choose(disk, kFree);
  EXPECT_EQ(config::Config::load(data_dir).roles.provider, true);
  EXPECT_EQ(run("remove_storage_location"), (json{{"affected_contracts", 0}, {"collateral_at_risk", "0"}}));
  const auto saved = config::Config::load(data_dir);
  EXPECT_EQ(saved.provider, std::nullopt);
  EXPECT_FALSE(saved.roles.provider);
}

// A folder on another device than the test's own: a fresh one in shared memory, removed at the end.
class OtherDeviceFolder {
 public:
  OtherDeviceFolder() {
    std::string name = "/dev/shm/vortan-device-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~OtherDeviceFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::optional<std::uint64_t> device_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}

std::string another_disk(const std::string& folder) {
  return "The storage folder " + folder +
         " is on another disk than when it was chosen. No contract is at risk; no new shard is taken in. Put the "
         "folder back where it was, or reconnect its disk, and the node goes on by itself.";
}
// The same with the contract of order 7 slot 0 held.
std::string another_disk_holding(const std::string& folder) {
  return "The storage folder " + folder +
         " is on another disk than when it was chosen. No new shard is taken in. At risk: order 7 slot 0. Put the "
         "folder back where it was, or reconnect its disk, and the node goes on by itself.";
}

TEST_F(HostCommands, AFolderFoundOnAnotherDeviceThanItWasChosenOnIsAProblemAfterARestart) {
  // The chosen path is a link: to a folder on one device when it is chosen, to one on another
  // device while the node is stopped, as a disk mounted elsewhere or not at all would have it.
  OtherDeviceFolder other;
  if (other.path().empty() || device_of(other.path()) == device_of(disk)) GTEST_SKIP() << "no second device here";
  const auto link = disk / "link";
  std::filesystem::create_directory_symlink(other.path(), link);
  node->disks = std::make_shared<FixedDisks>(std::vector<platform::Disk>{
      {std::filesystem::canonical(disk).string(), "Test disk", 4 * kFree, kFree},
      {std::filesystem::canonical(other.path()).string(), "Memory", 4 * kFree, kFree}});
  const auto folder = choose(link, kFree)["path"].get<std::string>();
  EXPECT_EQ(folder_problems(), std::vector<std::string>{}) << "the folder as chosen";

  // Stopped, the link moved to a folder of the same name on the test's own device, started again.
  std::filesystem::create_directories(disk / "elsewhere" / "vortan-storage");
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(disk / "elsewhere", link);
  restart();
  EXPECT_EQ(folder_problems(), std::vector<std::string>{another_disk(folder)});

  // Chosen again where it now is, it is sound: the choice marks the folder anew.
  run("remove_storage_location");
  choose(link, kFree);
  EXPECT_EQ(folder_problems(), std::vector<std::string>{});
  restart();
  EXPECT_EQ(folder_problems(), std::vector<std::string>{}) << "and stays sound after a restart";
}

// A folder chosen by a node that recorded only its device: still on that device, it is the folder
// chosen and gets its marker; found on another one (a disk numbered anew when it came back), it is
// the folder chosen when it holds the data files of the contracts held, each of its size, and is
// held to the device as before when it holds none, or not all of them.
TEST_F(HostCommands, AFolderChosenBeforeMarkersIsMarkedWhileItIsOnItsDevice) {
  const auto folder = choose(disk, kFree)["path"].get<std::string>();
  const auto device = *device_of(folder);
  const auto shard = std::filesystem::path(folder) / "7" / "0.shard";
  std::filesystem::create_directories(shard.parent_path());
  block_on(node->pool.run([&](db::Connection& c) {
    c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at, "
              "price, duration, per_check, collateral, updated_at, step, checks) VALUES (7, 0, "
              "'0x1111111111111111111111111111111111111111', ?, 1, 32, ?, 'matched', 1, '1', 1, '1', '100', 1, 1, 1)",
              "0x" + std::string(64, 'a'), shard.string());
  }));
  struct Case {
    std::string name;
    std::uint64_t recorded;
    std::optional<std::size_t> shard_bytes;  // the held shard's data file; none: no file
    std::vector<std::string> problems;
  };
  const std::vector<Case> table{
      {"on its device", device, std::nullopt, {}},
      {"on another device without the shards held", device + 1, std::nullopt, {another_disk_holding(folder)}},
      {"on another device with a shard of another size", device + 1, 31, {another_disk_holding(folder)}},
      {"on another device holding the shards held", device + 1, 32, {}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(shard);
    if (row.shard_bytes) std::ofstream(shard) << std::string(*row.shard_bytes, 'x');
    std::filesystem::remove(std::filesystem::path(folder) / features::storage::folder::kMarkerName);
    block_on(node->pool.run([](db::Connection& c) {
      c.execute("DELETE FROM kv WHERE key = ?", std::string(kStorageMarkerSetting));
    }));
    block_on(db::kv_set(node->pool, std::string(kStorageDeviceSetting), std::to_string(row.recorded) + " " + folder));
    restart();
    EXPECT_EQ(folder_problems(), row.problems);
    const auto marker = std::filesystem::path(folder) / features::storage::folder::kMarkerName;
    EXPECT_EQ(std::filesystem::exists(marker), row.problems.empty());
    if (row.problems.empty()) {
      std::ifstream in(marker);
      std::string token;
      in >> token;
      EXPECT_EQ(setting(std::string(kStorageMarkerSetting)), token + " " + folder);
      restart();
      EXPECT_EQ(folder_problems(), std::vector<std::string>{}) << "held to its marker from now on";
    }
  }
}

// A file system in an image file on a loop device, mounted at a folder; unmounted and detached
// with the object, whatever the test did.
class LoopDisk {
 public:
  LoopDisk(std::filesystem::path image, std::filesystem::path mount_point)
      : image_(std::move(image)), mount_point_(std::move(mount_point)) {
    std::ofstream(image_).close();
    std::filesystem::resize_file(image_, 16 << 20);
    made_ = testing::run_program({"mkfs.ext4", "-q", "-F", image_.string()}).exit_code == 0;
    std::filesystem::create_directories(mount_point_);
  }
  ~LoopDisk() {
    unmount();
    for (const auto& device : attached_) testing::run_program({"losetup", "-d", device});
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool made() const { return made_; }
  // Attaches the image to the first free loop device (another one than those it is on already)
  // and returns the device's path, empty when it cannot.
  std::string attach() {
    const auto result = testing::run_program({"losetup", "--find", "--show", image_.string()});
    std::string device = result.output.substr(0, result.output.find('\n'));
    if (result.exit_code != 0 || device.empty()) return {};
    attached_.push_back(device);
    return device;
  }
  void detach(const std::string& device) {
    if (testing::run_program({"losetup", "-d", device}).exit_code == 0) std::erase(attached_, device);
  }
  bool mount(const std::string& device) {
    mounted_ = testing::run_program({"mount", device, mount_point_.string()}).exit_code == 0;
    return mounted_;
  }
  void unmount() {
    if (mounted_ && testing::run_program({"umount", mount_point_.string()}).exit_code == 0) mounted_ = false;
  }

 private:
  std::filesystem::path image_;
  std::filesystem::path mount_point_;
  bool made_ = false;
  bool mounted_ = false;
  std::vector<std::string> attached_;
};

// The disk comes back as another block device (Linux numbers them in the order they attach) and
// is mounted at the same place: it is the folder chosen. An empty folder of the same name left on
// the system disk while it is away is not.
TEST_F(HostCommands, TheChosenFolderOnADiskThatComesBackAsAnotherDeviceIsSound) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices and mounts need root";
  const auto mount_point = disk / "usb";
  LoopDisk usb(dir.path() / "usb.img", mount_point);
  if (!usb.made()) GTEST_SKIP() << "mkfs.ext4 cannot make a file system here";
  const std::string first = usb.attach();
  if (first.empty() || !usb.mount(first)) GTEST_SKIP() << "no loop device can be attached and mounted here";
  const auto folder = choose(mount_point, kFree)["path"].get<std::string>();
  const auto chosen_on = device_of(folder);
  ASSERT_NE(chosen_on, device_of(disk));
  EXPECT_EQ(folder_problems(), std::vector<std::string>{});

  // Unplugged and plugged again: the image is attached anew while the first device still holds
  // it, so that it cannot come back under the same number.
  usb.unmount();
  const std::string second = usb.attach();
  ASSERT_FALSE(second.empty());
  usb.detach(first);
  ASSERT_TRUE(usb.mount(second));
  ASSERT_NE(device_of(folder), chosen_on);
  restart();
  EXPECT_EQ(folder_problems(), std::vector<std::string>{}) << "the same folder on a renumbered device";

  // Away, with an empty folder of the same name on the system disk where it was mounted.
  usb.unmount();
  std::filesystem::create_directories(folder);
  restart();
  EXPECT_EQ(folder_problems(), std::vector<std::string>{another_disk(folder)});
}

TEST_F(HostCommands, CollateralArgumentsAndTheWallet) {
  for (const std::string id : {" 12", "12.0", "-12", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(refusal("withdraw_collateral", {{"order_id", id}, {"slot", 0}}).text(), "Invalid order_id.");
  }
  const auto locked = refusal("withdraw_collateral", {{"order_id", "+12"}, {"slot", 0}});
  EXPECT_EQ(locked.text(), "No wallet to sign the transaction: create, import or connect one first.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  const auto rows = block_on(node->pool.run([](db::Connection& c) {
    return c.query_all<std::tuple<std::int64_t>>("SELECT COUNT(*) FROM outbox");
  }));
  EXPECT_EQ(std::get<0>(rows.at(0)), 0) << "nothing was queued";
}

}  // namespace
}  // namespace vortan::app::host
