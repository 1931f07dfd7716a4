// The node's one shard handler, held by both request servers (peer streams and data channels) for
// the whole run. It passes every request to the hosting side's handler installed at that moment,
// and refuses them all while none is (before the first installation, and once the storage folder
// is removed). New shards (puts) pass only while the intake is open, that is while hosting is on:
// with hosting off the shards already held are still served and their receipts taken. Safe to use
// from any task; installing a new handler waits only for copies being taken, never for requests in
// flight, which finish on the handler they took. The forwarder of one peer (for_peer) shares the
// installed handler and the intake switch, and hands each request to that handler's own for the peer.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/sync.hpp"
#include "net/server.hpp"

namespace vortan::app {

inline constexpr std::string_view kNotTakingShardsText = "This provider is not taking new shards: its hosting is off.";

class ForwardingHandler final : public net::ShardHandler {
 public:
  using ShardHandler = net::ShardHandler;

  ForwardingHandler() : slot_(std::make_shared<Slot>()) {}

  // The installed handler, or NodeError::Coded "Hosting is not enabled on this node." (NotReady).
  runtime::Task<std::shared_ptr<ShardHandler>> current();

  // Replaces the installed handler; the previous one lives on in the requests still using it.
  // Requires: `handler` is not null.
  runtime::Task<void> install(std::shared_ptr<ShardHandler> handler);

  // Drops the installed handler: from now on every request is refused as not hosting, while
  // requests already in flight finish on the handler they took.
  runtime::Task<void> clear();

  // Opens or closes the intake of new shards; closed at first.
  void set_intake_open(bool open) { slot_->intake_open.store(open, std::memory_order_release); }
  bool intake_open() const { return slot_->intake_open.load(std::memory_order_acquire); }

  // A forwarder over the same installed handler that passes on the peer's requests as that peer's.
  std::shared_ptr<ShardHandler> for_peer(const std::string& peer) override;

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

 private:
  struct Slot {
    // Empty until the first installation and after clear().
    runtime::AsyncRwLock<std::shared_ptr<ShardHandler>> installed;
    std::atomic<bool> intake_open{false};
  };
  ForwardingHandler(std::shared_ptr<Slot> slot, std::string peer) : slot_(std::move(slot)), peer_(std::move(peer)) {}
  // current(), as the handler of peer_ when it keeps its peers apart.
  runtime::Task<std::shared_ptr<ShardHandler>> serving();

  std::shared_ptr<Slot> slot_;  // shared with the forwarders of single peers
  std::optional<std::string> peer_;
};

}  // namespace vortan::app
