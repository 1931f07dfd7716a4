// What a download needs from outside the feature: the shard fetch from one provider over vortan/1,
// the owner's read permit, and the owner's files key that opens an order's manifest.
// Implementations are shared by reference counting, keep no state between calls and may be called
// from many tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "net/wire.hpp"
#include "vortan/core/digest.hpp"

namespace vortan::features::download {

// Where the body of a get goes as it arrives. The fetch reads each piece into a buffer of the
// sink's own and hands it over before it reads the next, so that a shard costs the fetch what the
// sink's buffers hold whatever its size, and the sink decides where the bytes go.
class ShardSink {
 public:
  virtual ~ShardSink() = default;

  // The buffer the next piece is read into, never empty. Asked again after every take: a sink that
  // is still at work on the last piece hands out another buffer, always of the same size.
  virtual std::span<std::uint8_t> buffer() = 0;
  // Takes the first `length` bytes of the buffer as the shard's next bytes. Throws NodeError when
  // the sink cannot keep them.
  virtual runtime::Task<void> take(std::size_t length) = 0;
  // Told once the provider's answer has come and passed its checks, before any of its body.
  virtual void answered() {}
};

// A provider's answer to a get, its body handed to the sink: how many bytes were (at most the
// declared length and at most the order's shard size), the check leaf as the provider reports
// it, and its proof.
struct FetchedShard {
  std::uint64_t length = 0;
  core::Digest leaf{};
  std::vector<core::Digest> proof;
};

class ShardFetcher {
 public:
  virtual ~ShardFetcher() = default;

  // One get exchange with the provider at the endpoint text, its body into `body`, which the
  // caller keeps until the task has ended. The caller checks the answer; this only bounds it.
  // Dropping the task drops its connection. Throws what the sink throws, and NodeError (kind
  // Network): the endpoint parser's and the transport's errors, the line reader's, "The provider
  // did not take the request in time." when the dial, the stream or the request take too long, the
  // provider's `err` (or "GET_FAILED") when it refuses, "The shard is longer than its on-chain
  // fingerprint allows." when the declared length passes `max_len` (before any body byte is
  // read), and the hex reader's errors for `leaf` and `proof`.
  virtual runtime::Task<FetchedShard> fetch_shard(const std::string& endpoint, std::uint64_t order, std::uint32_t slot,
                                                  std::uint64_t check_leaf, std::uint64_t max_len,
                                                  std::optional<net::wire::ReadAuth> auth,
                                                  ShardSink& body) const = 0;

  // The longest one fetch of a shard of at most `max_len` bytes can take, whatever the provider does.
  virtual runtime::Duration longest(std::uint64_t max_len) const = 0;
};

class ReadPermits {
 public:
  virtual ~ReadPermits() = default;

  // The owner's current read permit; the wallet's errors (Locked) when none can be had.
  virtual runtime::Task<net::wire::ReadAuth> read_auth() const = 0;
};

}  // namespace vortan::features::download
