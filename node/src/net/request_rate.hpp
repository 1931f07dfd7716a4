// How fast peers may make requests of this node. Each peer has an allowance of requests that
// refills at its rate up to a burst, and all peers together have one that refills at the total
// rate; a request takes one from both. While many peers are busy at once, each one's rate is the
// total's share among them (and one share more, kept free for a newcomer), so that however many
// keys a stranger brings, the requests served stay within the total. The last `reserve` requests
// of the total go only to a peer that has taken fewer than a quarter of its burst (at least two)
// from them since it was last forgotten, a newcomer or an owner asking now and then: a crowd
// whose streams wait for every request the moment it exists never leaves that owner without one.
// A kept peer refused because the total had none for it keeps no more than one request of its
// own, so that what a crowd was refused does not pile up into a backlog that drains the total
// again. A peer whose allowance is whole is not kept: what is held grows with the peers busy
// lately, at most `max_peers` of them. Safe from any thread; no call waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vortan::net {

struct RequestRateLimits {
  // Requests a second one peer may make, and how many it may make at once after a quiet spell.
  double per_peer = 16;
  double burst = 32;
  // Requests a second of all peers together, and their burst.
  double total = 512;
  double total_burst = 512;
  // Peers kept at once; past them the one with the most left is forgotten (it gets its whole
  // allowance back, which is at most one burst more than it would have had).
  std::size_t max_peers = 4096;
  // The part of the total's allowance kept for peers that have asked little lately; at most half
  // the total's burst.
  double reserve = 64;
};

class RequestRate {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit RequestRate(RequestRateLimits limits = {});

  // Takes one request from the allowance of `peer` and of all peers; false, taking nothing, when
  // either has none left.
  bool take(std::string_view peer, Instant now);
  // Whether `take` would succeed now.
  bool available(std::string_view peer, Instant now);
  // How long until `take` would succeed, as the rates stand now; zero when it would now.
  std::chrono::nanoseconds until_available(std::string_view peer, Instant now);

  const RequestRateLimits& limits() const { return limits_; }
  // Peers kept now (those whose allowance is not whole).
  std::size_t peers_kept();

 private:
  struct Allowance {
    double left = 0;
    Instant filled{};
    std::size_t reserve_taken = 0;  // requests taken from the total's reserve since the peer was kept
  };

  // Requires: mutex_ held. The rate each kept peer's allowance refills at now.
  double peer_rate() const;
  // The part of the total only a peer that has asked little lately may take.
  double reserve() const;
  // Whether a peer with this allowance has taken little of the reserve and may take from it.
  bool may_take_reserve(const Allowance& allowance) const;
  // Requires: mutex_ held. Tops the allowances up to `now`.
  void refill(Allowance& allowance, double rate, double cap, Instant now) const;
  // Requires: mutex_ held. The peer's allowance, refilled; a peer not kept has a whole one.
  Allowance current(std::string_view peer, Instant now);
  // Requires: mutex_ held. Forgets the peers whose allowance is whole again, then, while too many
  // are kept, the one with the most left.
  void prune(Instant now);

  const RequestRateLimits limits_;
  std::mutex mutex_;  // guards the members below
  Allowance total_;
  std::map<std::string, Allowance, std::less<>> peers_;
  Instant last_prune_{};
};

}  // namespace vortan::net
