#include "net/server.hpp"

#include <algorithm>
#include <memory>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"

namespace vortan::net {

using runtime::Task;

namespace {

constexpr logging::Logger kServerLog("vortan_node::net::server");

// A get's body goes out in pieces of this size, one write into the stream each: the stream's own
// chunk, where pieces of 8 KiB made 65,536 writes for a shard of 512 MiB.
constexpr std::size_t kCopyBufferBytes = 64 * 1024;

ErrorCode code_of(const NodeError& error) {
  switch (error.kind()) {
    case NodeError::Kind::InvalidInput: return ErrorCode::InvalidInput;
    case NodeError::Kind::Coded: return error.code().value_or(ErrorCode::Internal);
    case NodeError::Kind::NotFound: return ErrorCode::NotFound;
    case NodeError::Kind::Chain: return ErrorCode::Chain;
    case NodeError::Kind::Network: return ErrorCode::Network;
    case NodeError::Kind::Storage: return ErrorCode::Storage;
    case NodeError::Kind::Prover: return ErrorCode::Prover;
    case NodeError::Kind::Config: return ErrorCode::Config;
    case NodeError::Kind::Codec: return ErrorCode::Crypto;
    case NodeError::Kind::Db: return ErrorCode::Internal;
    case NodeError::Kind::Io: return ErrorCode::Storage;
  }
  return ErrorCode::Internal;
}

std::vector<std::string> proof_texts(const std::vector<core::Digest>& proof) {
  std::vector<std::string> texts;
  texts.reserve(proof.size());
  for (const auto& node : proof) texts.push_back(hex::encode_prefixed(node));
  return texts;
}

// The handler's answer to one request; a get's shard body rides along for the copy.
struct Answer {
  wire::Response response = wire::Response::success();
  bool sends_body = false;
  std::unique_ptr<ByteReader> body;
  std::uint64_t body_len = 0;
};

Task<Answer> run_operation(const wire::Request& request, ShardHandler& handler, ByteReader& body) {
  Answer answer;
  if (const auto* put = std::get_if<wire::Put>(&request)) {
    co_await handler.put(put->order, put->slot, put->len, body);
  } else if (const auto* get = std::get_if<wire::Get>(&request)) {
    ShardReply reply = co_await handler.get(get->order, get->slot, get->check_leaf, get->auth);
    answer.response.len = reply.len;
    answer.response.leaf = hex::encode_prefixed(reply.leaf);
    answer.response.proof = proof_texts(reply.proof);
    answer.sends_body = true;
    answer.body = std::move(reply.body);
    answer.body_len = reply.len;
  } else if (const auto* segment = std::get_if<wire::Segment>(&request)) {
    SegmentReply reply =
        co_await handler.segment(segment->order, segment->slot, segment->start, segment->count, segment->auth);
    answer.response.proof = proof_texts(reply.proof);
    answer.response.data = hex::encode_prefixed(reply.data);
  } else if (const auto* receipt = std::get_if<wire::Receipt>(&request)) {
    co_await handler.receipt(receipt->owner, receipt->period, receipt->step, receipt->points, receipt->signature);
  }
  co_return answer;
}

// A refusal of the handler becomes the response; anything that is no node error (a cancellation,
// a fault of the program) ends the exchange instead.
Task<Answer> answer_request(const wire::Request& request, ShardHandler& handler, ByteReader& body) {
  std::optional<NodeError> refusal;
  try {
    co_return co_await run_operation(request, handler, body);
  } catch (const NodeError& error) {
    refusal = error;
  } catch (...) {
    refusal = NodeError::from_current_exception();
    if (!refusal) throw;
  }
  Answer refused;
  refused.response = wire::Response::failure(error_code_name(*refusal));
  co_return refused;
}

// Sends exactly `len` bytes of the body, never reading past them. No body at all counts as an
// empty one.
Task<void> copy_body(ByteReader* body, std::uint64_t len, ByteWriter& writer) {
  // Not zero-filled: only what the body's reads filled is sent.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyBufferBytes);
  std::uint64_t left = len;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBufferBytes));
    const std::size_t got = body ? co_await body->read_some(std::span<std::uint8_t>(buffer.get(), want)) : 0;
    if (got == 0) throw NodeError::storage("The shard on disk is shorter than expected.");
    co_await writer.write_all(std::span<const std::uint8_t>(buffer.get(), got));
    left -= got;
  }
}

}  // namespace

std::shared_ptr<ShardHandler> ShardHandler::for_peer(const std::string&) { return nullptr; }

std::string error_code_name(const NodeError& error) { return std::string(vortan::error_code_name(code_of(error))); }

namespace {

Task<Answer> answer_of(const wire::Request& request, BufferedReader& incoming, ShardHandler& handler) {
  if (std::holds_alternative<wire::Ping>(request)) co_return Answer{};
  if (const auto* put = std::get_if<wire::Put>(&request); put != nullptr && put->len > kExchangePace.longest_length()) {
    // No shard is this long, and no deadline could be sized from it: refused before the handler,
    // and logged as the handler logs the puts it refuses.
    const std::string code(vortan::error_code_name(ErrorCode::InvalidInput));
    kServerLog.info(kPutRefusedEvent, {{"order", put->order}, {"slot", put->slot}, {"code", code}});
    Answer refused;
    refused.response = wire::Response::failure(code);
    co_return refused;
  }
  co_return co_await answer_request(request, handler, incoming);
}

Task<void> send_answer(Answer& answer, ByteWriter& writer) {
  co_await wire::write_json_line(writer, answer.response);
  if (answer.sends_body) co_await copy_body(answer.body.get(), answer.body_len, writer);
  co_await writer.finish();
}

}  // namespace

Task<void> serve_request(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer,
                         std::shared_ptr<ShardHandler> handler, std::shared_ptr<const runtime::Clock> time) {
  static const runtime::SystemClock system_clock;
  const runtime::Clock& clock = time ? *time : system_clock;
  BufferedReader incoming(std::move(reader));
  auto header = co_await runtime::race(wire::read_json_line<wire::Request>(incoming), clock.sleep(kRequestHeadTime));
  if (header.index() != 0) throw NodeError::network("The request header did not come in time.");
  const wire::Request request = std::move(std::get<0>(header));
  // The operation (with a put's body) and then the answer (with a get's shard) each end by a
  // deadline sized from the bytes they carry.
  const auto* put = std::get_if<wire::Put>(&request);
  auto operation =
      co_await runtime::race(answer_of(request, incoming, *handler), clock.sleep(kExchangePace.deadline_for(put ? put->len : 0)));
  if (operation.index() != 0) throw NodeError::network("The exchange took too long.");
  Answer answer = std::move(std::get<0>(operation));
  auto sent = co_await runtime::race(send_answer(answer, *writer),
                                     clock.sleep(kExchangePace.deadline_for(answer.sends_body ? answer.body_len : 0)));
  if (sent.index() != 0) throw NodeError::network("The exchange took too long.");
}

}  // namespace vortan::net
