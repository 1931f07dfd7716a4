#include "features/public_read/service.hpp"

#include <algorithm>

namespace vortan::features::public_read {

std::string read_permit_message(std::string_view owner, std::uint64_t expiry) {
  std::string lowered(owner);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return "vortan-read:" + lowered + ":" + std::to_string(expiry);
}

}  // namespace vortan::features::public_read
