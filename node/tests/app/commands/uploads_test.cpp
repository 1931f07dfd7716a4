// The upload-queue, files-list, order-cancellation and direct-placement commands through the
// node's own command table, over a real database and staging folder: what their argument records
// refuse and with which words, the upload and order ids as the interface writes them, the queue
// commands' answers and progress events, and the wait of a cancelled running upload (stopped,
// failed first, or never stopping) on a clock moved by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/service.hpp"
#include "support/peer_exchanges.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
namespace repo = features::orders::repo;

// Each test seeds rows with queue(), sends a command through answer() or refusal(), then checks
// the row, the staging folder, the progress events and change_counter. Members are built in
// declaration order, so the runtime and the folder must stay above the file, the clock and the
// node that need them.
class UploadCommands : public ::testing::Test {
 protected:
  // Releases the fixture's node while the sink, and in CancelWait the job, still exist. Both are
  // declared after the node, so plain member destruction would end them first.
  void TearDown() override { node.reset(); }

  // The command through the table and its wrapper, as both callers run it.
  Outcome call(const std::string& name, const json& req) {
    // This blocks the test thread until the command ends, and nothing moves the manual clock
    // meanwhile. A command that sleeps on that clock has to be spawned instead, as start_cancel()
    // does.
    return rt.block_on(handle(node, sink, name, req));
  }
  // Null is a real answer for some commands, so a refusal is recorded as a test failure as well as
  // returned as null. A check that expects null therefore cannot hide it.
  json answer(const std::string& name, const json& req) {
    auto outcome = call(name, req);
    if (const auto* error = std::get_if<api::error::ApiError>(&outcome)) {
      ADD_FAILURE() << name << ": " << error->code << " " << error->message;
      return nullptr;
    }
    return std::get<json>(std::move(outcome));
  }
  // The reverse of answer(): an unexpected success is recorded as a failure and gives an empty
  // error, so the caller's own checks still run.
  api::error::ApiError refusal(const std::string& name, const json& req) {
    auto outcome = call(name, req);
    if (const auto* error = std::get_if<api::error::ApiError>(&outcome)) return *error;
    ADD_FAILURE() << name << " succeeded: " << std::get<json>(outcome).dump();
    return {};
  }

  // Writes the row straight through the repo, past the command table: change_counter stays as it
  // is and no staging folder is made. The 3000 matches the length of notes.txt.
  std::int64_t queue(const std::string& status) {
    return rt.block_on(repo::insert_pending_upload(
        node->pool, repo::NewPendingUpload{file.string(), "notes.txt", false, 3000, 1, "1000000", 20, status},
        1'700'000'000));
  }
  std::optional<repo::PendingUpload> row(std::int64_t id) {
    return rt.block_on(repo::get_pending_upload(node->pool, id));
  }
  // A receive with nothing queued would wait, so a marker event with the id -999 is sent first and
  // reading stops when it comes back. Whatever was sent earlier arrives before it. Call this only
  // after the command has ended, and never seed an upload with that id.
  std::vector<features::orders::UploadProgress> drain(runtime::BroadcastReceiver<features::orders::UploadProgress>& events) {
    node->orders->emit_upload_progress(-999, std::nullopt, 0, std::nullopt, std::nullopt);
    std::vector<features::orders::UploadProgress> seen;
    for (;;) {
      auto received = rt.block_on(events.recv());
      // Anything other than an event also ends the loop, so the caller gets a short list to check
      // instead of a hang.
      if (received.index() != 0) break;
      auto event = std::get<0>(std::move(received));
      if (event.upload_id == "-999") break;
      seen.push_back(std::move(event));
    }
    return seen;
  }

  runtime::Runtime rt{2};
  testing::TempDir dir;
  // The stream is a temporary, closed at the end of its statement, so all 3000 bytes are on disk
  // before the path is handed out. It reads dir, which must be declared above it.
  std::filesystem::path file = [this] {
    std::ofstream(dir / "notes.txt", std::ios::binary) << std::string(3000, 'n');
    return dir / "notes.txt";
  }();
  // The node shares this clock, which lets a test play through long waits without spending the
  // real time. It starts at the same second that queue() writes into its rows.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  // The node's data goes into a subfolder, which keeps notes.txt outside it.
  std::shared_ptr<NodeState> node = test_support::open_view_node(dir / "data", test_support::unreachable_chain(), clock);
  std::shared_ptr<test_support::RecordingSink> sink = std::make_shared<test_support::RecordingSink>(false);
};

// The cases share one node because a refused request leaves nothing behind, which the counter
// check at the end confirms. Messages are compared whole, so a change of wording in the argument
// records fails here.
TEST_F(UploadCommands, RecordsRefuseWhatDoesNotFitBeforeAnythingRuns) {
  // An existing path that is not a file: it satisfies the records, yet even a complete
  // place_order_file request gets no further than "File not found."
  const std::string folder = dir.path().string();
  // A valid price, so that a row using it is refused for another field. In the row with k at -1,
  // only k is wrong.
  const json manual = {{"kind", "manual"}, {"price", "1"}};
  struct Case {
    std::string command;
    json req;
    std::string message;
  };
  // An array is read as the record's fields in order, so [] is refused for length 0 and [folder,
  // 1] for 2 fields out of 4. Field names are case-sensitive: Order_id leaves order_id missing.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds, so it is refused
  // although it is all digits.
  const std::vector<Case> cases = {
      {"cancel_upload", nullptr, "Invalid request: invalid type: null, expected struct UploadIdReq."},
      {"retry_upload", {{"upload_id", 7}}, "Invalid request: invalid type: integer `7`, expected a string."},
      {"remove_upload", json::array(), "Invalid request: invalid length 0, expected struct UploadIdReq with 1 element."},
      {"cancel_order", nullptr, "Invalid request: invalid type: null, expected struct OrderIdReq."},
      {"cancel_order", {{"order_id", 7}}, "Invalid request: invalid type: integer `7`, expected a string."},
      {"cancel_order", {{"Order_id", "7"}}, "Invalid request: missing field `order_id`."},
      {"inspect_upload", {{"path", 5}}, "Invalid request: invalid type: integer `5`, expected a string."},
      {"list_files", {{"query", 5}}, "Invalid request: invalid type: integer `5`, expected a string."},
      {"start_upload", {{"path", folder}, {"k", 1}, {"price", json::object()}, {"duration", 1}},
       "Invalid request: invalid type: map, expected a string."},
      {"start_upload", {{"path", folder}, {"price", "1"}, {"duration", 1}}, "Invalid request: missing field `k`."},
      {"start_upload", {{"path", 5}, {"k", 1}, {"price", "1"}, {"duration", 1}},
       "Invalid request: invalid type: integer `5`, expected path string."},
      {"start_upload", json::array({folder, 1}),
       "Invalid request: invalid length 2, expected struct StartUploadDto with 4 elements."},
      {"place_order_file", {{"path", 5}, {"duration", 1}, {"price", manual}},
       "Invalid request: invalid type: integer `5`, expected path string."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", {{"mode", "manual"}, {"price", "1"}}}},
       "Invalid request: missing field `kind`."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", {{"kind", "limit"}}}},
       "Invalid request: unknown variant `limit`, expected `manual` or `market`."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", {{"kind", 3}}}},
       "Invalid request: invalid type: integer `3`, expected variant identifier."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", "market"}},
       "Invalid request: invalid type: string \"market\", expected internally tagged enum PriceChoice."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", {{"kind", "market"}}}},
       "Invalid request: missing field `slippage_bps`."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", {{"kind", "manual"}}}},
       "Invalid request: missing field `price`."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", manual}, {"k", -1}},
       "Invalid request: invalid value: integer `-1`, expected u32."},
      // Past the records: the ids' own reading, and the direct placement's first check (k absent
      // or null is no k), which a folder fails.
      {"cancel_upload", {{"upload_id", "12a"}}, "Invalid upload_id."},
      {"retry_upload", {{"upload_id", ""}}, "Invalid upload_id."},
      {"cancel_order", {{"order_id", "-42"}}, "Invalid order_id."},
      {"cancel_order", {{"order_id", "4x2"}}, "Invalid order_id."},
      {"cancel_order", {{"order_id", ""}}, "Invalid order_id."},
      {"cancel_order", {{"order_id", "18446744073709551616"}}, "Invalid order_id."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", manual}}, "File not found."},
      {"place_order_file", {{"path", folder}, {"duration", 1}, {"price", manual}, {"k", nullptr}}, "File not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.req.dump());
    const auto error = refusal(c.command, c.req);
    EXPECT_EQ(error.code, "INVALID_INPUT");
    EXPECT_EQ(error.message, c.message);
  }
  EXPECT_EQ(node->change_counter.load(), 0U) << "no failure counts as a change";
}

TEST_F(UploadCommands, UploadIdsAreReadAsTheInterfaceWritesThem) {
  // Subscribed before the first cancel, since a broadcast receiver gets only what is sent after it
  // joined.
  auto events = node->orders->subscribe_progress();
  // For id 7 the two texts are " 7 " and "+7"; both must reach the same row as "7".
  for (const std::string form : {" {} ", "+{}"}) {
    const auto id = queue("waiting");
    // queue() makes no folder, so one is created here for the cancel to remove.
    std::filesystem::create_directories(node->orders->staging_dir(id));
    std::string text = form;
    text.replace(text.find("{}"), 2, std::to_string(id));
    EXPECT_EQ(answer("cancel_upload", {{"upload_id", text}}), nullptr) << text;
    EXPECT_FALSE(row(id));
    EXPECT_FALSE(std::filesystem::exists(node->orders->staging_dir(id)));
    const auto seen = drain(events);
    ASSERT_EQ(seen.size(), 1U);
    // The event carries the plain id, not the text that was sent, and its optional fields are
    // empty because the upload is gone.
    EXPECT_EQ(seen[0], (features::orders::UploadProgress{std::to_string(id), std::nullopt, 0, std::nullopt,
                                                         std::nullopt}));
  }
  // A minus sign is readable in an upload id, so -5 passes the reading and fails at the lookup
  // with NOT_FOUND. An order id with a minus is refused as invalid input instead.
  const auto gone = refusal("cancel_upload", {{"upload_id", "-5"}});
  EXPECT_EQ(gone.code, "NOT_FOUND");
  EXPECT_EQ(gone.message, "This upload is no longer in the list.");
  // One change for each of the two cancels; the refused one adds nothing.
  EXPECT_EQ(node->change_counter.load(), 2U);
}

TEST_F(UploadCommands, RetryAnswersTheEntryAndRemoveNullEvenWithoutAStagingFolder) {
  const auto failed = queue("failed");
  // queue() cannot store an error text, so it is added here; otherwise the null error after the
  // retry would prove nothing.
  rt.block_on(repo::set_upload_status(node->pool, failed, "failed", "The disk is full.", 1'700'000'100));
  auto events = node->orders->subscribe_progress();
  const json entry = answer("retry_upload", {{"upload_id", std::to_string(failed)}});
  test_support::expect_view_keys(entry, "PendingUpload");
  EXPECT_EQ(entry.at("status"), "waiting");
  EXPECT_EQ(entry.at("error"), nullptr);
  EXPECT_EQ(entry.at("upload_id"), std::to_string(failed));
  EXPECT_EQ(entry.at("total_slots"), 3);
  EXPECT_EQ(drain(events).at(0).status, "waiting");

  const auto interrupted = queue("interrupted");
  ASSERT_FALSE(std::filesystem::exists(node->orders->staging_dir(interrupted)));
  EXPECT_EQ(answer("remove_upload", {{"upload_id", std::to_string(interrupted)}}), nullptr);
  EXPECT_FALSE(row(interrupted));
  // The retry above put this row back to waiting, which is why removing it is now refused. The
  // order of the two halves matters.
  const auto waiting = refusal("remove_upload", {{"upload_id", std::to_string(failed)}});
  EXPECT_EQ(waiting.message, "Only a failed or interrupted upload can be removed; cancel it instead.");
  EXPECT_EQ(waiting.code, "INVALID_INPUT");
}

TEST_F(UploadCommands, TheFilesListReadsAQueryOnlyWhenGiven) {
  const auto notes = queue("waiting");
  // Both rows hold the same path, ending in notes.txt, and differ in their names. The query NOTES
  // must then find one row: it ignores case and does not match on the path.
  rt.block_on(repo::insert_pending_upload(
      node->pool, repo::NewPendingUpload{file.string(), "Photos.tar", true, 10, 1, "1", 1, "failed"}, 1'700'000'001));
  for (const json& req : {json(nullptr), json::object(), json{{"query", nullptr}}}) {
    const json list = answer("list_files", req);
    test_support::expect_command_keys(list, "list_files");
    EXPECT_EQ(list.size(), 2U) << req.dump();
  }
  const json narrowed = answer("list_files", {{"query", "NOTES"}});
  ASSERT_EQ(narrowed.size(), 1U);
  EXPECT_EQ(narrowed[0].at("upload_id"), std::to_string(notes));
  EXPECT_EQ(node->change_counter.load(), 0U) << "read-only";
}

// A cancel of an upload that a job drives signals the job and reads the row every 100 ms.
class CancelWait : public UploadCommands {
 protected:
  // Starts cancel_upload on a 'preparing' upload with a job, and lets it take its first read.
  runtime::JoinHandle<Outcome> start_cancel() {
    id = queue("preparing");
    // The job has to be registered before the command starts, or the command would have no job to
    // signal.
    rt.block_on(node->orders->register_job(id, job));
    // Spawned, because the command pauses on the manual clock and only this thread moves it;
    // blocking here would never end.
    auto cancel = runtime::spawn_job(rt.executor(), handle(node, sink, "cancel_upload", {{"upload_id", std::to_string(id)}}));
    // One sleeper means the command has signalled the job, read the row and entered its first
    // pause. A row changed from now on is seen by its next read.
    EXPECT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_TRUE(job.is_cancelled()) << "the job is signalled before the wait";
    return cancel;
  }
  // Each jump ends the command's current pause at once. When there is nothing to jump to, the
  // command is running on another thread, so this one waits a real millisecond and looks again.
  Outcome finish(runtime::JoinHandle<Outcome>& cancel) {
    while (!cancel.is_finished()) {
      if (!clock->jump_to_earliest()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rt.block_on(cancel.join());
  }

  features::orders::UploadJob job;
  std::int64_t id = 0;
};

TEST_F(CancelWait, EndsAsTheUploadDoes) {
  // No upload really runs here: upload_ends writes to the row what a stopping or failing upload
  // would leave there.
  struct Case {
    std::string name;
    std::function<void(std::int64_t)> upload_ends;
    std::optional<std::string> refusal;  // none: null
  };
  const std::vector<Case> cases = {
      {"stopped and taken out",
       [&](std::int64_t upload) { rt.block_on(repo::delete_pending_upload(node->pool, upload)); }, std::nullopt},
      {"failed first with its own error",
       [&](std::int64_t upload) {
         rt.block_on(repo::set_upload_status(node->pool, upload, "failed", "The disk is full.", 0));
       },
       "The disk is full."},
      {"failed first without an error",
       [&](std::int64_t upload) { rt.block_on(repo::set_upload_status(node->pool, upload, "failed", std::nullopt, 0)); },
       "The upload could not be cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last round's job is already cancelled, so reusing it would let the signal check in
    // start_cancel() pass without a new signal.
    job = features::orders::UploadJob();
    auto cancel = start_cancel();
    c.upload_ends(id);
    auto outcome = finish(cancel);
    if (!c.refusal) {
      EXPECT_EQ(std::get<json>(outcome), nullptr);
    } else {
      const auto& error = std::get<api::error::ApiError>(outcome);
      EXPECT_EQ(error.code, "INVALID_INPUT");
      EXPECT_EQ(error.message, *c.refusal);
    }
  }
}

TEST_F(CancelWait, GivesUpAfterThreeHundredReadsAndLeavesTheSignal) {
  // Read before the command starts, so the difference covers the whole wait: 300 pauses of 100 ms
  // make exactly 30 seconds, as the clock moves only by those jumps.
  const auto started = clock->now_precise();
  auto cancel = start_cancel();
  auto outcome = finish(cancel);
  const auto& error = std::get<api::error::ApiError>(outcome);
  EXPECT_EQ(error.message, "The upload did not stop in time; try again.");
  EXPECT_EQ(clock->now_precise() - started, std::chrono::seconds(30)) << "300 reads, each followed by its pause";
  // Giving up neither withdraws the signal nor touches the row, and it does not count as a change.
  EXPECT_TRUE(job.is_cancelled());
  EXPECT_EQ(row(id)->status, "preparing");
  EXPECT_EQ(node->change_counter.load(), 0U);
}

}  // namespace
}  // namespace vortan::app::commands
