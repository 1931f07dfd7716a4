#include "net/request_rate.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vortan::net {

namespace {

// Kept peers are looked over for whole allowances at most this often: each look is a pass over
// all of them.
constexpr std::chrono::seconds kPruneInterval{1};

// How long until an allowance with `left` reaches `wanted` at `rate`.
std::chrono::nanoseconds time_to(double left, double wanted, double rate) {
  if (left >= wanted) return std::chrono::nanoseconds(0);
  const double seconds = (wanted - left) / rate;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace

RequestRate::RequestRate(RequestRateLimits limits) : limits_(limits) {
  total_.left = limits_.total_burst;
}

double RequestRate::peer_rate() const {
  return std::min(limits_.per_peer, limits_.total / static_cast<double>(peers_.size() + 1));
}

double RequestRate::reserve() const { return std::min(limits_.reserve, limits_.total_burst / 2); }

bool RequestRate::may_take_reserve(const Allowance& allowance) const {
  // An owner asks a few requests one after another: a put, a get. A key that asks more than that
  // while the node is saturated competes for what is above the reserve until it has been quiet
  // long enough for its allowance to be whole, and forgotten, again.
  return static_cast<double>(allowance.reserve_taken) < std::max(2.0, limits_.burst / 4);
}

void RequestRate::refill(Allowance& allowance, double rate, double cap, Instant now) const {
  if (now <= allowance.filled) return;
  const double seconds = std::chrono::duration<double>(now - allowance.filled).count();
  allowance.left = std::min(cap, allowance.left + seconds * rate);
  allowance.filled = now;
}

RequestRate::Allowance RequestRate::current(std::string_view peer, Instant now) {
  const auto found = peers_.find(peer);
  if (found == peers_.end()) return Allowance{limits_.burst, now};
  refill(found->second, peer_rate(), limits_.burst, now);
  return found->second;
}

void RequestRate::prune(Instant now) {
  last_prune_ = now;
  const double rate = peer_rate();
  for (auto at = peers_.begin(); at != peers_.end();) {
    refill(at->second, rate, limits_.burst, now);
    at = at->second.left >= limits_.burst ? peers_.erase(at) : std::next(at);
  }
  while (peers_.size() >= limits_.max_peers) {
    peers_.erase(std::max_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) {
      return a.second.left < b.second.left;
    }));
  }
}

bool RequestRate::take(std::string_view peer, Instant now) {
  std::lock_guard lock(mutex_);
  if (now - last_prune_ >= kPruneInterval) prune(now);
  refill(total_, limits_.total, limits_.total_burst, now);
  Allowance allowance = current(peer, now);
  if (allowance.left < 1) return false;
  const bool entitled = may_take_reserve(allowance);
  const bool from_reserve = total_.left < 1 + reserve();
  if (total_.left < 1 || (from_reserve && !entitled)) {
    // The node is saturated: a kept peer's allowance does not grow while it is refused, or the
    // crowd's allowances would take every request the total gets back the moment it has them.
    auto found = peers_.find(peer);
    if (found != peers_.end() && !entitled) found->second.left = std::min(found->second.left, 1.0);
    return false;
  }
  total_.left -= 1;
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    if (peers_.size() >= limits_.max_peers) prune(now);
    found = peers_.emplace(std::string(peer), allowance).first;
  }
  found->second.left -= 1;
  if (from_reserve) ++found->second.reserve_taken;
  return true;
}

bool RequestRate::available(std::string_view peer, Instant now) {
  return until_available(peer, now) == std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds RequestRate::until_available(std::string_view peer, Instant now) {
  std::lock_guard lock(mutex_);
  refill(total_, limits_.total, limits_.total_burst, now);
  const Allowance allowance = current(peer, now);
  const double wanted_of_total = 1 + (may_take_reserve(allowance) ? 0 : reserve());
  return std::max(time_to(allowance.left, 1, peer_rate()), time_to(total_.left, wanted_of_total, limits_.total));
}

std::size_t RequestRate::peers_kept() {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace vortan::net
