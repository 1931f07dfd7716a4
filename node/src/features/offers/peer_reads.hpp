// What peers may make the provider ask the chain. Every put, get and segment of a peer reads the
// order, its slot or its key, and a peer names any order it likes: each peer has an allowance of
// reads that refills at a steady rate up to a burst, and all peers together one more, so that
// neither one peer nor a crowd of them takes the share of the chain endpoint that the node's own
// duties (the contract watch, proofs, retrieval challenges) need. What the chain said of an order
// and never unsays (its terms and owner, that its key is public) is kept, and that it does not
// exist is kept for a while, so that a question asked again costs no read. Both classes are safe to
// use from any number of tasks at once: each has one short lock, never held across a wait. They are
// built in the offers service's source, beside their one user.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/clock.hpp"
#include "features/offers/types.hpp"

namespace vortan::features::offers {

// Chain reads that refill at `per_second`, up to `burst` unused.
struct ReadAllowance {
  double burst = 0;
  double per_second = 0;
};

// A peer's: a burst of some ten puts or a dozen gets, then a put a second.
inline constexpr ReadAllowance kReadsPerPeer{32, 3};
// All peers' together, whatever their number: far below what an endpoint that limits its callers
// (some 40 requests a second on hosted plans) lets the node ask.
inline constexpr ReadAllowance kReadsOfAllPeers{96, 12};
// Peers whose allowance is followed at once; a peer dropped comes back with a full one.
inline constexpr std::size_t kPeersFollowed = 1024;

class PeerReads {
 public:
  explicit PeerReads(std::shared_ptr<const runtime::Clock> clock, ReadAllowance per_peer = kReadsPerPeer,
                     ReadAllowance all_peers = kReadsOfAllPeers);

  // Takes one read from the allowance of `peer` (none: a request whose peer is not known, which
  // takes only from all peers') and from all peers'. NodeError Coded Chain "This peer has asked
  // the chain too much lately." when either has none left; nothing is taken then.
  void take(const std::optional<std::string>& peer);

 private:
  struct Bucket {
    double reads = 0;
    std::chrono::steady_clock::time_point filled{};
  };
  // Tops the bucket up for the time since it was last filled.
  static void refill(Bucket& bucket, const ReadAllowance& allowance, std::chrono::steady_clock::time_point now);
  // Makes room for one more peer: those whose allowance is whole lose nothing by being dropped;
  // without one, the peer with the most left goes.
  void make_room(std::chrono::steady_clock::time_point now);

  std::shared_ptr<const runtime::Clock> clock_;
  const ReadAllowance per_peer_;
  const ReadAllowance all_peers_;
  std::mutex mutex_;  // guards all_ and peers_
  Bucket all_;
  std::map<std::string, Bucket, std::less<>> peers_;
};

// Orders kept at once, known or known not to exist; beyond them the oldest are dropped.
inline constexpr std::size_t kOrdersKept = 4096;
// How long an order's absence is believed: an order placed a moment later is seen then.
inline constexpr runtime::Duration kAbsenceKept = std::chrono::seconds(30);

class KnownOrders {
 public:
  explicit KnownOrders(std::shared_ptr<const runtime::Clock> clock) : clock_(std::move(clock)) {}

  // What is known of the order: its terms, or (inner none) that it did not exist within
  // kAbsenceKept; outer none when nothing is.
  std::optional<std::optional<ChainOrder>> order(std::uint64_t order_id);
  void remember_order(std::uint64_t order_id, const std::optional<ChainOrder>& order);
  bool is_public(std::uint64_t order_id);
  void remember_public(std::uint64_t order_id);

 private:
  struct Known {
    std::optional<ChainOrder> order;
    std::optional<std::chrono::steady_clock::time_point> absent_since;  // when it was last read as absent
    bool is_public = false;
    std::uint64_t added = 0;
  };
  // Requires: mutex_ held.
  Known& entry(std::uint64_t order_id);

  std::shared_ptr<const runtime::Clock> clock_;
  std::mutex mutex_;  // guards orders_ and added_
  std::map<std::uint64_t, Known> orders_;
  std::uint64_t added_ = 0;
};

}  // namespace vortan::features::offers
