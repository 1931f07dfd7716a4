/*
 * Runs single request exchanges against serve_request over in-memory pipes, with no network and no
 * real storage. Each test scripts a ScriptedHandler, hands raw client bytes to serve(), and
 * compares the exact bytes answered, the calls the handler recorded and the error serve_request
 * threw. The server's outcomes stay apart: a refusal is an ordinary answer line with no error
 * thrown, while a bad header or a shard that runs short surfaces as a thrown NodeError. The
 * handler's fields must be set before serve(), which blocks until the whole exchange is over.
 */
#include "net/server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/runtime/runtime.hpp"
#include "net/pipe.hpp"
#include "support/streams.hpp"

namespace vortan::net {
namespace {

using runtime::block_on;
using runtime::Task;

// Every byte is the same, so a digest's hex form is one pair repeated: 0xab becomes "ab" 32 times,
// which the tests build by loop.
core::Digest digest_of(std::uint8_t byte) {
  core::Digest digest{};
  digest.fill(byte);
  return digest;
}

// The hosting side as a script: each operation records its call and answers with what the test set.
class ScriptedHandler final : public ShardHandler {
 public:
  // Each operation appends here before it looks at `refusal`, so a refused call still shows that
  // the handler was reached.
  std::vector<std::string> calls;
  std::optional<NodeError> refusal;  // thrown by every operation when set
  std::string put_body;              // what put read
  // When false, put succeeds without touching the body or allocating a buffer of the declared
  // length.
  bool put_reads = true;
  std::string shard = "shard-bytes";
  // Kept apart from `shard` so that a test can promise more or fewer bytes than the body holds;
  // the defaults agree, "shard-bytes" being 11 bytes long.
  std::uint64_t shard_len = 11;
  std::vector<std::uint8_t> segment_data;

  Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) override {
    calls.push_back("put " + std::to_string(order) + " " + std::to_string(slot) + " " + std::to_string(len));
    if (refusal) throw *refusal;
    if (!put_reads) co_return;
    std::vector<std::uint8_t> buffer(len);
    std::size_t filled = 0;
    while (filled < len) {
      // A read may bring only part of what is left, so the span starts at the first unfilled byte
      // and the loop goes on until `len` bytes are in. Zero means the body ended early.
      const std::size_t got = co_await body.read_some(std::span<std::uint8_t>(buffer).subspan(filled));
      if (got == 0) throw NodeError::invalid_input("The shard is shorter than declared.");
      filled += got;
    }
    put_body.assign(buffer.begin(), buffer.end());
  }

  Task<ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                       const std::optional<wire::ReadAuth>& auth) override {
    calls.push_back("get " + std::to_string(order) + " " + std::to_string(slot) + " " + std::to_string(check_leaf) +
                    (auth ? " " + auth->owner : ""));
    if (refusal) throw *refusal;
    ShardReply reply;
    reply.len = shard_len;
    reply.leaf = digest_of(0xab);
    reply.proof = {digest_of(0x01), digest_of(0x02)};
    reply.body = std::make_unique<testing::TextReader>(shard, 3);
    co_return reply;
  }

  Task<SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start, std::uint32_t count,
                             const std::optional<wire::ReadAuth>&) override {
    calls.push_back("segment " + std::to_string(order) + " " + std::to_string(slot) + " " + std::to_string(start) +
                    " " + std::to_string(count));
    if (refusal) throw *refusal;
    co_return SegmentReply{.data = segment_data, .proof = {digest_of(0xcd)}};
  }

  Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                     const std::string& signature) override {
    calls.push_back("receipt " + owner + " " + std::to_string(period) + " " + std::to_string(step) + " " +
                    std::to_string(points) + " " + signature);
    if (refusal) throw *refusal;
    // This co_return makes the body a coroutine; nothing else in it would produce the Task.
    co_return;
  }
};

struct Exchange {
  std::string answer;           // every byte the server sent
  // Tells a direction that broke off from one that ended properly; `answer` keeps whatever arrived
  // before either.
  bool answer_failed = false;   // the server's direction failed instead of ending
  std::optional<NodeError> error;  // what serve_request threw
};

// Sends the client's bytes (finishing its direction unless told not to), serves the exchange and
// collects the answer.
Exchange serve(std::string client_bytes, std::shared_ptr<ShardHandler> handler, bool finish = true) {
  // The lambda captures nothing and takes its values as parameters, because a coroutine's frame
  // keeps its parameters but not the closure's captures.
  auto run = [](std::string bytes, std::shared_ptr<ShardHandler> shard_handler, bool end) -> Task<Exchange> {
    // The request is written whole before the server runs, and the answer is read only after it
    // returns, so each pipe must hold its side of the exchange: 1 MiB against requests of some 30
    // kB at most.
    Pipe request = make_pipe(1 << 20);
    Pipe response = make_pipe(1 << 20);
    co_await testing::send_text(*request.writer, std::move(bytes), end);
    Exchange out;
    try {
      // The server is given its reader and writer for good; this function keeps only the client's
      // end of the answer.
      co_await serve_request(std::move(request.reader), std::move(response.writer), std::move(shard_handler));
    } catch (const NodeError& error) {
      // The error is kept rather than passed on, so that the bytes sent before the failure can
      // still be read below. Exceptions of other types leave through block_on and fail the test.
      out.error = error;
    }
    out.answer = co_await testing::read_to_end(*response.reader, &out.answer_failed);
    co_return out;
  };
  return block_on(run(std::move(client_bytes), std::move(handler), finish));
}

TEST(RequestServer, PingIsAnsweredWithoutTheHandler) {
  auto handler = std::make_shared<ScriptedHandler>();
  // Were the ping passed to the handler, this refusal would replace the ok answer.
  handler->refusal = NodeError::coded("no", ErrorCode::NotReady);
  const auto result = serve("{\"op\":\"ping\"}\n", handler);
  EXPECT_EQ(result.answer, "{\"ok\":true}\n");
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(handler->calls.empty());
}

TEST(RequestServer, APutBodyThatArrivesWithItsHeaderReachesTheHandlerWhole) {
  std::string body;
  // The repeating alphabet makes lost or reordered pieces show in the comparison, which a body of
  // one letter would hide.
  for (int i = 0; i < 30'000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  auto handler = std::make_shared<ScriptedHandler>();
  // "beyond" lies past the declared 30000 bytes: it must neither reach put_body nor spoil the
  // answer.
  const auto result = serve("{\"op\":\"put\",\"order\":7,\"slot\":2,\"len\":30000}\n" + body + "beyond", handler);
  EXPECT_EQ(result.answer, "{\"ok\":true}\n");
  EXPECT_EQ(handler->calls, std::vector<std::string>{"put 7 2 30000"});
  EXPECT_EQ(handler->put_body, body);
}

TEST(RequestServer, APutRefusedBeforeItsBodyIsAnsweredWhileTheClientIsStillSending) {
  auto handler = std::make_shared<ScriptedHandler>();
  handler->refusal = NodeError::invalid_input("The shard is too large.");
  // The client's direction never ends: the answer cannot wait for the body.
  const auto result = serve("{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":999999}\npartial", handler, false);
  EXPECT_EQ(result.answer, "{\"ok\":false,\"err\":\"INVALID_INPUT\"}\n");
  EXPECT_FALSE(result.error);
}

// A peer names any length it likes: one whose deadline could not be sized is refused as the
// handler would refuse a wrong length, before the handler is called or a time limit is set.
TEST(RequestServer, APutOfAnImpossibleLengthIsRefusedBeforeTheHandler) {
  // A terabyte is a shard a provider might take; 6·10^14 bytes is where a deadline in nanoseconds
  // would overflow.
  const std::uint64_t terabyte = std::uint64_t{1} << 40;
  struct Case {
    std::uint64_t len;
    std::string answer;
  };
  // The first length is 2^40 = 1,099,511,627,776 and is accepted; the last is the largest a 64-bit
  // field can hold, where adding even 1 would wrap to 0.
  const std::vector<Case> table{
      {terabyte, "{\"ok\":true}\n"},
      {std::uint64_t{600'000'000'000'000}, "{\"ok\":false,\"err\":\"INVALID_INPUT\"}\n"},
      {std::numeric_limits<std::uint64_t>::max(), "{\"ok\":false,\"err\":\"INVALID_INPUT\"}\n"},
  };
  for (const auto& row : table) {
    auto handler = std::make_shared<ScriptedHandler>();
    // A put that reads would allocate a terabyte and then wait for bytes that never come, since
    // only "body" is sent and the client's direction stays open.
    handler->put_reads = false;
    const auto result =
        serve("{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":" + std::to_string(row.len) + "}\nbody", handler, false);
    EXPECT_EQ(result.answer, row.answer) << row.len;
    EXPECT_FALSE(result.error) << row.len;
    EXPECT_EQ(handler->calls.size(), row.len == terabyte ? 1U : 0U) << row.len;
  }
}

TEST(RequestServer, AGetSendsItsLineAndExactlyLenBytes) {
  auto handler = std::make_shared<ScriptedHandler>();
  handler->shard = "0123456789-and-more-than-promised";
  // The body has 33 bytes but 10 are promised, so the answer must stop after "0123456789".
  handler->shard_len = 10;
  const auto result = serve(R"({"op":"get","order":3,"slot":1,"check_leaf":4,"auth":{"owner":"0xo","expiry":1,"sig":"0xs"}})"
                               "\n",
                               handler);
  std::string ab, one, two;
  // A digest is 32 bytes, hence 64 hex digits after each "0x".
  for (int i = 0; i < 32; ++i) ab += "ab", one += "01", two += "02";
  EXPECT_EQ(result.answer, R"({"ok":true,"len":10,"leaf":"0x)" + ab + R"(","proof":["0x)" + one + R"(","0x)" + two +
                               "\"]}\n0123456789");
  EXPECT_EQ(handler->calls, std::vector<std::string>{"get 3 1 4 0xo"});
  EXPECT_FALSE(result.error);
}

TEST(RequestServer, AShardShorterThanItsLenIsCutShortAndReported) {
  auto handler = std::make_shared<ScriptedHandler>();
  handler->shard = "short";
  handler->shard_len = 8;
  // The line promising 8 bytes is sent before the shard is found to hold only 5, so the failure
  // can no longer become an "err" answer: the client sees a short body and the caller of
  // serve_request gets the error.
  const auto result = serve("{\"op\":\"get\",\"order\":3,\"slot\":1,\"check_leaf\":0}\n", handler);
  EXPECT_TRUE(result.answer.starts_with("{\"ok\":true,\"len\":8,"));
  EXPECT_TRUE(result.answer.ends_with("]}\nshort"));
  // ASSERT rather than EXPECT, because the lines below dereference the optional.
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->kind(), NodeError::Kind::Storage);
  EXPECT_EQ(result.error->text(), "The shard on disk is shorter than expected.");
}

TEST(RequestServer, SegmentsAndReceiptsAreAnsweredWithTheirFields) {
  auto handler = std::make_shared<ScriptedHandler>();
  std::string cd;
  for (int i = 0; i < 32; ++i) cd += "cd";
  // segment_data is still empty here, so the data field is a bare "0x", while the proof is sent
  // all the same.
  auto result = serve("{\"op\":\"segment\",\"order\":3,\"slot\":1,\"start\":2,\"count\":0}\n", handler);
  EXPECT_EQ(result.answer, "{\"ok\":true,\"proof\":[\"0x" + cd + "\"],\"data\":\"0x\"}\n");
  // The leading zero byte must keep both its digits: 00, ff, 10 give "0x00ff10".
  handler->segment_data = {0x00, 0xff, 0x10};
  result = serve("{\"op\":\"segment\",\"order\":3,\"slot\":1,\"start\":2,\"count\":1}\n", handler);
  EXPECT_EQ(result.answer, "{\"ok\":true,\"proof\":[\"0x" + cd + "\"],\"data\":\"0x00ff10\"}\n");
  result = serve(R"({"op":"receipt","owner":"0xo","period":5,"step":2,"points":9,"signature":"0xs"})"
                    "\n",
                    handler);
  EXPECT_EQ(result.answer, "{\"ok\":true}\n");
  // One handler serves all three exchanges, so its last call is the receipt.
  EXPECT_EQ(handler->calls.back(), "receipt 0xo 5 2 9 0xs");
}

TEST(RequestServer, ARefusalIsAnsweredWithItsCodeNameAndNothingElse) {
  // The message text ("x") must not appear in any answer. Different errors may share a name: a
  // full disk reported as an I/O error is STORAGE, as storage() is.
  const std::pair<NodeError, const char*> cases[] = {
      {NodeError::invalid_input("x"), "INVALID_INPUT"},
      {NodeError::coded("x", ErrorCode::NotReady), "NOT_READY"},
      {NodeError::coded("x", ErrorCode::RootMismatch), "ROOT_MISMATCH"},
      {NodeError::not_found("x"), "NOT_FOUND"},
      {NodeError::chain("x"), "CHAIN"},
      {NodeError::network("x"), "NETWORK"},
      {NodeError::storage("x"), "STORAGE"},
      {NodeError::prover("x"), "PROVER"},
      {NodeError::config("x"), "CONFIG"},
      {NodeError(codec::Error::decrypt_failed()), "CRYPTO"},
      {NodeError(DbError(5, "database is locked")), "INTERNAL"},
      {NodeError::io(std::make_error_code(std::errc::no_space_on_device)), "STORAGE"},
  };
  // One request for each operation that reaches the handler; ping is left out because it never
  // does. With 12 errors this makes 48 exchanges.
  const char* requests[] = {
      "{\"op\":\"put\",\"order\":1,\"slot\":0,\"len\":1}\nx",
      "{\"op\":\"get\",\"order\":1,\"slot\":0,\"check_leaf\":0}\n",
      "{\"op\":\"segment\",\"order\":1,\"slot\":0,\"start\":0,\"count\":1}\n",
      "{\"op\":\"receipt\",\"owner\":\"o\",\"period\":0,\"step\":1,\"points\":1,\"signature\":\"s\"}\n",
  };
  for (const auto& [error, name] : cases) {
    EXPECT_EQ(error_code_name(error), name);
    for (const char* request : requests) {
      auto handler = std::make_shared<ScriptedHandler>();
      handler->refusal = error;
      const auto result = serve(request, handler);
      EXPECT_EQ(result.answer, std::string("{\"ok\":false,\"err\":\"") + name + "\"}\n") << request;
      EXPECT_FALSE(result.error);
    }
  }
}

TEST(RequestServer, ABadHeaderGetsNoAnswerAtAll) {
  // In order: no JSON, an unknown operation, a get lacking check_leaf, a valid ping without its
  // newline, and nothing at all. The ping shows that a header counts only once its line is
  // complete.
  for (const char* request : {"not json\n", "{\"op\":\"fetch\"}\n", "{\"op\":\"get\",\"order\":1,\"slot\":0}\n",
                              "{\"op\":\"ping\"}", ""}) {
    auto handler = std::make_shared<ScriptedHandler>();
    const auto result = serve(request, handler);
    EXPECT_EQ(result.answer, "") << request;
    // The direction fails instead of ending, so the client can tell this from an answer that is
    // merely empty.
    EXPECT_TRUE(result.answer_failed) << request;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->kind(), NodeError::Kind::Network);
    EXPECT_TRUE(result.error->text().starts_with("Invalid request header: ") ||
                result.error->text() == "The request header is missing or too long.")
        << result.error->text();
    EXPECT_TRUE(handler->calls.empty());
  }
}

}  // namespace
}  // namespace vortan::net
