/*
 * Checks the framing that carries a byte stream over a data channel: a type byte and payload in
 * each data message, and a bare end marker to close the stream. The decode tests take single
 * messages. The inbound tests feed listed messages through pump_inbound into a pipe and read the
 * pipe afterwards; the outbound tests go the other way, from a pipe through pump_outbound into a
 * send callback. An inbound pipe may be finished only once the end marker has been seen, so that
 * its reader can tell a cut-off request from a whole one.
 */
#include "net/webrtc/framing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "net/pipe.hpp"
#include "support/streams.hpp"

namespace vortan::net::webrtc::framing {
namespace {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;

// payload leaves out the type byte: message_of(1, 16'383) is 16,384 bytes long, exactly 16 KiB.
Bytes message_of(std::uint8_t type, std::size_t payload, std::uint8_t fill = 'x') {
  Bytes bytes(payload + 1, fill);
  bytes[0] = type;
  return bytes;
}

// Turns the result or the error into one text so that a single table can hold both. Only NodeError
// is caught; another exception fails the test.
std::string decode_outcome(const Bytes& message) {
  try {
    const ChannelMessage decoded = decode_message(message);
    if (std::holds_alternative<EndMessage>(decoded)) return "end";
    return "data " + std::to_string(std::get<DataMessage>(decoded).payload.size());
  } catch (const NodeError& error) {
    return error.text();
  }
}

TEST(FramingDecode, AcceptsDataUpTo16KiBAndABareEndMarkerOnly) {
  struct Case {
    const char* name;
    Bytes message;
    std::string outcome;
  };
  // The size is checked before the rules of the type: an end marker of 16,385 bytes is reported as
  // too large, not as carrying data. A data message without payload is valid, while a message
  // without even a type byte is not.
  const std::vector<Case> cases = {
      {"largest data message", message_of(1, 16'383), "data 16383"},
      {"one byte too large", message_of(1, 16'384), "Invalid vortan/1 data channel message: larger than 16 KiB."},
      {"too large end marker", message_of(2, 16'384), "Invalid vortan/1 data channel message: larger than 16 KiB."},
      {"empty data message", {1}, "data 0"},
      {"small data message", {1, 'a', 'b'}, "data 2"},
      {"end marker", {2}, "end"},
      {"end marker with data", {2, 0}, "Invalid vortan/1 data channel message: the end marker carries data."},
      {"empty", {}, "Invalid vortan/1 data channel message: empty."},
      {"type 0", {0}, "Invalid vortan/1 data channel message: unknown type."},
      {"type 3", {3, 'a'}, "Invalid vortan/1 data channel message: unknown type."},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_outcome(c.message), c.outcome) << c.name;
  EXPECT_EQ(end_marker(), Bytes{2});
}

TEST(FramingDecode, TheDataPayloadViewsTheBytesAfterTheType) {
  const Bytes message = {1, 'h', 'i'};
  const auto payload = std::get<DataMessage>(decode_message(message)).payload;
  // Equal addresses show that the payload is a view and not a copy, so the message must outlive
  // it.
  EXPECT_EQ(payload.data(), message.data() + 1);
  EXPECT_EQ(std::string(payload.begin(), payload.end()), "hi");
}

class ListedMessages final : public MessageSource {
 public:
  explicit ListedMessages(std::vector<Bytes> messages) : messages_(messages.begin(), messages.end()) {}
  // An exhausted list gives std::nullopt, which stands for a channel that closed. Messages leave
  // from the front, so left() tells how many the pump did not take.
  Task<std::optional<Bytes>> next() override {
    if (messages_.empty()) co_return std::nullopt;
    Bytes message = std::move(messages_.front());
    messages_.pop_front();
    co_return message;
  }
  std::size_t left() const { return messages_.size(); }

 private:
  std::deque<Bytes> messages_;
};

struct InboundOutcome {
  std::string error;
  std::uint64_t count = 0;
  std::string received;
  bool finished = false;
  std::size_t left = 0;
};

InboundOutcome run_inbound(std::vector<Bytes> messages) {
  // The messages are a parameter and not a capture: a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object.
  auto run = [](std::vector<Bytes> listed) -> Task<InboundOutcome> {
    ListedMessages source(std::move(listed));
    // Nothing reads until the pump has returned, so the pipe must have room for the whole payload.
    Pipe pipe = make_pipe(1 << 20);
    InboundOutcome outcome;
    try {
      outcome.count = co_await pump_inbound(source, *pipe.writer);
    } catch (const NodeError& error) {
      outcome.error = error.text();
      // Dropping the writer without finishing lets read_to_end return with failed set; while the
      // writer is held, the reader could go on waiting for bytes.
      pipe.writer.reset();
    }
    outcome.left = source.left();
    bool failed = false;
    outcome.received = co_await testing::read_to_end(*pipe.reader, &failed);
    outcome.finished = !failed;
    co_return outcome;
  };
  return runtime::block_on(run(std::move(messages)));
}

TEST(FramingInbound, ConcatenatesPayloadsUntilTheEndMarker) {
  // Payloads of 2, 0 and 1 bytes give a count of 3. The {7} at the end would be refused if it were
  // decoded, so the pump has to stop at {2}.
  const InboundOutcome outcome = run_inbound({{1, 'a', 'b'}, {1}, {1, 'c'}, {2}, {1, 'z'}, {7}});
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.count, 3u);
  EXPECT_EQ(outcome.received, "abc");
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.left, 2u) << "the messages after the end marker stay unread";
}

TEST(FramingInbound, FailsWithoutFinishingThePipe) {
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    std::string error;
  };
  // In the last case a valid end marker follows the bad message and must not mend the exchange.
  const std::vector<Case> cases = {
      {"closed before the end", {{1, 'a'}, {1, 'b'}}, "The data channel closed before the end of the request."},
      {"closed at once", {}, "The data channel closed before the end of the request."},
      {"malformed message", {{1, 'a'}, {9}, {2}}, "Invalid vortan/1 data channel message: unknown type."},
  };
  for (const Case& c : cases) {
    const InboundOutcome outcome = run_inbound(c.messages);
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_FALSE(outcome.finished) << c.name;
  }
}

// Runs the outbound pump over a pipe fed with `pieces`: the first before the pump starts, each
// next one when the previous message has been sent, and the end after the last.
std::vector<std::size_t> run_outbound(std::vector<std::size_t> pieces, std::uint64_t* count) {
  auto run = [](std::vector<std::size_t> sizes, std::uint64_t* total) -> Task<std::vector<std::size_t>> {
    Pipe pipe = make_pipe(1 << 20);
    std::size_t next = 0;
    // Runs once before the pump and once after each message. The last piece and the finish fall in
    // the same call, and the extra ++next moves the index past the end so that later calls do
    // neither.
    auto feed = [&]() -> Task<void> {
      if (next < sizes.size()) {
        co_await pipe.writer->write_all(Bytes(sizes[next++], 'r'));
      }
      if (next == sizes.size()) {
        co_await pipe.writer->finish();
        ++next;
      }
    };
    co_await feed();
    std::vector<std::size_t> sent;
    const SendMessage send = [&](Bytes message) -> Task<void> {
      EXPECT_EQ(message.at(0), kDataType);
      EXPECT_LE(message.size(), kMaxMessageBytes);
      sent.push_back(message.size() - 1);
      // Feeding inside send fixes the timing: the next piece is in the pipe before the pump can
      // ask for more bytes.
      co_await feed();
    };
    *total = co_await pump_outbound(*pipe.reader, send);
    co_return sent;
  };
  return runtime::block_on(run(std::move(pieces), count));
}

TEST(FramingOutbound, CutsTheStreamIntoMessagesAsFullAsTheWaitingBytesAllow) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> messages;
    std::uint64_t count;
  };
  // In the last case 100 and 16,383 bytes go out alone, since nothing else is waiting. Of the
  // 20,000 bytes 16,383 go out, the single byte arrives meanwhile, and 3,617 + 1 = 3,618 are left
  // for the last message.
  const std::vector<Case> cases = {
      {"40,000 bytes at once", {40'000}, {16'383, 16'383, 7'234}, 40'000},
      {"nothing written", {}, {}, 0},
      {"pieces over time", {100, 16'383, 20'000, 1}, {100, 16'383, 16'383, 3'618}, 36'484},
  };
  for (const Case& c : cases) {
    std::uint64_t count = 0;
    EXPECT_EQ(run_outbound(c.pieces, &count), c.messages) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
  }
}

TEST(FramingOutbound, AFailedSendEndsThePump) {
  auto run = []() -> Task<std::string> {
    Pipe pipe = make_pipe(1 << 20);
    // 50,000 bytes need four messages, three of 16,383 and one of 851, so a pump that went on
    // after the failed second send would raise the counter above 2.
    co_await pipe.writer->write_all(Bytes(50'000, 'r'));
    co_await pipe.writer->finish();
    int sends = 0;
    const SendMessage send = [&](Bytes) -> Task<void> {
      if (++sends == 2) throw NodeError::network("WebRTC: the channel is closed.");
      co_return;
    };
    try {
      co_await pump_outbound(*pipe.reader, send);
    } catch (const NodeError& error) {
      co_return std::string(error.text()) + " after " + std::to_string(sends);
    }
    co_return "no failure";
  };
  EXPECT_EQ(runtime::block_on(run()), "WebRTC: the channel is closed. after 2");
}

}  // namespace
}  // namespace vortan::net::webrtc::framing
