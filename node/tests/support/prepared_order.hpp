// An order's file as a download meets it, for tests and test programs: a file prepared by the
// upload feature (encrypted, coded, fingerprinted, manifest sealed), its shards in memory, the
// mirror rows of the order with its slots and offers, and a provider's answer to a get for any
// check leaf. Plain values; nothing here is shared between threads.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "features/upload/service.hpp"
#include "net/server.hpp"
#include "store/db/pool.hpp"

namespace vortan::test_support {

struct PreparedOrder {
  features::upload::PreparedFile prepared;
  std::vector<std::vector<std::uint8_t>> shards;  // n, in index order
};

// The files key the orders of these tests are sealed with.
inline constexpr std::array<std::uint8_t, 32> kTestFilesKey{7, 7, 7};

// Writes the bytes as `name` in `dir`, prepares them with k data shards into `dir`/staging and
// reads every shard back.
PreparedOrder prepare_order(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::uint8_t>& plaintext, std::uint32_t k);
// A file or a folder (packed as its upload packs it) prepared with k data shards into `staging`.
PreparedOrder prepare_source_order(const std::filesystem::path& source, const std::filesystem::path& staging,
                                   std::uint32_t k);

// A slot's provider in the mirror: its address and the endpoint its offer posts.
struct MirroredSlot {
  std::string provider;
  std::string endpoint;
  std::uint8_t status = 1;
};

// The order row (with the sealed manifest), one slot row per entry of `slots` (slot i) with the
// prepared root and leaf count, first period 3, and an offer for every provider named.
void mirror_order(const db::Pool& pool, std::uint64_t order_id, const std::string& owner, const PreparedOrder& order,
                  const std::vector<MirroredSlot>& slots);

// The order's manifest sealed again under `key` (a node's own files key), with `name` in place of
// the prepared file's name.
std::vector<std::uint8_t> resealed_manifest(const PreparedOrder& order, std::span<const std::uint8_t, 32> key,
                                            const std::string& name);
// Replaces the order's sealed manifest in the mirror.
void store_manifest(const db::Pool& pool, std::uint64_t order_id, const std::vector<std::uint8_t>& manifest);

// The check leaf of the shard and its proof, as a provider answers a get.
struct LeafProof {
  core::Digest leaf{};
  std::vector<core::Digest> proof;
};
LeafProof prove_leaf(const std::vector<std::uint8_t>& shard, std::uint64_t check_leaf);

// A provider that answers gets from shards in memory by (order, slot) and refuses what it does not
// hold; puts, segments and receipts are refused. Safe to use from many tasks at once.
class ShardServer final : public net::ShardHandler {
 public:
  void hold(std::uint64_t order, std::uint32_t slot, std::vector<std::uint8_t> bytes);

  runtime::Task<void> put(std::uint64_t, std::uint32_t, std::uint64_t, net::ByteReader&) override;
  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override;
  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count, const std::optional<net::wire::ReadAuth>& auth) override;
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override;

  int gets() const;

 private:
  mutable std::mutex mutex_;  // guards shards_ and gets_
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint8_t>> shards_;
  int gets_ = 0;
};

}  // namespace vortan::test_support
