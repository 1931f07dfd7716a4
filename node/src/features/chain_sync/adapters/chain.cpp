/*
 * Turns the results of a chain client's reads into the records chain sync works with. View-call
 * results are converted field by field, amounts and addresses becoming text, while logs are
 * checked once more for their emitting address before they are returned. The helpers ahead of the
 * class build the topic words and the ordering that the transfer search relies on. Methods keep
 * their working data in their own coroutine and share only the client and the options.
 */
#include "features/chain_sync/adapters/chain.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"
#include "chain/calls.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::chain_sync {
namespace {

using runtime::Task;

// A topic is 32 bytes wide and an address fills its last 20, so the copy starts at offset 12 and
// bytes 0 to 11 stay zero. Placed at the front, the address would match no indexed address.
chain::Hash address_word(const Address& address) {
  chain::Hash word{};
  std::copy(address.bytes.begin(), address.bytes.end(), word.begin() + 12);
  return word;
}

// Hashed once, on the first call, and the reference stays valid afterwards. The signature must
// have no spaces or parameter names, or the hash differs from the one tokens emit.
const chain::Hash& transfer_topic() {
  static const chain::Hash topic = core::merkle::keccak256(std::string_view("Transfer(address,address,uint256)"));
  return topic;
}

// Absent positions sort before present ones.
bool earlier(const Log& a, const Log& b) {
  return std::pair(a.block_number, a.log_index) < std::pair(b.block_number, b.log_index);
}
bool same_position(const Log& a, const Log& b) {
  return a.block_number == b.block_number && a.log_index == b.log_index;
}

// An endpoint may answer more than it was asked for; only the emitter asked about counts.
std::vector<Log> emitted_by(std::vector<Log> logs, const Address& emitter) {
  std::erase_if(logs, [&](const Log& log) { return log.address != emitter; });
  return logs;
}

ContractSlot contract_slot(const chain::MarketSlot& found) {
  std::optional<std::string> provider;
  if (!found.provider.is_zero()) provider = found.provider.text();
  return ContractSlot{chain::hash_text(found.root),         found.leaf_count,         std::move(provider),
                      found.status,                         chain::amount_text(found.collateral),
                      found.first_period,                   found.last_proof_period, found.last_miss_period};
}

class ChainEventSource final : public EventSource {
 public:
  ChainEventSource(chain::ChainClient client, EventSourceOptions options)
      : client_(std::move(client)), options_(options) {}

  Task<std::uint64_t> block_number() const override { return client_.block_number(); }

  Task<std::vector<Log>> market_logs(std::uint64_t from, std::uint64_t to) const override {
    auto logs = co_await client_.logs(from, to);
    co_return emitted_by(std::move(logs), client_.market());
  }

  Task<std::uint64_t> block_time(std::uint64_t block) const override { return client_.block_time(block); }

  Task<OrderTerms> get_order(std::uint64_t order_id) const override {
    const auto order = co_await client_.read(chain::calls::get_order(order_id));
    // Filled by position in the declaration order of OrderTerms; neighbours share types, so two
    // swapped values would still compile.
    co_return OrderTerms{order.owner.text(), chain::amount_text(order.price), chain::amount_text(order.per_check),
                         order.duration,     order.shard_bytes,               order.step,
                         order.checks,       order.k,                         order.n};
  }

  Task<ContractSlot> get_slot(std::uint64_t order_id, std::uint32_t slot) const override {
    co_return contract_slot(co_await client_.read(chain::calls::get_slot(order_id, slot)));
  }

  Task<std::vector<ContractSlot>> get_slots(std::vector<SlotKey> keys) const override {
    std::vector<chain::Read<chain::MarketSlot>> reads;
    reads.reserve(keys.size());
    for (const auto& key : keys) reads.push_back(chain::calls::get_slot(key.order_id, key.slot));
    // contract_slot carries no key, so only the position in the result ties a slot to its key.
    const auto found = co_await client_.read_all(std::move(reads), options_.slot_batch);
    std::vector<ContractSlot> slots;
    slots.reserve(found.size());
    for (const auto& slot : found) slots.push_back(contract_slot(slot));
    co_return slots;
  }

  Task<OfferTerms> get_offer(Address provider) const override {
    const auto offer = co_await client_.read(chain::calls::get_offer(provider));
    // The view borrows the bytes of `offer`, which outlives it. They need not be valid UTF-8,
    // hence the conversion below.
    const std::string_view endpoint(reinterpret_cast<const char*>(offer.endpoint.data()), offer.endpoint.size());
    co_return OfferTerms{chain::amount_text(offer.price), text::to_valid_utf8(endpoint), offer.capacity_bytes,
                         offer.max_duration, offer.tolerance_bps, offer.auto_match, offer.active};
  }

  Task<std::vector<Log>> transfer_logs(Address token, Address wallet, std::uint64_t from,
                                       std::uint64_t to) const override {
    chain::LogFilter sent;
    sent.address = token;
    sent.from_block = from;
    sent.to_block = to;
    // Topic 1 is the sender and topic 2 the recipient, which this filter leaves open.
    sent.topics = {transfer_topic(), address_word(wallet)};
    chain::LogFilter received = sent;
    // The empty position matches any sender, so the wallet is compared with the recipient.
    received.topics = {transfer_topic(), std::nullopt, address_word(wallet)};

    auto logs = co_await client_.logs(sent);
    auto incoming = co_await client_.logs(received);
    logs.insert(logs.end(), std::make_move_iterator(incoming.begin()), std::make_move_iterator(incoming.end()));
    logs = emitted_by(std::move(logs), token);
    // std::unique drops only adjacent equals, so the sort must come first. Sent (10,2), (12,0) and
    // received (10,2), (11,5) become (10,2), (10,2), (11,5), (12,0), and three logs remain.
    std::stable_sort(logs.begin(), logs.end(), earlier);
    // A transfer from the wallet to itself comes back from both queries.
    logs.erase(std::unique(logs.begin(), logs.end(), same_position), logs.end());
    co_return logs;
  }

 private:
  chain::ChainClient client_;
  EventSourceOptions options_;
};

}  // namespace

std::shared_ptr<const EventSource> make_event_source(chain::ChainClient client, EventSourceOptions options) {
  return std::make_shared<ChainEventSource>(std::move(client), options);
}

}  // namespace vortan::features::chain_sync
