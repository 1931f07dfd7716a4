/*
 * Builds a provider and an owner around one order on the dev chain. offer_and_order sets up the
 * provider's services, posts its offer and places the order; sync_mirror then copies the market's
 * events into the provider's database, and accept_shard hands over the data. match_a_slot runs
 * these steps in turn, and hold_orders repeats the later ones for more orders. The services share
 * one pool and one manual clock, except the mirror, which runs on the system's clock.
 */
#include "support/matched_slot.hpp"

#include <chrono>
#include <random>
#include <vector>

#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "features/chain_sync/adapters/chain.hpp"
#include "features/offers/adapters/chain.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/key_sender.hpp"
#include "support/merkle_reference.hpp"
#include "support/streams.hpp"
#include "support/test_node.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::test_support {

// Relies on the order of declaration: `dir` exists before the pool opens a file in it, and the
// pool before the mirror that uses it.
MatchedSlotDevChain::MatchedSlotDevChain()
    : pool(runtime::block_on(db::open(dir.path() / "node.db"))),
      mirror(std::make_shared<features::chain_sync::ChainSyncService>(pool, std::make_shared<runtime::SystemClock>(), 0)) {}

nlohmann::json MatchedSlotDevChain::send(std::size_t from, const std::string& data) const {
  return chain().send_transaction(account(from), deployment().market, data);
}

chain::ChainClient MatchedSlotDevChain::client_of(std::size_t account_index) const {
  return chain::connect_provider(chain_settings(deployment()))
      .with_sender(std::make_shared<KeySender>(deployment().rpc_url, deployment().accounts.at(account_index).private_key,
                                               chain::SigningOptions{std::chrono::milliseconds(20)}));
}

// Has to run before hold_orders, because `offers` is empty until it is created here.
std::string MatchedSlotDevChain::offer_and_order(std::uint64_t duration) {
  adapter.emplace(chain::ChainAdapter{client_of(2), pool, clock});
  offers_port = features::offers::make_offers_chain(*adapter);
  storage = std::make_shared<features::storage::StorageService>(pool, dir.path() / "storage", 1 << 30, clock);
  offers = std::make_shared<features::offers::OfferService>(storage, offers_port, mirror, clock, pool);
  offers->set_endpoint(R"({"id":"ab","addrs":[{"Relay":"https://relay.example/"}]})");
  runtime::block_on(
      offers->post_offer(features::offers::OfferInput{price, 1 << 20, 1000, 0, true}, *offers->endpoint()));

  // A fixed seed gives the same shard, and so the same root, on each run: 300 leaves of 32 bytes,
  // 9,600 bytes.
  std::mt19937 generator(5);
  std::string data(kMatchedLeaves * 32, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
  const std::string root = hex::encode(naive_root(bytes));
  // A filler root for slots 1 and 2, for which the fixture makes no data.
  const std::string other_root(64, '7');
  // The owner approves the market before ordering. The amount is the largest uint256, so
  // hold_orders can place more orders without approving again.
  chain().send_transaction(account(1), deployment().usdg,
                           calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
  // Seven head words come first, the last three being byte offsets of the arrays' tails. The roots
  // start at 7 * 32 = 224; a length and three entries take 128 bytes, so the sizes start at 352
  // and the bytes at 480. A change in the number of arguments or slots moves these offsets.
  send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                   {word(price), word(duration), word(data.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                    word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                    word(3) + word(kMatchedLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
  return data;
}

void MatchedSlotDevChain::sync_mirror() const {
  const auto source = features::chain_sync::make_event_source(chain::connect_provider(chain_settings(deployment())));
  // A round that applies nothing means the mirror has caught up.
  while (runtime::block_on(features::chain_sync::apply_round(*mirror, *source)) > 0) {
  }
}

// The order numbers are not part of the transaction, so `from` must be the number the market gives
// next: 2 after offer_and_order on a new chain. With `from` above `to` no order is placed.
void MatchedSlotDevChain::hold_orders(const std::string& data, std::uint64_t from, std::uint64_t to,
                                      std::uint64_t duration) {
  const auto bytes = std::vector<std::uint8_t>(data.begin(), data.end());
  const std::string root = hex::encode(naive_root(bytes));
  const std::string other_root(64, '7');
  for (std::uint64_t order = from; order <= to; ++order) {
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(price), word(duration), word(data.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                      word(7 * 32 + 8 * 32), word(3) + root + other_root + other_root,
                      word(3) + word(kMatchedLeaves) + word(1) + word(1), word(1) + "c0" + std::string(62, '0')}));
  }
  // The provider takes puts of the orders its mirror holds.
  sync_mirror();
  for (std::uint64_t order = from; order <= to; ++order) {
    // A new reader for each order, as accepting a shard reads the stream through.
    vortan::testing::TextReader stream(data, 1 << 14);
    runtime::block_on(offers->accept_shard(order, 0, data.size(), stream));
  }
}

void MatchedSlotDevChain::match_a_slot(std::uint64_t duration) {
  const std::string data = offer_and_order(duration);
  sync_mirror();
  vortan::testing::TextReader stream(data, 1 << 14);
  runtime::block_on(offers->accept_shard(1, 0, data.size(), stream));
}

void MatchedSlotDevChain::clock_to(std::uint64_t timestamp) const {
  // The clock moves by a step, not to a time: from 1,700,000,000 to 1,700,000,060 it advances 60
  // seconds. An earlier timestamp would give a negative step.
  clock->advance(std::chrono::seconds(static_cast<std::int64_t>(timestamp - clock->now())));
}

void MatchedSlotDevChain::move_to(std::uint64_t timestamp) {
  // Sets the time of the next block only, so a block is mined to make it the chain's time before
  // the clock follows.
  chain().set_next_block_timestamp(timestamp);
  chain().mine();
  clock_to(timestamp);
}

std::size_t MatchedSlotDevChain::accepted_proofs() const {
  // An event's first topic is the Keccak-256 hash of its signature; a different spelling or
  // argument type would match no log and count zero. The search starts at block 0 and covers the
  // market's address.
  const auto topic = core::merkle::keccak256(core::bytes_of("ProofAccepted(address,address,uint64,uint64)"));
  const auto logs = chain().rpc("eth_getLogs", nlohmann::json::array({nlohmann::json{
                                                   {"address", deployment().market},
                                                   {"fromBlock", "0x0"},
                                                   {"topics", nlohmann::json::array({hex::encode_prefixed(topic)})}}}));
  return logs.size();
}

chain::U256 MatchedSlotDevChain::usdg_balance(std::size_t account_index) const {
  const auto answer = chain().call(deployment().usdg, calldata("balanceOf(address)", {address_word(account(account_index))}));
  return chain::U256(answer);  // "0x" and the 32-byte word
}

}  // namespace vortan::test_support
