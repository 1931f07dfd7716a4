// A hosting side that keeps shards in memory, for tests and test programs that serve vortan/1:
// a put stores the bytes it reads under (order, slot), a get sends them back, a receipt is taken,
// a segment is refused. Safe to use from many tasks at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/server.hpp"

namespace vortan::testing {

class MemoryShards final : public net::ShardHandler {
 public:
  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len,
                          net::ByteReader& body) override;
  runtime::Task<net::ShardReply> get(
      std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
      const std::optional<net::wire::ReadAuth>& auth) override;
  runtime::Task<net::SegmentReply> segment(
      std::uint64_t order, std::uint32_t slot, std::uint64_t start, std::uint32_t count,
      const std::optional<net::wire::ReadAuth>& auth) override;
  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step, std::uint64_t points,
                              const std::string& signature) override;

  std::optional<std::vector<std::uint8_t>> shard(std::uint64_t order, std::uint32_t slot) const;
  // Operations that reached the handler (ping never does).
  int calls() const { return calls_.load(); }

 private:
  mutable std::mutex mutex_;  // guards shards_
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<const std::vector<std::uint8_t>>> shards_;
  std::atomic<int> calls_{0};
};

}  // namespace vortan::testing
