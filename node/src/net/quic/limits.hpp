// The QUIC endpoint's bounds and the engine's small helpers: what one connection, stream or peer
// may make this side hold or send, and the clock, random ids and addresses the engine works with.
// Constants and pure functions: any thread may use them. Private to net/quic.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "net/quic/path_message.hpp"
#include "net/quic/udp_path.hpp"

namespace vortan::net::quic {

inline constexpr std::size_t kCidBytes = 18;
inline constexpr std::size_t kMaxPacketBytes = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// One GSO send carries at most 64 KiB of payload.
inline constexpr std::size_t kBatchPackets = 40;
// Datagrams from relay paths that may wait for the packet thread.
inline constexpr std::size_t kMaxDeliveredDatagrams = 4096;
// Batches one connection may write in one turn of the packet thread before its handshake is over;
// once it is, a turn writes what the congestion controller's pacing lets go at once.
inline constexpr std::size_t kWriteRounds = 8;
inline constexpr std::size_t kMaxReasonBytes = 1024;
// Unacknowledged bytes a stream writer may have ahead of the peer before it waits: twice what the
// path holds in flight (its congestion window, or its delivery rate over a round trip), so that
// lost packets waiting to be sent again do not stall a long path, within these bounds: 16 MiB keeps
// 600 Mbit/s on a 200 ms path. Of those, the bytes not yet sent stay within what the peer has
// credited the stream and the connection, and one chunk more (Conn::send_room): a peer that reads
// nothing makes this side hold no queue for it.
inline constexpr std::uint64_t kSendWindowBytes = 4 << 20;
inline constexpr std::uint64_t kMaxSendWindowBytes = 16 << 20;
// Written bytes are kept in chunks of at most this size, reused once acknowledged; a chunk begun
// by a smaller write is as large as that write, and no smaller than kMinChunkBytes.
inline constexpr std::uint64_t kChunkBytes = 64 << 10;
inline constexpr std::uint64_t kMinChunkBytes = 256;
// A writer waiting for the peer's credit is woken once this much room is free.
inline constexpr std::uint64_t kCreditWakeBytes = kChunkBytes / 4;
// Peers' streams, or connections, open at once past which their end makes the allocator give
// free memory back: a few of a stranger's gets left their buffers in the allocator's arenas
// for as long as the node ran.
inline constexpr std::size_t kTrimAfterStreams = 16;
inline constexpr std::size_t kTrimAfterConnections = 4;
// How long after the last such end memory is given back: the tasks that served the crowd's
// streams let go of their buffers on other threads after the connections end, and a trim at the
// moment of the end left those in the arenas.
inline constexpr std::chrono::milliseconds kTrimDelay{500};
// Every waiter of the endpoint wakes when one does, and on a slow link datagrams come one by one:
// a stream's reader is woken at once for the first kPromptReadBytes of the stream (its request or
// answer line), for its end, and when kReadWakeBytes wait for it, but for the bytes of a transfer
// that trickle in, at most once per kReadWakeDelay; a writer waiting for room is woken once a
// chunk's worth is free, not for every acknowledgement.
inline constexpr std::uint64_t kPromptReadBytes = 64 << 10;
inline constexpr std::uint64_t kReadWakeBytes = 64 << 10;
inline constexpr std::chrono::milliseconds kReadWakeDelay{4};
inline constexpr std::size_t kAckThreshold = 10;
inline constexpr std::size_t kSpareChunks = 16;
inline constexpr std::size_t kSpareBuffers = 32;
// Flow-control windows: what a peer may send before this side has read it. They bound the memory
// a connection can make this side hold. A window must cover what arrives while a lost packet is
// sent again, which holds back every byte after it from the reader: two round trips and more at
// the path's rate. Windows that began at 1 MiB (4 MiB for the connection) and grew only as ngtcp2
// doubled them, once half of one was read within two round trips, kept a put across a lossy 20 ms
// path waiting for credit again and again: the stream window starts at its most. The connection's
// starts at kFirstConnectionWindowBytes, which a peer's first packets cannot make this side hold
// more of, and grows by every byte the readers take until it is kConnectionWindowBytes: it
// doubles with each window read, however long the reading took.
inline constexpr std::uint64_t kStreamWindowBytes = 8 << 20;
inline constexpr std::uint64_t kMaxStreamWindowBytes = 8 << 20;
inline constexpr std::uint64_t kFirstConnectionWindowBytes = 2 << 20;
inline constexpr std::uint64_t kConnectionWindowBytes = 16 << 20;
inline constexpr std::uint64_t kMaxConnectionWindowBytes = 24 << 20;

// Direct paths (direct_paths.cpp). What a peer can make this side send is bounded: the candidates
// kept of one announcement, the probes per candidate, the answers per round, the rounds at once in
// total and one per peer at a time, and the time between the rounds one peer asks for.
inline constexpr std::chrono::seconds kStunRefresh{25};
inline constexpr std::chrono::seconds kStunAnswerTime{5};
inline constexpr std::size_t kMaxPendingStun = 512;
inline constexpr std::chrono::milliseconds kProbeInterval{100};
inline constexpr std::chrono::milliseconds kPunchRoundTime{3'000};
inline constexpr std::chrono::milliseconds kOfferResend{500};
inline constexpr std::size_t kOfferSends = 4;
inline constexpr std::size_t kMaxPunchRounds = 32;
inline constexpr std::chrono::seconds kMinRoundInterval{5};
// A direct path that brought nothing for this long is left for the relay; keep-alives every
// kDirectKeepAlive make the peer's acknowledgements flow while the connection is idle.
inline constexpr std::chrono::milliseconds kDirectSilence{2'000};
inline constexpr std::chrono::milliseconds kDirectKeepAlive{400};
inline constexpr std::chrono::seconds kFirstPunchRetry{10};
inline constexpr std::chrono::seconds kMaxPunchRetry{300};
// The largest DATAGRAM frame accepted: a path message and its frame header.
inline constexpr std::uint64_t kMaxDatagramFrameBytes = kMaxPathMessageBytes + 16;
// Connection ids of the peer's that this side keeps at once. Every move between the relay and a
// direct path takes an unused one, and the peer replaces it only a round trip later, over the
// path just taken: with a single spare, a direct path that broke right after the move left no id
// to fall back to the relay with, and the connection died of silence. Several spares let a move
// and its fall back follow each other at once.
inline constexpr std::uint64_t kActiveConnectionIds = 8;

using SteadyTime = std::chrono::steady_clock::time_point;

// Small helpers of the engine's units: the engine's clock, random bytes and connection ids, the key
// of a connection id in the endpoint's table, a duration in the engine's units.
inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline void random_bytes(std::uint8_t* out, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) throw NodeError::network("the random source failed");
}

inline ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidBytes;
  random_bytes(cid.data, kCidBytes);
  return cid;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline ngtcp2_duration engine_duration(std::chrono::milliseconds value) {
  return static_cast<ngtcp2_duration>(value.count()) * NGTCP2_MILLISECONDS;
}

// The engine's view of a path between two socket addresses; it points into them.
inline ngtcp2_path engine_path(const SockAddr& local, const SockAddr& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.get()), local.size}, {const_cast<sockaddr*>(remote.get()), remote.size},
                     nullptr};
}

// An address a packet may be sent to: not unspecified, broadcast or multicast, and with a port.
inline bool dialable(const SocketAddr& remote) {
  if (remote.port == 0) return false;
  const auto& ip = remote.ip;
  if (remote.family == SocketAddr::Family::V4) {
    const bool unspecified = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    const bool broadcast = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
    const bool multicast = (ip[0] & 0xf0) == 0xe0;
    return !unspecified && !broadcast && !multicast;
  }
  const bool unspecified = std::all_of(ip.begin(), ip.end(), [](std::uint8_t byte) { return byte == 0; });
  return !unspecified && ip[0] != 0xff;
}

}  // namespace vortan::net::quic
