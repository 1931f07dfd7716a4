// The provider's side of one vortan/1 exchange over any carrier: read the request line, run the
// matching operation of the shard handler, write the response line and, for a successful get, the
// shard bytes, then end the outgoing direction. The server keeps no state and sets no time limits
// (a stalled peer is ended by its carrier); what a request means is the shard handler's business,
// and a refusal reaches the peer only as its error code's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "net/pace.hpp"
#include "net/stream.hpp"
#include "net/wire.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::net {

// A successful get: the shard's length and the proof of its check leaf, and the shard itself.
struct ShardReply {
  std::uint64_t len = 0;
  core::Digest leaf{};
  std::vector<core::Digest> proof;
  std::unique_ptr<ByteReader> body;  // the stored shard; at most `len` bytes of it are sent
};

// A successful segment: the leaves' bytes and their proof.
struct SegmentReply {
  std::vector<std::uint8_t> data;
  std::vector<core::Digest> proof;
};

// How the request server reaches the hosting side. Shared between many exchanges, so every
// operation may be called concurrently from many tasks. Each throws NodeError to refuse; the
// arguments are borrowed for the call.
class ShardHandler {
 public:
  virtual ~ShardHandler() = default;

  // Reads the shard from `body`, positioned on the first byte after the request line, reading no
  // more than `len` bytes. A handler that refuses the request before reading leaves the body unread.
  virtual runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, ByteReader& body) = 0;
  virtual runtime::Task<ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                        const std::optional<wire::ReadAuth>& auth) = 0;
  virtual runtime::Task<SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                              std::uint32_t count, const std::optional<wire::ReadAuth>& auth) = 0;
  virtual runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                                      std::uint64_t points, const std::string& signature) = 0;

  // The handler of the requests of one peer, named by its endpoint id in hexadecimal, for a
  // handler that keeps apart what each peer may make it do; none (the default) when this one
  // serves every peer alike.
  virtual std::shared_ptr<ShardHandler> for_peer(const std::string& peer);
};

// The name of the error's code as a peer sees it: the carried code of a coded error, otherwise the
// code of its kind ("INVALID_INPUT", "NOT_FOUND", "CHAIN", "NETWORK", "STORAGE" for storage and
// file-system errors, "PROVER", "CONFIG", "CRYPTO" for codec errors, "INTERNAL" for database errors).
std::string error_code_name(const NodeError& error);

// The message of the log event that tells a refused put, with its order, slot and code.
inline constexpr std::string_view kPutRefusedEvent = "từ chối mảnh";

// The time a request's header may take to come in, counted from the stream's start.
inline constexpr std::chrono::seconds kRequestHeadTime{30};
// The operation of one exchange (a put's body included) ends by the deadline of its length, and
// the answer (a get's shard included) by the deadline of its own; a peer that trickles or stops
// reading holds the serving task no longer.
inline constexpr PaceLimits kExchangePace{};

// Serves one exchange and releases both streams. Returns once the exchange was carried to its end,
// whether the response reported success or a refusal of the handler (a put longer than
// kExchangePace.longest_length() is refused "INVALID_INPUT" without calling the handler, and
// logged as kPutRefusedEvent). Throws NodeError when the exchange broke off: a bad or missing
// header (nothing is answered), a header not in within kRequestHeadTime (Network "The request
// header did not come in time."), the operation or the answer past its deadline (Network "The
// exchange took too long."), a failed write or copy (kind Network), or a stored shard shorter than
// its reply's `len` (kind Storage, "The shard on disk is shorter than expected.", after the bytes
// it had were sent). The time limits run on `clock`, the system's when none is given.
runtime::Task<void> serve_request(std::unique_ptr<ByteReader> reader, std::unique_ptr<ByteWriter> writer,
                                  std::shared_ptr<ShardHandler> handler,
                                  std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace vortan::net
