#include "features/upload/tar.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace vortan::features::upload::tar {
namespace {

constexpr std::size_t kNameField = 100;
constexpr std::string_view kLongLinkName = "././@LongLink";

using Header = std::array<std::uint8_t, kBlock>;

// A numeric field: octal digits with leading zeros and a closing NUL while the value fits, else
// GNU's base-256 form (the top bit of the first byte set, the value big-endian in the rest).
void put_number(Header& header, std::size_t offset, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  const bool fits_octal = digits >= 22 || value < (std::uint64_t{1} << (3 * digits));
  if (fits_octal) {
    for (std::size_t i = digits; i-- > 0;) {
      header[offset + i] = static_cast<std::uint8_t>('0' + (value & 7));
      value >>= 3;
    }
    header[offset + digits] = 0;
    return;
  }
  std::fill_n(header.begin() + static_cast<std::ptrdiff_t>(offset), width, 0);
  for (std::size_t i = width; i-- > 1 && value != 0;) {
    header[offset + i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  header[offset] = 0x80;
}

void put_text(Header& header, std::size_t offset, std::size_t width, std::string_view text) {
  std::copy_n(text.begin(), std::min(width, text.size()), header.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The sum of the header's bytes with the checksum field read as spaces, as six octal digits, a NUL
// and a space.
void put_checksum(Header& header) {
  std::fill_n(header.begin() + 148, 8, ' ');
  std::uint32_t sum = 0;
  for (const std::uint8_t byte : header) sum += byte;
  put_number(header, 148, 7, sum);
  header[155] = ' ';
}

Header header_of(std::string_view name, char type, std::uint32_t mode, std::uint64_t size, std::uint64_t mtime) {
  Header header{};
  put_text(header, 0, kNameField, name);
  put_number(header, 100, 8, mode);
  put_number(header, 108, 8, 0);  // owner id
  put_number(header, 116, 8, 0);  // group id
  put_number(header, 124, 12, size);
  put_number(header, 136, 12, mtime);
  header[156] = static_cast<std::uint8_t>(type);
  // The GNU magic: "ustar" and a space, then the version " " and a NUL.
  put_text(header, 257, 8, std::string_view("ustar  \0", 8));
  put_checksum(header);
  return header;
}

void append(std::vector<std::uint8_t>& out, const Header& header) { out.insert(out.end(), header.begin(), header.end()); }

}  // namespace

std::uint64_t padded(std::uint64_t bytes) noexcept {
  const std::uint64_t rest = bytes % kBlock;
  if (rest == 0) return bytes;
  const std::uint64_t extra = kBlock - rest;
  return bytes > std::numeric_limits<std::uint64_t>::max() - extra ? std::numeric_limits<std::uint64_t>::max()
                                                                   : bytes + extra;
}

std::uint64_t header_bytes(std::uint64_t name_bytes) noexcept {
  if (name_bytes <= kNameField) return kBlock;
  return 2 * kBlock + padded(name_bytes + 1);
}

std::vector<std::uint8_t> entry_headers(const Entry& entry) {
  std::vector<std::uint8_t> out;
  if (entry.name.size() > kNameField) {
    // The whole name and its terminating NUL as the data of a long-name entry; the entry's own
    // header then holds its first 100 bytes.
    append(out, header_of(kLongLinkName, 'L', 0, entry.name.size() + 1, 0));
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.resize(out.size() + padded(entry.name.size() + 1) - entry.name.size(), 0);
  }
  append(out, header_of(entry.name, entry.folder ? '5' : '0', entry.mode, entry.folder ? 0 : entry.size, entry.mtime));
  return out;
}

}  // namespace vortan::features::upload::tar
