/*
 * Reads a GNU tar stream forward, in blocks of 512 bytes, through the caller's read callback.
 * next() checks a header, turns its name into a path below the top folder and notes the size in
 * data_left_; copy_data then drains that data and its padding, which leaves the stream at the next
 * header. The two must alternate for files with data, as next() refuses while data_left_ is not
 * zero. Input that breaks the format throws through refuse.
 */
#include "features/download/untar.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/error.hpp"

namespace vortan::features::download::untar {
namespace {

constexpr std::size_t kBlock = 512;
using Block = std::array<std::uint8_t, kBlock>;

[[noreturn]] void refuse(const std::string& why) { throw NodeError::invalid_input("not a folder archive: " + why); }

// Rounds up to whole blocks: 0 stays 0, 1 gives 512 and 513 gives 1024. The sum cannot wrap for a
// size from number(), which stays below 2^63.
std::uint64_t padded(std::uint64_t bytes) { return (bytes + kBlock - 1) / kBlock * kBlock; }

// A numeric field: octal digits (spaces and NULs around them) or GNU's base-256 form.
std::uint64_t number(const Block& block, std::size_t offset, std::size_t width) {
  if (block[offset] & 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = offset + 1; i < offset + width; ++i) {
      // The top byte must be free before the shift by 8, or its bits would be lost unnoticed.
      if (value >> 56) refuse("a number too large");
      value = value << 8 | block[i];
    }
    // Only 0x80 may lead, so a negative number (first byte 0xFF) is refused.
    if (block[offset] != 0x80 || value >> 62) refuse("a number too large");
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = offset;
  while (i < offset + width && block[i] == ' ') ++i;
  bool digits = false;
  for (; i < offset + width && block[i] >= '0' && block[i] <= '7'; ++i) {
    if (value >> 60) refuse("a number too large");
    value = value << 3 | static_cast<std::uint64_t>(block[i] - '0');
    digits = true;
  }
  for (; i < offset + width; ++i) {
    if (block[i] != ' ' && block[i] != 0) refuse("a number field that is no number");
  }
  if (!digits) refuse("an empty number field");
  return value;
}

bool checksum_holds(const Block& block) {
  std::uint64_t sum = 0;
  // The checksum's own eight bytes count as spaces, since the sum is made before they are filled
  // in.
  for (std::size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return number(block, 148, 8) == sum;
}

std::string field_text(const Block& block, std::size_t offset, std::size_t width) {
  const auto begin = block.begin() + static_cast<std::ptrdiff_t>(offset);
  const auto end = std::find(begin, begin + static_cast<std::ptrdiff_t>(width), 0);
  return std::string(begin, end);
}

// The path below the top folder, or a refusal: plain components only, the first one the top.
std::string path_below(std::string_view name, bool folder, const std::string& top) {
  if (folder && name.ends_with('/')) name.remove_suffix(1);
  std::string path;
  bool first = true;
  while (true) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    // An absolute path fails here too, as its first component is empty. With the top "t", "t/a/b"
    // gives "a/b" and "t/../x" is refused.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      refuse("a name that is no plain path");
    }
    if (first) {
      if (part != top) refuse("a name outside the archive's folder");
      first = false;
    } else {
      if (!path.empty()) path += '/';
      path += part;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  if (!folder && path.empty()) refuse("a file in place of the archive's folder");
  return path;
}

}  // namespace

void Reader::read_exactly(std::span<std::uint8_t> buffer) {
  if (read_(buffer) != buffer.size()) refuse("it ends inside an entry");
}

std::optional<Entry> Reader::next() {
  if (ended_) return std::nullopt;
  if (data_left_ != 0) refuse("an entry's data was not read");
  std::optional<std::string> long_name;
  while (true) {
    Block block{};
    read_exactly(block);
    // Tested before the checksum, because a zero block has no digits in its checksum field and
    // would be refused there.
    if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) {
      // The end: a second zero block, as the pack step writes it.
      read_exactly(block);
      if (!std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) refuse("a lone zero block");
      if (long_name) refuse("a long name for no entry");
      ended_ = true;
      return std::nullopt;
    }
    if (!checksum_holds(block)) refuse("a header whose checksum does not hold");
    // GNU's magic is "ustar", two spaces and a NUL; the POSIX form has a NUL and "00" after
    // "ustar" and is refused.
    if (!std::equal(block.begin() + 257, block.begin() + 265, "ustar  \0")) refuse("a header that is not GNU tar");
    const char type = static_cast<char>(block[156]);
    const std::uint64_t size = number(block, 124, 12);
    if (type == 'L') {
      if (long_name) refuse("two long names for one entry");
      if (size == 0 || size > kLongestName) refuse("a long name of " + std::to_string(size) + " bytes");
      // Reading the padding along keeps the stream on a block border. The size counts the closing
      // NUL: 121 reads 512 bytes and leaves a name of 120.
      std::string text(padded(size), '\0');
      read_exactly(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
      text.resize(size);
      if (text.back() != '\0') refuse("a long name without its end");
      text.pop_back();
      long_name = std::move(text);
      continue;
    }
    if (type != '0' && type != '\0' && type != '5') refuse("an entry that is neither a file nor a folder");
    Entry entry;
    entry.folder = type == '5';
    if (entry.folder && size != 0) refuse("a folder with data");
    const std::string name = long_name ? std::move(*long_name) : field_text(block, 0, 100);
    entry.path = path_below(name, entry.folder, top_);
    entry.size = size;
    data_left_ = size;
    return entry;
  }
}

void Reader::copy_data(const Write& write) {
  std::array<std::uint8_t, 64 * kBlock> buffer{};
  std::uint64_t left = padded(data_left_);
  while (left > 0) {
    // For 700 bytes of data, left starts at 1024: one piece of 1024 is read, 700 bytes go to write
    // and 324 of padding are dropped.
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    read_exactly(std::span(buffer.data(), piece));
    const auto data = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, piece));
    if (data > 0) write(std::span<const std::uint8_t>(buffer.data(), data));
    data_left_ -= data;
    left -= piece;
  }
}

}  // namespace vortan::features::download::untar
