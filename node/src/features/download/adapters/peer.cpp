/*
 * A fetch runs in two stages with separate time limits: ask() dials and sends the request in a
 * race with the `reach` timer, then read_get_answer() reads the reply from the receive half of the
 * same stream. One BufferedReader serves both the response line and the body, because the body
 * follows the line directly on the stream. Body bytes land in the sink's own buffer, while leaf
 * and proof wait in the parsed response until the body is in. A failure on the way leaves as an
 * exception, by which time the sink may already have taken part of the body.
 */
#include "features/download/adapters/peer.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "net/endpoint_addr.hpp"
#include "net/paced_read.hpp"
#include "net/pace.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"

namespace vortan::features::download {
namespace {

NodeError fetch_stalled() { return NodeError::network("The provider stopped sending the shard."); }

runtime::Task<void> stall_wait(const runtime::Clock& clock, std::chrono::milliseconds stall) { return clock.sleep(stall); }

// At most `len` bytes, fewer when the stream ends first, into the sink's buffer, which is handed
// over each time it is full and once more at the end: a provider costs what the buffer holds,
// whatever it declares or sends. A provider that keeps below the pace's floor, or past its
// deadline, is given up, so the download asks the next holder.
runtime::Task<std::uint64_t> read_body(net::BufferedReader& reader, std::uint64_t len, ShardSink& sink,
                                       const runtime::Clock& clock, std::chrono::milliseconds stall,
                                       net::PaceLimits limits) {
  std::span<std::uint8_t> buffer = sink.buffer();
  // `handed` counts bytes the sink has taken and `filled` those still waiting in its buffer. Their
  // sum is what has arrived, and it never passes `len`.
  std::uint64_t handed = 0;
  std::size_t filled = 0;
  net::TransferPace pace(clock, len, limits);
  while (handed + filled < len) {
    // Room is bounded by both the free buffer and the bytes still owed: with a buffer of 4 and
    // `len` 10 the rooms are 4, 4 and 2. The minimum is taken in 64 bits and is at most the
    // buffer's size, so the cast loses nothing. The sink must offer a buffer that is not empty, or
    // the loop gains nothing.
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, len - handed - filled));
    const net::PacedFill fill = co_await net::fill_paced(reader, buffer.subspan(filled, room), pace, stall);
    // A cut throws before the latest bytes are counted, so what sits in the buffer is never handed
    // over. Pieces taken in earlier rounds stay with the sink.
    switch (fill.cut) {
      case net::PaceCut::None: break;
      case net::PaceCut::PastDeadline: throw NodeError::network("The provider took too long to send the shard.");
      case net::PaceCut::Stalled:
      case net::PaceCut::TooSlow: throw NodeError::network("The provider is sending the shard too slowly.");
      case net::PaceCut::Idle: throw fetch_stalled();
    }
    filled += fill.filled;
    if (filled == buffer.size()) {
      co_await sink.take(filled);
      handed += filled;
      filled = 0;
      // The sink may offer another buffer after each take, so the old span must not be written
      // again.
      buffer = sink.buffer();
    }
    if (fill.filled < room) break;  // the stream ended
  }
  // The remainder that did not fill the buffer, such as the last 2 bytes of 10 with a buffer of 4.
  // When `len` is a multiple of the buffer or zero, nothing is left and the sink gets no empty
  // take.
  if (filled > 0) {
    co_await sink.take(filled);
    handed += filled;
  }
  co_return handed;
}

// The provider's connection and stream, with the request sent and the send half ended: each of
// them may wait on the provider (its handshake, the stream credit it grants, the window it opens).
runtime::Task<net::quic::StreamTriple> ask(std::shared_ptr<net::quic::PeerNet> net, net::EndpointAddr address,
                                           net::wire::Request request) {
  auto triple = co_await net::quic::open_bulk_stream(std::move(net), std::move(address));
  co_await net::wire::write_json_line(*triple.send, request);
  // Ending the send half tells the provider that the request is complete; the receive half stays
  // open for the answer.
  co_await triple.send->finish();
  co_return triple;
}

class PeerShardFetcher final : public ShardFetcher {
 public:
  PeerShardFetcher(std::shared_ptr<net::quic::PeerNet> net, FetchOptions options)
      : net_(std::move(net)), options_(std::move(options)) {
    // fetch_shard dereferences the clock without a check, so a missing one is filled in here.
    if (!options_.clock) options_.clock = std::make_shared<const runtime::SystemClock>();
  }

  runtime::Task<FetchedShard> fetch_shard(const std::string& endpoint, std::uint64_t order, std::uint32_t slot,
                                          std::uint64_t check_leaf, std::uint64_t max_len,
                                          std::optional<net::wire::ReadAuth> auth, ShardSink& body) const override {
    auto address = net::parse_endpoint_addr(endpoint);
    net::wire::Request request = net::wire::Get{order, slot, check_leaf, std::move(auth)};
    auto asking = ask(net_, std::move(address), std::move(request));
    auto reach = options_.clock->sleep(options_.reach);
    auto asked = co_await runtime::race(std::move(asking), std::move(reach));
    // Index 0 is the finished request, the other one the timer. Reading starts only after this
    // check, so time spent on the answer does not count against `reach`.
    if (asked.index() != 0) throw NodeError::network("The provider did not take the request in time.");
    auto triple = std::move(std::get<0>(asked));
    // Only the receive half moves into the reader. The connection stays in `triple`, which lives
    // in this frame until the answer has been read.
    net::BufferedReader reader(std::move(triple.receive));
    FetchedShard shard =
        co_await read_get_answer(reader, max_len, body, *options_.clock, options_.stall, options_.pace);
    triple.connection.close(0, "done");
    co_return shard;
  }

  // With the default options this is 45 s plus the deadline of a body of `max_len` bytes.
  runtime::Duration longest(std::uint64_t max_len) const override { return options_.bound_for(max_len); }

 private:
  std::shared_ptr<net::quic::PeerNet> net_;
  FetchOptions options_;
};

}  // namespace

runtime::Task<FetchedShard> read_get_answer(net::BufferedReader& reader, std::uint64_t max_len, ShardSink& body,
                                            const runtime::Clock& clock, std::chrono::milliseconds stall,
                                            net::PaceLimits pace) {
  // The whole response line has to arrive within one `stall`: a line that trickles in does not
  // restart the timer, unlike the pieces of the body.
  auto header = co_await runtime::race(net::wire::read_json_line<net::wire::Response>(reader), stall_wait(clock, stall));
  if (header.index() != 0) throw fetch_stalled();
  const net::wire::Response response = std::move(std::get<0>(header));
  // The provider's own error text becomes the message of the exception, with a fixed code when it
  // sends none.
  if (!response.ok) throw NodeError::network(response.err.value_or("GET_FAILED"));
  // A response without a length counts as an empty body: the sink is still told of the answer, and
  // leaf and proof are still read.
  const std::uint64_t len = response.len.value_or(0);
  if (len > max_len) throw NodeError::network("The shard is longer than its on-chain fingerprint allows.");
  body.answered();
  FetchedShard shard;
  // This is the count received, not the length declared. A stream that ends early is no error
  // here, so a caller that needs the full shard must compare lengths.
  shard.length = co_await read_body(reader, len, body, clock, stall, pace);
  shard.leaf = hex::parse_hex32(response.leaf.value_or(""));
  for (const auto& node : response.proof.value_or(std::vector<std::string>{})) shard.proof.push_back(hex::parse_hex32(node));
  co_return shard;
}

std::shared_ptr<const ShardFetcher> make_shard_fetcher(std::shared_ptr<net::quic::PeerNet> net, FetchOptions options) {
  return std::make_shared<PeerShardFetcher>(std::move(net), std::move(options));
}

}  // namespace vortan::features::download
