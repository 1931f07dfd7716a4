// A provider for the owner's road on the dev chain, built from the net layer and the chain client:
// it posts an offer whose endpoint is its own loopback peer address and takes shard puts over
// QUIC. A matching provider reads the shard, builds its Merkle tree, proves the check leaves the
// latest block picks and matches the slot from its dev account before it answers; a silent one
// never reads and never answers (until it is destroyed); a shut-out one refuses every put at once as
// busy with another shard of the order, as a provider whose room for the order another party's
// puts hold. Two more match and then answer as a
// provider confused about its own slot might: with a CONFLICT refusal, or never. A paced provider
// reads a piece of the shard for each second of a given clock and takes a while on it before it
// matches, as a slow link and a large tree would. Safe to use from many tasks at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/runtime/cancel.hpp"
#include "base/runtime/wake_signal.hpp"
#include "chain/client.hpp"
#include "net/quic/peer_net.hpp"
#include "net/server.hpp"
#include "support/dev_chain.hpp"

namespace vortan::test_support {

class ProviderHarness final : public net::ShardHandler {
 public:
  enum class Behaviour { Match, Silent, ShutOut, MatchThenRefuse, MatchThenHold };

  ProviderHarness(const Deployment& deployment, std::size_t account, Behaviour behaviour);
  ~ProviderHarness() override;

  // Starts the endpoint, approves the market for its collateral and posts the offer (automatic
  // matching on, capacity 1 GiB, 100,000 periods).
  runtime::Task<void> start(std::string price, std::uint32_t tolerance_bps);
  std::string address() const;  // lower-case
  std::string endpoint() const;
  // Puts received, and slots matched on chain.
  int puts() const { return puts_.load(); }
  int matched() const { return matched_.load(); }
  // From now on a put reads its shard a piece of `piece` bytes at a time, each only once the test
  // has let it (`let_one`), and after the last one waits for `hold` more before it matches: the
  // test moves its clock between them, so that the shard takes a second of that clock a piece.
  // Requires: called before the put.
  void pace_reads(std::size_t piece, int hold);
  void let_one() { gate_.notify(); }
  // The pieces and the waits after the last one taken so far, and whether a put is running.
  int taken() const { return taken_.load(); }
  bool busy() const { return busy_.load(); }
  void stop();

  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override;
  runtime::Task<net::ShardReply> get(std::uint64_t, std::uint32_t, std::uint64_t,
                                     const std::optional<net::wire::ReadAuth>&) override;
  runtime::Task<net::SegmentReply> segment(std::uint64_t, std::uint32_t, std::uint64_t, std::uint32_t,
                                           const std::optional<net::wire::ReadAuth>&) override;
  runtime::Task<void> receipt(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t,
                              const std::string&) override;

 private:
  runtime::Task<void> next_turn();  // the test's leave for the next piece or wait

  const Deployment& deployment_;
  Behaviour behaviour_;
  chain::ChainClient client_;
  std::shared_ptr<net::quic::PeerNet> net_;
  runtime::CancelToken released_;  // ends a silent provider's waits
  std::atomic<int> puts_{0};
  std::atomic<int> matched_{0};
  std::size_t piece_ = 0;
  int hold_ = 0;
  runtime::WakeSignal gate_;
  std::atomic<int> taken_{0};
  std::atomic<bool> busy_{false};
};

}  // namespace vortan::test_support
