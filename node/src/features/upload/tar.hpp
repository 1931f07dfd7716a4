// The headers of a GNU-format tar archive, as the pack step writes a folder: 512-byte ustar
// headers with the GNU magic, a GNU long-name entry ("././@LongLink", type 'L') before a name of
// more than 100 bytes, sizes in base-256 once they pass eleven octal digits. Pure; safe from any
// thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vortan::features::upload::tar {

inline constexpr std::uint64_t kBlock = 512;
// The two zero blocks that end an archive.
inline constexpr std::uint64_t kEndBytes = 2 * kBlock;

struct Entry {
  // Relative, components joined by "/"; a folder's name ends in "/".
  std::string_view name;
  bool folder = false;
  std::uint64_t size = 0;  // 0 for a folder
  std::uint32_t mode = 0;  // permission bits, 0755 and so on
  std::uint64_t mtime = 0;  // whole seconds since 1970
};

// The header blocks of the entry: a long-name entry with its name blocks when the name has more
// than 100 bytes, then the entry's own header.
std::vector<std::uint8_t> entry_headers(const Entry& entry);

// The length of entry_headers for a name of that many bytes (a folder's trailing "/" included).
std::uint64_t header_bytes(std::uint64_t name_bytes) noexcept;

// Bytes rounded up to whole blocks, saturating.
std::uint64_t padded(std::uint64_t bytes) noexcept;

}  // namespace vortan::features::upload::tar
