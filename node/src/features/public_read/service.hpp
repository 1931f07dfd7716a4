// The text an owner signs to let providers serve its non-public data to this node for a while.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vortan::features::public_read {

// "vortan-read:{owner}:{expiry}", the owner in lower case, the expiry in Unix seconds.
std::string read_permit_message(std::string_view owner, std::uint64_t expiry);

}  // namespace vortan::features::public_read
