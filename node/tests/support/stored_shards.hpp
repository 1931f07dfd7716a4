// A shard put into a real storage service for tests: received from an in-memory stream, its tree
// built and saved, and its row recorded in the given state.
#pragma once

#include <cstdint>
#include <string>

#include "features/storage/service.hpp"

namespace vortan::test_support {

// Requires: the service admits the shard (capacity, no other slot of the order held). Runs on the
// calling thread.
features::storage::StoredShard store_test_shard(features::storage::StorageService& storage, std::uint64_t order_id,
                                                std::uint32_t slot, const std::string& data, std::string owner,
                                                features::storage::ShardState state);

}  // namespace vortan::test_support
