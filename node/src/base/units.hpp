// Number texts shared by the whole node: the strict unsigned decimal form used for stored cursors,
// ids, counts and amounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vortan/core/arithmetic.hpp"

namespace vortan::units {

// ASCII digits with an optional leading plus sign; no minus sign, no spaces, not empty, at most
// 18446744073709551615. Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The same form up to 2^128 - 1.
std::optional<core::u128> parse_u128(std::string_view text);

// Plain base-10 digits: no sign, no leading zeros, "0" for zero.
std::string u128_text(core::u128 value);

}  // namespace vortan::units
