// A provider (dev account 2) that holds slot 0 of an order placed by an owner (dev account 1) on
// the dev chain: the provider's database file, shard store, offers service and chain adapter, and
// a virtual clock that the test moves along with the chain, and its mirror of the market. The order
// has three slots of one data shard; the provider accepts and matches slot 0 through its real
// offers service, its mirror brought up to the chain first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/runtime/virtual_clock.hpp"
#include "chain/adapter.hpp"
#include "features/chain_sync/service.hpp"
#include "features/offers/ports.hpp"
#include "features/offers/service.hpp"
#include "features/storage/service.hpp"
#include "store/db/pool.hpp"
#include "support/dev_chain.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::test_support {

class MatchedSlotDevChain : public DevChainTest {
 protected:
  static constexpr std::uint64_t kMatchedLeaves = 300;
  static constexpr std::uint64_t kMatchedPrice = 1'000'000;

  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  nlohmann::json send(std::size_t from, const std::string& data) const;
  // A chain client of the dev account, signing with its key.
  chain::ChainClient client_of(std::size_t account_index) const;

  // Posts the provider's offer and places the owner's order (order 1) of `duration` periods; the
  // shard of its slot 0.
  std::string offer_and_order(std::uint64_t duration);
  // offer_and_order, then the provider accepts and matches slot 0 of order 1.
  void match_a_slot(std::uint64_t duration);
  // Orders `from` to `to` of the owner, each of three slots whose slot 0 holds `data` (the shard
  // offer_and_order returned), the provider accepting and matching slot 0 of each.
  void hold_orders(const std::string& data, std::uint64_t from, std::uint64_t to, std::uint64_t duration);
  // Brings the provider's mirror of the market up to the chain's head, as its sync task would.
  void sync_mirror() const;
  // Mines a block at `timestamp` and moves the clock there. Requires: not before the clock's now.
  void move_to(std::uint64_t timestamp);
  // Moves the clock to `timestamp`. Requires: not before its now.
  void clock_to(std::uint64_t timestamp) const;
  // The USDG balance of the account in base units.
  chain::U256 usdg_balance(std::size_t account_index) const;
  // The market's ProofAccepted logs so far.
  std::size_t accepted_proofs() const;

  // The offer's and the order's price; set before the order is placed. At the default a check
  // costs one base unit, whose provider's share rounds down to nothing.
  std::uint64_t price = kMatchedPrice;

  vortan::testing::TempDir dir;
  db::Pool pool;
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::optional<chain::ChainAdapter> adapter;
  std::shared_ptr<const features::offers::OffersChain> offers_port;
  std::shared_ptr<features::storage::StorageService> storage;
  std::shared_ptr<features::offers::OfferService> offers;
  // On the system's clock: a put of an order it lacks waits for its next pass that long at most.
  std::shared_ptr<features::chain_sync::ChainSyncService> mirror;

 public:
  MatchedSlotDevChain();
};

}  // namespace vortan::test_support
