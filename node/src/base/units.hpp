// Number texts shared by the whole node: the strict unsigned decimal form used for stored cursors,
// ids and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vortan::units {

// ASCII digits with an optional leading plus sign; no minus sign, no spaces, not empty, at most
// 18446744073709551615. Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace vortan::units
