/*
 * Exercises the in-memory byte pipe whose two ends, a reader and a writer, are owned separately.
 * Each test passes a fresh pipe by value into a coroutine, drives both ends there and has block_on
 * carry the result out. Most fold what happened into one string, so a single comparison checks
 * both the bytes and how the stream ended. The cases cover back-pressure, the loss of either end
 * and a cancelled read.
 */
#include "net/pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "support/streams.hpp"

namespace vortan::net {
namespace {

using runtime::Task;
namespace asio = boost::asio;

TEST(Pipe, AWriterLargerThanTheBufferWaitsForItsReader) {
  auto run = [](Pipe pipe) -> Task<std::string> {
    std::string text(100'000, 'p');
    // Every seventh byte gets a varying letter: 'a' at 0, 'h' at 7, 'c' at 28. The pattern repeats
    // only every 182 bytes, so 1000-byte pieces arriving out of order would not compare equal.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    auto writer = [](std::unique_ptr<ByteWriter> out, std::string bytes) -> Task<void> {
      co_await testing::send_text(*out, std::move(bytes), true);
    };
    const auto executor = co_await asio::this_coro::executor;
    // The writer must run beside the reader: awaited here, it would wait for room that nobody
    // makes. It owns its end and a copy of the text, which is compared later.
    asio::co_spawn(executor, writer(std::move(pipe.writer), text), asio::detached);
    const std::string received = co_await testing::read_to_end(*pipe.reader);
    co_return received == text ? "same" : "different";
  };
  EXPECT_EQ(runtime::block_on(run(make_pipe(1000))), "same");
}

TEST(Pipe, AWriterGoneWithoutFinishingResetsThePipeAfterItsBytes) {
  auto run = [](Pipe pipe) -> Task<std::string> {
    co_await testing::send_text(*pipe.writer, "partial", false);
    // Destroying the writer comes before the read, which otherwise would wait for more bytes or an
    // end.
    pipe.writer.reset();
    bool failed = false;
    std::string received = co_await testing::read_to_end(*pipe.reader, &failed);
    co_return received + (failed ? " then failed" : " then ended");
  };
  EXPECT_EQ(runtime::block_on(run(make_pipe())), "partial then failed");
}

TEST(Pipe, WritingToAPipeWhoseReaderIsGoneFails) {
  auto run = [](Pipe pipe) -> Task<void> {
    pipe.reader.reset();
    co_await testing::send_text(*pipe.writer, "lost", true);
  };
  try {
    runtime::block_on(run(make_pipe()));
    ADD_FAILURE();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
  }
}

// A read woken by its bytes but cancelled before it resumed, as when a race it ran in was decided
// by a timer meanwhile, leaves the bytes to the next read instead of taking them with it.
TEST(Pipe, AReadCancelledAfterItsBytesCameLeavesThemForTheNextRead) {
  auto run = [](Pipe pipe) -> Task<std::string> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> first(16);
    std::string outcome = "pending";
    asio::cancellation_signal cancel;
    auto read = [](ByteReader& in, std::vector<std::uint8_t>& into) -> Task<std::size_t> {
      co_return co_await in.read_some(into);
    };
    // The handler writes to a local by reference, so the coroutine must not return before it has
    // run; the loop below waits for that.
    asio::co_spawn(executor, read(*pipe.reader, first),
                   asio::bind_cancellation_slot(cancel.slot(), [&outcome](std::exception_ptr error, std::size_t got) {
                     outcome = error ? "cancelled" : "took " + std::to_string(got);
                   }));
    co_await asio::post(executor, asio::use_awaitable);  // the read is parked
    co_await testing::send_text(*pipe.writer, "kept", true);  // its wake is on its way
    cancel.emit(asio::cancellation_type::terminal);           // and the race is lost meanwhile
    while (outcome == "pending") co_await asio::post(executor, asio::use_awaitable);
    co_return outcome + ", then " + co_await testing::read_to_end(*pipe.reader);
  };
  // Had the read taken the four bytes, this would be "took 4, then "; had they been lost,
  // "cancelled, then ".
  EXPECT_EQ(runtime::block_on(run(make_pipe())), "cancelled, then kept");
}

}  // namespace
}  // namespace vortan::net
