/*
 * Builds an order as a download would meet it and plays the provider that serves it. prepare_order
 * writes the plaintext to disk and hands it to prepare_source_order, whose PreparedOrder feeds the
 * rest: mirror_order writes its rows to the database, and resealed_manifest and store_manifest
 * swap its manifest for one sealed under another key. The shards, once handed to
 * ShardServer::hold, are answered by get with a proof from prove_leaf. The database helpers block
 * until their work is done, so a test can read the rows as soon as they return.
 */
#include "support/prepared_order.hpp"

#include <fstream>
#include <iterator>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "features/chain_sync/repo.hpp"
#include "support/streams.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/manifest.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::test_support {
PreparedOrder prepare_order(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::uint8_t>& plaintext, std::uint32_t k) {
  std::filesystem::create_directories(dir);
  const auto source = dir / name;
  testing::write_file(source, plaintext);
  return prepare_source_order(source, dir / "staging", k);
}

PreparedOrder prepare_source_order(const std::filesystem::path& source, const std::filesystem::path& staging,
                                   std::uint32_t k) {
  PreparedOrder order;
  // The key here has to be the one resealed_manifest opens with, or the manifest of a prepared
  // order could not be opened again.
  order.prepared = features::upload::service::prepare_file(source, staging, features::upload::PrepareJob{std::make_shared<std::atomic<bool>>(false), nullptr},
                                                           kTestFilesKey, 1'700'000'000, k);
  // Entry i of order.shards holds the bytes of prepared.shards[i], so an index means the same
  // shard in both lists. Binary mode keeps the bytes as they were written.
  for (const auto& shard : order.prepared.shards) {
    std::ifstream in(shard.path, std::ios::binary);
    order.shards.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return order;
}

void mirror_order(const db::Pool& pool, std::uint64_t order_id, const std::string& owner, const PreparedOrder& order,
                  const std::vector<MirroredSlot>& slots) {
  // The lambda captures nothing and gets all it needs as arguments through pool.run, so it does
  // not depend on where or when the pool runs it.
  auto write = [](db::Connection& connection, std::uint64_t id, const std::string& owner_text,
                  const PreparedOrder& prepared, const std::vector<MirroredSlot>& rows) {
    namespace sync = features::chain_sync;
    const auto& layout = prepared.prepared.layout;
    sync::OrderTerms terms{owner_text, "1000", "10", 100, layout.shard_bytes, 2, 5, layout.k, layout.n};
    sync::upsert_order(connection, id, terms, 1'700'000'000);
    sync::set_order_manifest(connection, prepared.prepared.manifest, id);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Slot i takes the root and leaf count of shard i. Fewer slots than shards leaves the later
      // shards without a row; more slots than shards makes at() throw.
      const auto& shard = prepared.prepared.shards.at(i);
      sync::SlotState slot;
      slot.order_id = id;
      slot.slot = static_cast<std::uint32_t>(i);
      slot.root = hex::encode_prefixed(shard.root);
      slot.leaf_count = shard.leaf_count;
      slot.provider = rows[i].provider;
      slot.status = rows[i].status;
      slot.collateral = "0";
      slot.first_period = 3;
      sync::upsert_slot(connection, slot);
      sync::OfferTerms offer{"1000", rows[i].endpoint, 1 << 30, 1000, 0, true, true};
      // Runs once per slot, so a provider named for two slots has its offer written twice, the
      // later slot's endpoint last.
      sync::upsert_offer(connection, rows[i].provider, offer, 1'700'000'000);
    }
  };
  runtime::block_on(pool.run(write, order_id, owner, order, slots));
}

std::vector<std::uint8_t> resealed_manifest(const PreparedOrder& order, std::span<const std::uint8_t, 32> key,
                                            const std::string& name) {
  auto manifest = codec::stream::open_manifest(kTestFilesKey, order.prepared.manifest);
  manifest.name = name;
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  return codec::stream::seal_manifest(key, nonce, manifest);
}

void store_manifest(const db::Pool& pool, std::uint64_t order_id, const std::vector<std::uint8_t>& manifest) {
  runtime::block_on(pool.run([](db::Connection& c, const db::Bytes& bytes, std::uint64_t id) {
    features::chain_sync::set_order_manifest(c, bytes, id);
  }, manifest, order_id));
}

LeafProof prove_leaf(const std::vector<std::uint8_t>& shard, std::uint64_t check_leaf) {
  const auto tree = core::merkle::MerkleTree::build(shard);
  core::merkle::BufferLeafSource source(shard);
  // With a single index asked for, the front leaf of the multiproof is the check leaf and the
  // nodes are its path alone.
  const std::array<std::uint64_t, 1> indices{check_leaf};
  const auto proof = tree.multiproof(source, indices);
  // When the tree gives no proof for the index, the answer is an all-zero leaf with an empty
  // proof, not an exception.
  if (!proof) return {};
  return {proof->leaves.front(), proof->nodes};
}

void ShardServer::hold(std::uint64_t order, std::uint32_t slot, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Holding the same order and slot again replaces the earlier bytes.
  shards_[{order, slot}] = std::move(bytes);
}

int ShardServer::gets() const {
  std::lock_guard lock(mutex_);
  return gets_;
}

runtime::Task<void> ShardServer::put(std::uint64_t, std::uint32_t, std::uint64_t, net::ByteReader&) {
  // Not a coroutine, as it has no co_await or co_return: the exception leaves the call itself,
  // before there is a task to await. segment does the same.
  throw NodeError::invalid_input("no puts here");
}

runtime::Task<net::ShardReply> ShardServer::get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                               const std::optional<net::wire::ReadAuth>&) {
  std::vector<std::uint8_t> bytes;
  {
    // The lock covers only the count and the copy, so building the tree below does not hold up
    // other gets. The count goes up before the lookup, so gets() includes requests for shards that
    // are not held.
    std::lock_guard lock(mutex_);
    ++gets_;
    const auto found = shards_.find({order, slot});
    if (found == shards_.end()) throw NodeError::not_found("Shard not found.");
    bytes = found->second;
  }
  const auto proof = prove_leaf(bytes, check_leaf);
  net::ShardReply reply;
  reply.len = bytes.size();
  reply.leaf = proof.leaf;
  reply.proof = proof.proof;
  reply.body = std::make_unique<testing::TextReader>(std::string(bytes.begin(), bytes.end()), 64 * 1024);
  co_return reply;
}

runtime::Task<net::SegmentReply> ShardServer::segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                                     const std::optional<net::wire::ReadAuth>&) {
  throw NodeError::invalid_input("no segments here");
}

runtime::Task<void> ShardServer::receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                                        const std::string&) {
  // Completes without an error and ignores its arguments.
  co_return;
}

}  // namespace vortan::test_support
