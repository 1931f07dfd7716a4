// An event source whose chain is a script: a head, logs, block times and the contract's orders,
// slots and offers, held in plain members that a test sets. Records every call it answers, and
// fails a call when the test's hook says so. For the cases a real chain cannot produce (logs
// without positions, a block time that is missing mid-window). Used from one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/chain_sync/ports.hpp"

namespace vortan::test_support {

class ScriptedEventSource final : public features::chain_sync::EventSource {
 public:
  using Log = chain::Log;
  using Address = chain::Address;

  std::uint64_t head = 0;
  // Market logs, returned for a range when their block lies in it (or they carry no block).
  std::vector<Log> logs;
  // Transfer logs, returned when their block lies in the range, whoever the wallet is.
  std::vector<Log> transfers;
  std::map<std::uint64_t, std::uint64_t> block_times;
  std::map<std::uint64_t, features::chain_sync::OrderTerms> orders;
  std::map<std::pair<std::uint64_t, std::uint32_t>, features::chain_sync::ContractSlot> slots;
  std::map<std::string, features::chain_sync::OfferTerms> offers;  // by address text
  // Called with the text of each call before it is answered; may throw to fail it.
  std::function<void(const std::string& call)> before;

  // "block_number", "market_logs 1 5000", "block_time 7", "get_order 3", "get_slot 3 0",
  // "get_offer 0x...", "transfer_logs 1 5000", in order.
  mutable std::vector<std::string> calls;
  std::size_t count(std::string_view prefix) const;

  runtime::Task<std::uint64_t> block_number() const override;
  runtime::Task<std::vector<Log>> market_logs(std::uint64_t from, std::uint64_t to) const override;
  runtime::Task<std::uint64_t> block_time(std::uint64_t block) const override;
  runtime::Task<features::chain_sync::OrderTerms> get_order(std::uint64_t order_id) const override;
  runtime::Task<features::chain_sync::ContractSlot> get_slot(std::uint64_t order_id, std::uint32_t slot) const override;
  // Each slot as get_slot reads it, one after the other.
  runtime::Task<std::vector<features::chain_sync::ContractSlot>> get_slots(
      std::vector<features::chain_sync::SlotKey> keys) const override;
  runtime::Task<features::chain_sync::OfferTerms> get_offer(Address provider) const override;
  runtime::Task<std::vector<Log>> transfer_logs(Address token, Address wallet, std::uint64_t from,
                                                std::uint64_t to) const override;

 private:
  void note(std::string call) const;
};

// Raw logs of the market's and the token's events, built from their signatures and words.
namespace logs {

using chain::Hash;

Hash topic0(std::string_view signature);
Hash u64_topic(std::uint64_t value);
Hash address_topic(const chain::Address& address);
// One 32-byte data word of an unsigned integer.
chain::Bytes word(std::uint64_t value);
chain::Bytes concat(std::initializer_list<chain::Bytes> parts);

chain::Log at(std::optional<std::uint64_t> block, std::optional<std::uint64_t> log_index,
                            std::vector<Hash> topics, chain::Bytes data = {});

}  // namespace logs

}  // namespace vortan::test_support
