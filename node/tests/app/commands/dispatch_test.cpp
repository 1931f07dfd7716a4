// The command wrapper over a real database file with an unreachable chain: exact name matching,
// the file picker's refusal, and the change counter (one per success outside the read-only set,
// none for a read-only command or a failure, one each for commands that succeed at once).
#include "app/commands/dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/service.hpp"
#include "support/fixed_disks.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

// Calls handle() directly, with no control port in between, and watches the node's change counter.
// The chain cannot be reached, so the commands used for success here are ones that need nothing
// from it.
class Dispatch : public ::testing::Test {
 protected:
  // The body runs after all members are initialised, so the folder and clock declared below are
  // ready. The services come after the node because they are built from its pool and clock. The
  // disk list is fixed, which makes list_disks independent of the machine.
  Dispatch() {
    node = test_support::open_test_node(dir.path(), test_support::unreachable_chain(), clock);
    node->chain_sync = std::make_shared<features::chain_sync::ChainSyncService>(node->pool, node->clock, 0);
    node->disks = std::make_shared<test_support::FixedDisks>(std::vector<platform::Disk>{{"/", "root", 1 << 30, 0}});
  }

  Outcome call(std::string name, json req = nullptr) {
    return rt.block_on(handle(node, sink, std::move(name), std::move(req)));
  }
  // When the command succeeds against expectation, this records the failure with the reply and
  // returns an empty error. The caller's comparisons then fail as well, where std::get would have
  // thrown.
  api::error::ApiError failure(std::string name, json req = nullptr) {
    auto outcome = call(std::move(name), std::move(req));
    if (!std::holds_alternative<api::error::ApiError>(outcome)) {
      ADD_FAILURE() << "succeeded with " << std::get<json>(outcome).dump();
      return {};
    }
    return std::get<api::error::ApiError>(outcome);
  }
  std::uint64_t counter() const { return node->change_counter.load(); }

  // Declared first and so destroyed last, after the node and the sink that its tasks use.
  runtime::Runtime rt{2};
  testing::TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<NodeState> node;
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>();
};

TEST_F(Dispatch, NamesMatchExactly) {
  // Wrong case, spaces at either end, a trailing newline, a missing or added underscore and the
  // empty name: none is trimmed or folded into a known command.
  for (const std::string name : {"GET_STATUS", "get_status ", " get_status", "getstatus", "Get_Status", "",
                                 "list_disks\n", "set_storage_location_"}) {
    const auto error = failure(name);
    EXPECT_EQ(error.code, "NOT_FOUND") << '"' << name << '"';
    // The name is echoed exactly as sent, so the empty name gives "Unknown command: .".
    EXPECT_EQ(error.message, "Unknown command: " + name + ".");
  }
  EXPECT_EQ(counter(), 0U);
}

TEST_F(Dispatch, TheFilePickerIsTheDesktopsOwn) {
  // The refusal is the same for null, an empty object, an array and a plausible request, so it
  // does not depend on the request's shape.
  for (const json& req : {json(nullptr), json::object(), json::array({1, 2}), json{{"kind", "file"}}}) {
    const auto error = failure("pick_upload_source", req);
    EXPECT_EQ(error.code, "NOT_ONBOARDED");
    EXPECT_EQ(error.message, "The file picker is only available in the desktop app.");
  }
  EXPECT_EQ(counter(), 0U);
}

TEST_F(Dispatch, TheChangeCounterCountsSuccessesOutsideTheReadOnlySet) {
  // Switching hosting off checks nothing, so it succeeds on any node.
  ASSERT_TRUE(std::holds_alternative<json>(call("set_hosting_enabled", {{"enabled", false}})));
  EXPECT_EQ(counter(), 1U);
  ASSERT_TRUE(std::holds_alternative<json>(call("list_disks")));
  EXPECT_EQ(counter(), 1U) << "read-only";
  // Sent without a request. Neither this command nor the next is read-only, so it is their failure
  // that keeps the counter at 1.
  EXPECT_EQ(failure("create_wallet").code, "INVALID_INPUT");
  EXPECT_EQ(failure("set_hosting_enabled", {{"enabled", true}}).code, "NOT_ONBOARDED");
  EXPECT_EQ(counter(), 1U) << "failures count nothing";

  // Two at once: one each. The two run on different threads, so each writes only its own outcome,
  // read once both have ended.
  bool first_succeeded = false;
  bool second_succeeded = false;
  auto both = [&]() -> runtime::Task<void> {
    auto first = handle(node, sink, "set_hosting_enabled", {{"enabled", false}});
    auto second = handle(node, sink, "set_hosting_enabled", {{"enabled", false}});
    auto left = runtime::spawn_job(co_await boost::asio::this_coro::executor, [&]() -> runtime::Task<void> {
      const Outcome outcome = co_await std::move(first);
      first_succeeded = std::holds_alternative<json>(outcome);
    }());
    const Outcome outcome = co_await std::move(second);
    second_succeeded = std::holds_alternative<json>(outcome);
    // Keeps both() from finishing before the first command has ended, so the flags and the counter
    // are read afterwards.
    co_await left.join();
  };
  rt.block_on(both());
  EXPECT_TRUE(first_succeeded);
  EXPECT_TRUE(second_succeeded);
  // One from the first switch-off and one from each of the two run together.
  EXPECT_EQ(counter(), 3U);
}

// Each name is looked up as written: "get_status" is in the set, but its upper-case form and the
// one with a trailing space are not.
TEST_F(Dispatch, TheReadOnlySetIsExact) {
  for (const auto name : {"get_status", "estimate_send", "list_disks", "preview_offer", "list_retrieval_challenges"})
    EXPECT_TRUE(is_read_only(name)) << name;
  for (const auto name : {"send_token", "GET_STATUS", "get_status ", "", "set_storage_location", "download_file"})
    EXPECT_FALSE(is_read_only(name)) << name;
}

}  // namespace
}  // namespace vortan::app::commands
