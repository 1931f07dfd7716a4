// The one-shot channel: one value across, and each end learns when the other is gone.
#include <gtest/gtest.h>

#include <string>

#include "base/runtime/oneshot.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::runtime {
namespace {

TEST(OneShot, CarriesOneValueToAWaitingReceiver) {
  Runtime runtime(2);
  auto [sender, receiver] = oneshot<std::string>();
  // The coroutine reaches the receiver through this lambda's capture, so the lambda must stay
  // alive until the future below is ready.
  auto waiting = [&receiver]() -> Task<std::optional<std::string>> { co_return co_await receiver.recv(); };
  auto received = asio::co_spawn(runtime.executor(), waiting(), asio::use_future);
  EXPECT_TRUE(sender.send("first"));
  // Refused whether or not the receiver has already taken the first value.
  EXPECT_FALSE(sender.send("second"));
  EXPECT_EQ(received.get(), "first");
  EXPECT_EQ(receiver.try_recv(), std::nullopt);
}

TEST(OneShot, EachEndLearnsThatTheOtherIsGone) {
  {
    // Moving the sender into the inner block destroys it at that block's end, so the receive finds
    // its peer gone instead of waiting.
    auto [sender, receiver] = oneshot<int>();
    { auto dropped = std::move(sender); }
    EXPECT_EQ(block_on(receiver.recv()), std::nullopt);
  }
  {
    auto [sender, receiver] = oneshot<int>();
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send(1));
  }
  {
    auto [sender, receiver] = oneshot<int>();
    // An empty channel gives nothing but stays open: the send after it still succeeds.
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    EXPECT_TRUE(sender.send(7));
    EXPECT_EQ(receiver.try_recv(), 7);
  }
}

}  // namespace
}  // namespace vortan::runtime
