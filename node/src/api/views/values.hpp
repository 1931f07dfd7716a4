// Small value helpers that the views, the commands and the publisher share: lenient readers of
// stored amounts and event data, the strict reader of a typed address, and the node's own text
// forms of addresses, the wallet address and the time. The stored forms' strict readers live with
// their data (hex::parse_hex32, units::parse_u64, storage::parse_shard_state,
// proofs::parse_proof_state, db::to_i64). Pure functions apart from the two that read a service;
// safe from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "vortan/core/arithmetic.hpp"

namespace vortan::runtime {
class Clock;
}
namespace vortan::features::chain_sync {
struct ChainEvent;
}
namespace vortan::features::wallet {
class WalletState;
}

namespace vortan::api::views {

inline constexpr std::string_view kInvalidAddress = sentence::kInvalidAddress;

// An address typed by the user: one optional "0x" or "0X", then exactly 40 hexadecimal digits of
// either case; no checksum test. Throws NodeError InvalidInput "Invalid address.".
hex::Address parse_address(std::string_view text);

// A stored amount or an amount of event data: an optional leading "+", then decimal digits only,
// at most 2^128 - 1. Anything else (empty, a lone sign, "-", other characters, overflow) is 0.
core::u128 parse_u128(std::string_view text);

// The named member of a JSON object read by parse_u128 when it is a string; 0 for a missing or
// non-string member and for a value that is no object.
core::u128 json_amount(const nlohmann::json& value, std::string_view member);

// The event row's `data` parsed as JSON; null when it does not parse.
nlohmann::json event_json(const features::chain_sync::ChainEvent& event);

// "0x" and 40 lower-case hexadecimal digits.
std::string address_hex(const hex::Address& address);

// The node's current wallet address as address_hex writes it, or "" when the node has none. Takes
// the wallet state's lock only to copy the address.
std::string wallet_address_text(const features::wallet::WalletState& wallet);

// Whether a slot's mirrored period (first, last proof, last miss) is a period: set, and from 1 to
// 2^63 - 2 (0 stands for none).
bool is_slot_period(const std::optional<std::int64_t>& period);

// The clock's current time in whole seconds since 1970 (0 before it).
std::uint64_t clock_now(const runtime::Clock& clock);

}  // namespace vortan::api::views
