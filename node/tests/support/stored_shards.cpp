/*
 * Takes one shard through the storage service's own steps, blocking on each: reserve space, store
 * the stream, record the row, then read the row back. The caller gets the row as the service finds
 * it.
 */
#include "support/stored_shards.hpp"

#include "base/runtime/runtime.hpp"
#include "support/streams.hpp"

namespace vortan::test_support {

features::storage::StoredShard store_test_shard(features::storage::StorageService& storage, std::uint64_t order_id,
                                                std::uint32_t slot, const std::string& data, std::string owner,
                                                features::storage::ShardState state) {
  auto reservation = runtime::block_on(storage.reserve_space(order_id, slot, data.size()));
  testing::TextReader stream(data, 1 << 16);
  const auto stored = runtime::block_on(storage.store_shard(reservation, stream));
  // Root, leaf count, size and path come from what store_shard returned, so the row describes the
  // bytes as stored.
  features::storage::NewStoredShard row;
  row.order_id = order_id;
  row.slot = slot;
  row.owner = std::move(owner);
  row.root = stored.root;
  row.leaf_count = stored.leaf_count;
  row.size = stored.size;
  row.path = stored.path;
  runtime::block_on(storage.record_shard(row, state));
  return *runtime::block_on(storage.find_shard(order_id, slot));
}

}  // namespace vortan::test_support
