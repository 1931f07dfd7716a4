#include "net/wire.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "net/pipe.hpp"
#include "support/streams.hpp"

namespace vortan::net::wire {
namespace {

using runtime::block_on;
using runtime::Task;

// The bytes the writer puts on a stream for the message.
template <class Message>
std::string written(const Message& message) {
  auto exchange = [](Pipe pipe, Message copy) -> Task<std::string> {
    co_await write_json_line(*pipe.writer, copy);
    co_await pipe.writer->finish();
    co_return co_await testing::read_to_end(*pipe.reader);
  };
  return block_on(exchange(make_pipe(), message));
}

// Sends the bytes and reads one line from them as the message; `rest` receives what follows it.
template <class Message>
Message read_line_of(std::string bytes, std::string* rest = nullptr) {
  auto exchange = [](Pipe pipe, std::string text, std::string* after) -> Task<Message> {
    co_await testing::send_text(*pipe.writer, std::move(text), true);
    BufferedReader reader(std::move(pipe.reader));
    Message message = co_await read_json_line<Message>(reader);
    std::string remaining = co_await testing::read_to_end(reader);
    if (after) *after = std::move(remaining);
    co_return message;
  };
  return block_on(exchange(make_pipe(1 << 20), std::move(bytes), rest));
}

template <class Message>
std::string failure_of(std::string bytes) {
  try {
    read_line_of<Message>(std::move(bytes));
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    return error.text();
  }
  ADD_FAILURE() << "the line was read";
  return {};
}

TEST(WireWriter, WritesCompactLinesWithTheKeysInTheirOrder) {
  const ReadAuth permit{.owner = "0xab", .expiry = 1700000000, .sig = "0x01"};
  const std::pair<Request, std::string> requests[] = {
      {Put{.order = 7, .slot = 2, .len = 1048576}, R"({"op":"put","order":7,"slot":2,"len":1048576})"},
      {Ping{}, R"({"op":"ping"})"},
      {Get{.order = 1, .slot = 0, .check_leaf = 9, .auth = std::nullopt},
       R"({"op":"get","order":1,"slot":0,"check_leaf":9})"},
      {Get{.order = 1, .slot = 3, .check_leaf = 0, .auth = permit},
       R"({"op":"get","order":1,"slot":3,"check_leaf":0,"auth":{"owner":"0xab","expiry":1700000000,"sig":"0x01"}})"},
      {Segment{.order = 18446744073709551615u, .slot = 4294967295u, .start = 5, .count = 128, .auth = std::nullopt},
       R"({"op":"segment","order":18446744073709551615,"slot":4294967295,"start":5,"count":128})"},
      {Receipt{.owner = "0xab", .period = 3, .step = 2, .points = 40, .signature = "0xff"},
       R"({"op":"receipt","owner":"0xab","period":3,"step":2,"points":40,"signature":"0xff"})"},
  };
  for (const auto& [request, line] : requests) EXPECT_EQ(written(request), line + "\n");

  EXPECT_EQ(written(Response::success()), "{\"ok\":true}\n");
  EXPECT_EQ(written(Response::failure("NOT_FOUND")), "{\"ok\":false,\"err\":\"NOT_FOUND\"}\n");
  Response full = Response::success();
  full.data = "0x";
  full.proof = std::vector<std::string>{"0x00"};
  full.leaf = "0x11";
  full.len = 4;
  EXPECT_EQ(written(full), R"({"ok":true,"len":4,"leaf":"0x11","proof":["0x00"],"data":"0x"})"
                           "\n");
}

TEST(WireWriter, EscapesTextsAndRefusesOnesThatAreNotUtf8) {
  const Receipt receipt{.owner = "a\nb\"é", .period = 0, .step = 0, .points = 0, .signature = ""};
  EXPECT_EQ(to_json_text(Request(receipt)),
            "{\"op\":\"receipt\",\"owner\":\"a\\nb\\\"é\",\"period\":0,\"step\":0,\"points\":0,\"signature\":\"\"}");
  const Receipt broken{.owner = "\xff", .period = 0, .step = 0, .points = 0, .signature = ""};
  try {
    written(Request(broken));
    ADD_FAILURE();
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
  }
}

TEST(WireReader, ReadsWhatTheWriterWrites) {
  const Request requests[] = {
      Put{.order = 7, .slot = 2, .len = 1048576},
      Get{.order = 1, .slot = 3, .check_leaf = 8, .auth = ReadAuth{.owner = "0xab", .expiry = 5, .sig = "0x01"}},
      Segment{.order = 2, .slot = 1, .start = 0, .count = 1, .auth = std::nullopt},
      Receipt{.owner = "0xab", .period = 3, .step = 2, .points = 40, .signature = "0xff"},
      Ping{},
  };
  for (const auto& request : requests) EXPECT_EQ(read_line_of<Request>(written(request)), request);
}

TEST(WireReader, TakesKeysInAnyOrderIgnoresUnknownOnesAndNullPermits) {
  EXPECT_EQ(read_line_of<Request>(R"({"len":3,"slot":1,"extra":[1,{"x":null}],"order":9,"op":"put"})"
                                  "\n"),
            Request(Put{.order = 9, .slot = 1, .len = 3}));
  EXPECT_EQ(read_line_of<Request>(" {\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":2,\"auth\":null} \r\n"),
            Request(Get{.order = 1, .slot = 0, .check_leaf = 2, .auth = std::nullopt}));
  EXPECT_EQ(read_line_of<Response>("{\"data\":null,\"ok\":false}\n"), Response{});
  const auto response = read_line_of<Response>(R"({"ok":true,"len":2,"leaf":"0x1","proof":[],"unknown":1})"
                                               "\n");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.len, 2u);
  EXPECT_EQ(response.proof, std::vector<std::string>{});
  EXPECT_EQ(response.data, std::nullopt);
}

TEST(WireReader, InvalidHeadersAreRefusedWithTheReadersMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"\n", "Invalid request header: syntax error while parsing value - unexpected end of input"},
      {"{\"op\":\"get\",\"order\":1,\"slot\":0}\n", "Invalid request header: missing field `check_leaf`"},
      {"{\"op\":\"fetch\"}\n", "Invalid request header: unknown variant `fetch`"},
      {"{\"order\":1}\n", "Invalid request header: missing field `op`"},
      {"{\"op\":\"put\",\"order\":1,\"slot\":4294967296,\"len\":1}\n", "Invalid request header: invalid value"},
      {"{\"op\":\"put\",\"order\":-1,\"slot\":0,\"len\":1}\n", "Invalid request header: invalid value"},
      {"{\"op\":\"put\",\"order\":1.5,\"slot\":0,\"len\":1}\n", "Invalid request header: invalid type"},
      {"{\"op\":\"put\",\"order\":\"1\",\"slot\":0,\"len\":1}\n", "Invalid request header: invalid type"},
      {"{\"op\":\"put\",\"order\":1,\"order\":1,\"slot\":0,\"len\":1}\n", "Invalid request header: duplicate field `order`"},
      {"{\"op\":\"ping\",\"op\":\"ping\"}\n", "Invalid request header: duplicate field `op`"},
      {"[\"ping\"]\n", "Invalid request header: invalid type"},
      {"{\"op\":\"ping\"} x\n", "Invalid request header: trailing characters"},
      {"not json\n", "Invalid request header: syntax error"},
  };
  for (const auto& [line, start] : cases) {
    const std::string text = failure_of<Request>(line);
    EXPECT_TRUE(text.starts_with(start)) << line << " gave " << text;
    EXPECT_TRUE(text.ends_with(".")) << text;
  }
  EXPECT_TRUE(failure_of<Response>("{\"err\":\"X\"}\n").starts_with("Invalid request header: missing field `ok`"));
}

TEST(WireReader, AHeaderHasAtMost65536BytesBeforeItsLineFeed) {
  const std::string start = R"({"op":"ping","pad":")";
  const std::string longest = start + std::string(kMaxLineBytes - 1 - start.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), 65'536u);
  EXPECT_EQ(read_line_of<Request>(longest + "\n"), Request(Ping{}));

  const std::string missing = "The request header is missing or too long.";
  EXPECT_EQ(failure_of<Request>(longest + " \n"), missing);
  EXPECT_EQ(failure_of<Request>(std::string(kMaxLineBytes, ' ')), missing);
  EXPECT_EQ(failure_of<Request>(""), missing);
  EXPECT_EQ(failure_of<Request>(R"({"op":"ping"})"), missing);
  EXPECT_EQ(failure_of<Response>(R"({"ok":true)"), missing);
}

TEST(WireReader, LeavesTheBytesAfterTheLineInTheStream) {
  const std::string body(20'000, 'b');
  std::string rest;
  EXPECT_EQ(read_line_of<Request>("{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":20000}\n" + body, &rest),
            Request(Put{.order = 1, .slot = 0, .len = 20000}));
  EXPECT_EQ(rest, body);
  EXPECT_EQ(read_line_of<Response>("{\"ok\":true}\n\n{\"ok\":false}\n", &rest), Response::success());
  EXPECT_EQ(rest, "\n{\"ok\":false}\n");
}

}  // namespace
}  // namespace vortan::net::wire
