#include "net/request_rate.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace vortan::net {

namespace {

// Kept peers are looked over for whole allowances at most this often: each look is a pass over
// all of them.
constexpr std::chrono::seconds kPruneInterval{1};

std::chrono::nanoseconds time_to_one(double left, double rate) {
  if (left >= 1) return std::chrono::nanoseconds(0);
  const double seconds = (1 - left) / rate;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace

RequestRate::RequestRate(RequestRateLimits limits) : limits_(limits) {
  total_.left = limits_.total_burst;
}

double RequestRate::peer_rate() const {
  return std::min(limits_.per_peer, limits_.total / static_cast<double>(peers_.size() + 1));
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
  if (allowance.left < 1 || total_.left < 1) return false;
  total_.left -= 1;
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    if (peers_.size() >= limits_.max_peers) prune(now);
    found = peers_.emplace(std::string(peer), allowance).first;
  }
  found->second.left -= 1;
  return true;
}

bool RequestRate::available(std::string_view peer, Instant now) {
  return until_available(peer, now) == std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds RequestRate::until_available(std::string_view peer, Instant now) {
  std::lock_guard lock(mutex_);
  refill(total_, limits_.total, limits_.total_burst, now);
  const Allowance allowance = current(peer, now);
  return std::max(time_to_one(allowance.left, peer_rate()), time_to_one(total_.left, limits_.total));
}

std::size_t RequestRate::peers_kept() {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace vortan::net
