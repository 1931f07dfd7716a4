// The upload-progress forwarder over the order service's kind of broadcast: each update becomes
// one `node://upload-progress` event, a forwarder that fell behind goes on with the updates still
// held, and it ends when its token fires or the broadcast closes.
#include "api/events/upload_progress.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "base/runtime/runtime.hpp"
#include "support/recording_sink.hpp"

namespace vortan::api::events {
namespace {

using features::orders::UploadProgress;
using nlohmann::json;

// The id is the only field that differs between these updates, so a test can tell from it which
// ones arrived; both optional fields at the end stay empty.
UploadProgress update(int id) { return UploadProgress{std::to_string(id), "preparing", 40, std::nullopt, std::nullopt}; }

TEST(UploadProgressForwarder, SendsEachUpdateAndEndsWhenTheBroadcastCloses) {
  const auto sink = std::make_shared<test_support::RecordingSink>();
  // Held in an optional so that the test can destroy the sender by reset() while the receiver
  // lives on; destroying it is what closes the broadcast.
  std::optional<runtime::BroadcastSender<UploadProgress>> sender(std::in_place, 256);
  auto receiver = sender->subscribe();
  sender->send(update(1));
  sender->send(UploadProgress{"2", std::nullopt, 100, "77", "The order could not be placed."});
  // This has to come before block_on: the token passed below never fires, so with a live sender
  // the forwarder would go on waiting and the test would hang. The two updates already sent are
  // still delivered after the close.
  sender.reset();
  runtime::block_on(forward_upload_progress(std::move(receiver), sink, runtime::CancelToken()));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].first, "node://upload-progress");
  // Optional fields that are unset must be present as null, not left out, because the comparison
  // covers the whole object. The percent stays a number while the upload id is text.
  EXPECT_EQ(events[0].second,
            (json{{"error", nullptr}, {"order_id", nullptr}, {"percent", 40}, {"status", "preparing"}, {"upload_id", "1"}}));
  EXPECT_EQ(events[1].second, (json{{"error", "The order could not be placed."},
                                    {"order_id", "77"},
                                    {"percent", 100},
                                    {"status", nullptr},
                                    {"upload_id", "2"}}));
}

TEST(UploadProgressForwarder, SkipsWhatWasOverwrittenAndGoesOnWithTheRest) {
  const auto sink = std::make_shared<test_support::RecordingSink>();
  std::optional<runtime::BroadcastSender<UploadProgress>> sender(std::in_place, 256);
  auto receiver = sender->subscribe();
  // Nothing reads during the loop, so 300 updates go into 256 places and the oldest 300 - 256 = 44
  // are overwritten. Ids 0 to 43 are lost and 44 to 299 remain, which are the 256 events expected
  // below.
  for (int id = 0; id < 300; ++id) sender->send(update(id));
  sender.reset();
  runtime::block_on(forward_upload_progress(std::move(receiver), sink, runtime::CancelToken()));
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 256U);
  EXPECT_EQ(events.front().second.at("upload_id"), "44");
  EXPECT_EQ(events.back().second.at("upload_id"), "299");
}

TEST(UploadProgressForwarder, EndsWhenItsTokenFires) {
  const auto sink = std::make_shared<test_support::RecordingSink>();
  runtime::BroadcastSender<UploadProgress> sender(256);
  runtime::CancelToken token;
  // The token is cancelled before the forwarder starts, and the sender stays alive to the end of
  // the test, so only the token can end the wait.
  token.cancel();
  runtime::block_on(forward_upload_progress(sender.subscribe(), sink, token));
  EXPECT_TRUE(sink->events().empty());
}

}  // namespace
}  // namespace vortan::api::events
