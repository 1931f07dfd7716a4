// The matching of placed orders: for each order whose staging folder is still there, providers
// chosen for its open slots and the slots' shards sent to them, each send bounded by its limits.
// ShardMatching is safe to call from several tasks; the matching loop runs one pass at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/clock.hpp"
#include "features/chain_sync/service.hpp"
#include "features/orders/ports.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/types.hpp"
#include "net/pace.hpp"

namespace vortan::features::orders {

class OrderService;
struct OrderServicePorts;

// One provider chosen for one open slot.
struct SlotChoice {
  std::uint32_t slot = 0;
  std::string provider;  // lower-cased
  std::string endpoint;

  friend bool operator==(const SlotChoice&, const SlotChoice&) = default;
};

// How long one shard send may take. Its bytes must keep `pace`: a floor in every window, and all of
// them within the order's send window plus their length at an average rate, so a provider that
// takes a large shard at a healthy rate is never cut for its size while one that trickles is.
// Once the last byte is out the provider builds the shard's tree and matches the slot before it
// answers: `answer` gives it a fixed time for the match and its tree's share, sized from the shard.
struct SendLimits {
  net::PaceLimits pace;
  runtime::Duration answer{};
};
// The sender sees its bytes move only as the provider hands back flow-control credit, which comes
// in steps of up to half the provider's 8 MiB stream window: a window much shorter than a minute
// would take the steady pace of a provider that reads slowly for stalls.
inline constexpr runtime::Duration kSendRateWindow = std::chrono::seconds(60);
inline constexpr std::uint64_t kSendRateFloor = 2 << 20;      // bytes in each window
inline constexpr std::uint64_t kSendAverageRate = 256 << 10;  // bytes a second, past the send window
inline constexpr runtime::Duration kAnswerBase = std::chrono::seconds(120);
inline constexpr std::uint64_t kAnswerHashRate = 8 << 20;  // bytes a second the provider hashes, at the least
SendLimits send_limits(std::uint64_t shard_bytes, std::uint64_t window_secs);

// What the quote tells of the rate one send reaches: the median, in bytes a second from the first
// byte to the last, of the latest pass's sends that the provider took; kept in the settings so
// that it outlives a restart. Shards under kRateSampleBytes measure the round trips more than the
// rate and are left out.
inline constexpr std::string_view kSendRateKey = "orders.send_rate";
inline constexpr std::uint64_t kRateSampleBytes = 8 << 20;

// The cheapest fitting offers (active, automatic matching, enough capacity and duration, the order
// price within their tolerance, their provider not excluded), cheapest and then oldest first,
// paired with the open slots from the lowest, as far as the shorter list goes. `excluded` holds
// lower-cased addresses.
std::vector<SlotChoice> choose_providers(const std::vector<chain_sync::ChainOffer>& offers,
                                         const std::vector<std::uint32_t>& open_slots,
                                         const std::set<std::string>& excluded, u128 order_price,
                                         std::uint64_t min_capacity, std::uint64_t min_duration);

// The shard sending of the order service, which owns it and gives it the clock's seconds.
class ShardMatching {
 public:
  ShardMatching(const OrderService& service, const OrderServicePorts& ports);
  ShardMatching(const ShardMatching&) = delete;
  ShardMatching& operator=(const ShardMatching&) = delete;

  // One matching pass over the placed orders that still have a staging folder: assignments
  // followed up, the folder removed once no slot is open, shards sent to the chosen providers,
  // each send bounded by the send deadline. The first database or chain error ends the pass.
  runtime::Task<void> send_shards();
  // Before the first pass: sends that an ended run left under way are due again at once.
  runtime::Task<void> resume_sends();

 private:
  const OrderService& service_;
  db::Pool pool_;
  std::shared_ptr<chain_sync::ChainSyncService> chain_sync_;
  std::shared_ptr<const OrdersChain> chain_;
  std::shared_ptr<const runtime::Clock> clock_;
  std::shared_ptr<const ShardSender> shards_;

  runtime::Task<void> send_order_shards(const repo::LocalFile& file);
};

}  // namespace vortan::features::orders
