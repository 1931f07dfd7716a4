// The shard fetch over the node's peer endpoint: one vortan/1 get per fetch, on a connection of
// its own that is closed with code 0 and "done" once the shard is in. Every wait of a fetch is
// bounded: the dial, the stream, the request line and its end within `reach`, then nothing for
// `stall` (the header, or the next piece of the body) or the body below its pace fails the fetch,
// so that a provider that is gone, frozen or silent cannot hold a download.
#pragma once

#include <chrono>
#include <memory>

#include "base/runtime/task.hpp"
#include "features/download/ports.hpp"
#include "net/pace.hpp"

namespace vortan::net::quic {
class PeerNet;
}

namespace vortan::runtime {
class Clock;
}

namespace vortan::net {
class BufferedReader;
}

namespace vortan::features::download {

inline constexpr std::chrono::milliseconds kFetchStall{30'000};
// The dial (a handshake gives up after 10 s), the stream the provider must grant and the request:
// a provider that takes longer has not taken the request.
inline constexpr std::chrono::milliseconds kFetchReach{15'000};

struct FetchOptions {
  std::chrono::milliseconds stall = kFetchStall;
  std::shared_ptr<const runtime::Clock> clock;  // the system's when none
  // The pace a provider must keep while it sends the body: below it the fetch fails, and the
  // download asks the next holder.
  net::PaceLimits pace{};
  std::chrono::milliseconds reach = kFetchReach;

  // The longest a fetch of a shard of `shard_bytes` can take: its reach, a stall before the
  // header, and the body's deadline.
  runtime::Duration bound_for(std::uint64_t shard_bytes) const { return reach + stall + pace.deadline_for(shard_bytes); }
};

// A provider's answer to a get as it arrives on the stream: the response line, then at most its
// `len` bytes (refused above `max_len` before any is read) into the sink, then the leaf and proof
// read as hex.
// The sink is told once the header has passed its checks, before any body byte is read.
// Throws what ShardFetcher::fetch_shard throws for an answer, and Network "The provider stopped
// sending the shard." when nothing arrives for `stall`, "The provider is sending the shard too
// slowly." below the pace's floor and "The provider took too long to send the shard." past its
// deadline.
runtime::Task<FetchedShard> read_get_answer(net::BufferedReader& reader, std::uint64_t max_len, ShardSink& body,
                                            const runtime::Clock& clock, std::chrono::milliseconds stall,
                                            net::PaceLimits pace = {});

std::shared_ptr<const ShardFetcher> make_shard_fetcher(std::shared_ptr<net::quic::PeerNet> net,
                                                       FetchOptions options = {});

}  // namespace vortan::features::download
