/*
 * Small conversions shared by the API views, between text or JSON and typed values. Failures are
 * treated in two ways: a bad address throws, while a bad amount reads as 0 and bad event data as
 * null, so that one damaged record does not fail a whole view.
 */
#include "api/views/values.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/units.hpp"
#include "features/chain_sync/repo.hpp"
#include "features/wallet/service.hpp"

namespace vortan::api::views {

// The checked optional is the gate: callers get a parsed address or an invalid-input NodeError.
hex::Address parse_address(std::string_view text) {
  const auto address = hex::Address::parse(text);
  if (!address) throw NodeError::invalid_input(std::string(kInvalidAddress));
  return *address;
}

// Text that does not parse gives 0, so the result cannot tell a bad amount from a real zero.
core::u128 parse_u128(std::string_view text) { return units::parse_u128(text).value_or(0); }

// Amounts count only as JSON strings: a member "5" reads as 5, but the number 5 reads as 0, as
// does a missing member or a value that is no object.
core::u128 json_amount(const nlohmann::json& value, std::string_view member) {
  if (!value.is_object()) return 0;
  const auto found = value.find(member);
  if (found == value.end() || !found->is_string()) return 0;
  return parse_u128(found->get_ref<const std::string&>());
}

nlohmann::json event_json(const features::chain_sync::ChainEvent& event) {
  // Parsed without exceptions: a row whose data does not parse reads as null, as if it had none.
  auto parsed = nlohmann::json::parse(event.data, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

std::string address_hex(const hex::Address& address) { return address.text(); }

// Gives empty text when the wallet has no address, so callers test for emptiness.
std::string wallet_address_text(const features::wallet::WalletState& wallet) {
  const auto address = wallet.address();
  return address ? address_hex(*address) : std::string();
}

// Presence is tested first, so an empty optional is never dereferenced. The largest 64-bit value
// is excluded along with 0 and negative ones.
bool is_slot_period(const std::optional<std::int64_t>& period) {
  return period && *period >= 1 && *period <= std::numeric_limits<std::int64_t>::max() - 1;
}

std::uint64_t clock_now(const runtime::Clock& clock) { return clock.now(); }

}  // namespace vortan::api::views
