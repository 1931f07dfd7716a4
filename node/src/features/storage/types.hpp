// The provider's stored shards as the rest of the node sees them: the states of a row of
// `stored_shards`, the row as it is read back, what the intake records, and the results of the
// storage service's space and file operations. Plain values; safe to copy between threads.
#pragma once

#include <boost/multiprecision/cpp_int.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vortan/core/digest.hpp"

namespace vortan::features::storage {

using U128 = boost::multiprecision::uint128_t;
using Digest = core::Digest;

// Stored as "received", "matching", "matched", "released", "rejected". The first three are held:
// they count as used space and bar a second slot of the same order.
enum class ShardState { Received, Matching, Matched, Released, Rejected };

std::string_view shard_state_name(ShardState state);
// The state whose text is exactly `text`; NodeError Storage "Unknown shard state: {text}." else.
ShardState parse_shard_state(std::string_view text);

// A row of `stored_shards` as read back (see repo.hpp for the reading rules).
struct StoredShard {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  Digest root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  ShardState state = ShardState::Received;
  std::uint64_t created_at = 0;
  U128 price = 0;
  std::uint64_t duration = 0;
  U128 per_check = 0;
  U128 collateral = 0;
  std::optional<std::uint64_t> first_period;
  std::optional<std::string> match_tx;
  std::optional<std::string> error;
  std::uint64_t updated_at = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;

  friend bool operator==(const StoredShard&, const StoredShard&) = default;
};

// What the intake records for a shard it has stored and checked.
struct NewStoredShard {
  std::uint64_t order_id = 0;
  std::uint32_t slot = 0;
  std::string owner;
  Digest root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  U128 price = 0;
  std::uint64_t duration = 0;
  std::uint64_t step = 0;
  std::uint64_t checks = 0;
  U128 per_check = 0;
  U128 collateral = 0;
};

// A shard's data file as store_shard left it, with its tree's root and leaf count.
struct StoredFile {
  std::filesystem::path path;
  Digest root{};
  std::uint64_t leaf_count = 0;
  std::uint64_t size = 0;

  friend bool operator==(const StoredFile&, const StoredFile&) = default;
};

// Byte counts: stored counts the held rows, reserved the shards being received.
struct SpaceUsage {
  std::uint64_t capacity = 0;
  std::uint64_t stored = 0;
  std::uint64_t reserved = 0;
  std::uint64_t free = 0;

  friend bool operator==(const SpaceUsage&, const SpaceUsage&) = default;
};

// Leaves of a shard (32 bytes each, in index order; zero past the data's end) and the multiproof
// nodes that bind them to the shard's root.
struct LeafProof {
  std::vector<Digest> leaves;
  std::vector<Digest> nodes;

  friend bool operator==(const LeafProof&, const LeafProof&) = default;
};

}  // namespace vortan::features::storage
