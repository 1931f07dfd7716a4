/*
 * Answers chain queries from the members a test has filled in. A call first goes through note(),
 * which runs the hook and records the text, and then looks up its answer. Unknown blocks, orders
 * and slots fail with a chain error, while an unknown offer gives blank terms. The functions in
 * `logs` build topics and data as 32-byte big-endian words for the scripted logs.
 */
#include "support/scripted_event_source.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::test_support {

using features::chain_sync::ContractSlot;
using features::chain_sync::OfferTerms;
using features::chain_sync::OrderTerms;
using runtime::Task;

namespace {

bool in_range(const chain::Log& log, std::uint64_t from, std::uint64_t to) {
  // Both ends count: 5 to 7 takes blocks 5 and 7. A log without a block passes for any range.
  return !log.block_number || (*log.block_number >= from && *log.block_number <= to);
}

}  // namespace

// A plain text prefix: "market_logs 1" also counts "market_logs 10 20", so end a number with a
// space to match it exactly.
std::size_t ScriptedEventSource::count(std::string_view prefix) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(prefix); }));
}

void ScriptedEventSource::note(std::string call) const {
  // The hook runs before the call is recorded, so a call that it fails by throwing does not appear
  // in `calls`.
  if (before) before(call);
  calls.push_back(std::move(call));
}

Task<std::uint64_t> ScriptedEventSource::block_number() const {
  note("block_number");
  co_return head;
}

Task<std::vector<chain::Log>> ScriptedEventSource::market_logs(std::uint64_t from,
                                                                             std::uint64_t to) const {
  note("market_logs " + std::to_string(from) + " " + std::to_string(to));
  std::vector<Log> found;
  for (const auto& log : logs) {
    if (in_range(log, from, to)) found.push_back(log);
  }
  co_return found;
}

Task<std::uint64_t> ScriptedEventSource::block_time(std::uint64_t block) const {
  note("block_time " + std::to_string(block));
  const auto time = block_times.find(block);
  if (time == block_times.end()) throw NodeError::chain("Block " + std::to_string(block) + " not found.");
  co_return time->second;
}

Task<OrderTerms> ScriptedEventSource::get_order(std::uint64_t order_id) const {
  note("get_order " + std::to_string(order_id));
  const auto order = orders.find(order_id);
  // The call is already recorded by now, unlike one that the hook fails.
  if (order == orders.end()) throw NodeError::chain("execution reverted: OrderNotFound()");
  co_return order->second;
}

Task<ContractSlot> ScriptedEventSource::get_slot(std::uint64_t order_id, std::uint32_t slot) const {
  note("get_slot " + std::to_string(order_id) + " " + std::to_string(slot));
  const auto found = slots.find({order_id, slot});
  if (found == slots.end()) throw NodeError::chain("execution reverted: SlotNotFound()");
  co_return found->second;
}

Task<std::vector<ContractSlot>> ScriptedEventSource::get_slots(std::vector<features::chain_sync::SlotKey> keys) const {
  std::vector<ContractSlot> found;
  // Recorded as separate "get_slot" calls, with no entry for the group. The first missing slot
  // fails the whole request, and the keys after it are not asked for.
  for (const auto& key : keys) found.push_back(co_await get_slot(key.order_id, key.slot));
  co_return found;
}

Task<OfferTerms> ScriptedEventSource::get_offer(Address provider) const {
  note("get_offer " + provider.text());
  const auto offer = offers.find(provider.text());
  // An address without an offer is an ordinary answer here, not an error as for orders and slots.
  co_return offer == offers.end() ? OfferTerms{"0", "", 0, 0, 0, false, false} : offer->second;
}

Task<std::vector<chain::Log>> ScriptedEventSource::transfer_logs(Address, Address, std::uint64_t from,
                                                                               std::uint64_t to) const {
  // The token and the wallet are neither recorded nor used for filtering, so a test sees only the
  // range.
  note("transfer_logs " + std::to_string(from) + " " + std::to_string(to));
  std::vector<Log> found;
  for (const auto& log : transfers) {
    if (in_range(log, from, to)) found.push_back(log);
  }
  co_return found;
}

namespace logs {

Hash topic0(std::string_view signature) { return core::merkle::keccak256(signature); }

Hash u64_topic(std::uint64_t value) {
  Hash topic{};
  // The lowest byte goes last: 258 (0x0102) sets topic[31] to 2 and topic[30] to 1, and the rest
  // stay zero.
  for (int i = 0; i < 8; ++i) topic[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return topic;
}

Hash address_topic(const chain::Address& address) {
  Hash topic{};
  // An address is 20 bytes long and fills the end of the word, after 12 zero bytes.
  std::copy(address.bytes.begin(), address.bytes.end(), topic.begin() + 12);
  return topic;
}

chain::Bytes word(std::uint64_t value) {
  const auto topic = u64_topic(value);
  return {topic.begin(), topic.end()};
}

chain::Bytes concat(std::initializer_list<chain::Bytes> parts) {
  chain::Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

chain::Log at(std::optional<std::uint64_t> block, std::optional<std::uint64_t> log_index,
                            std::vector<Hash> topics, chain::Bytes data) {
  chain::Log log;
  log.block_number = block;
  log.log_index = log_index;
  log.topics = std::move(topics);
  log.data = std::move(data);
  // Block 7 with log index 2 gives the number 7002. Hashes stay distinct while indexes are below
  // 1000: block 7 with index 1000 would equal block 8 with index 0. A log that lacks either
  // position keeps the default hash.
  if (block && log_index) log.transaction_hash = u64_topic(*block * 1000 + *log_index);
  return log;
}

}  // namespace logs

}  // namespace vortan::test_support
