#include "net/pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    auto writer = [](std::unique_ptr<ByteWriter> out, std::string bytes) -> Task<void> {
      co_await testing::send_text(*out, std::move(bytes), true);
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, writer(std::move(pipe.writer), text), asio::detached);
    const std::string received = co_await testing::read_to_end(*pipe.reader);
    co_return received == text ? "same" : "different";
  };
  EXPECT_EQ(runtime::block_on(run(make_pipe(1000))), "same");
}

TEST(Pipe, AWriterGoneWithoutFinishingResetsThePipeAfterItsBytes) {
  auto run = [](Pipe pipe) -> Task<std::string> {
    co_await testing::send_text(*pipe.writer, "partial", false);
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

}  // namespace
}  // namespace vortan::net
