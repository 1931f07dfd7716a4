/*
 * Stores a Merkle tree's group roots in a file, so the tree can come back without hashing its data
 * again. Saving puts the data file's length and modification time into a fixed header and hands
 * header and roots to write_private_file. Loading treats the stored file as a cache: it checks the
 * form, rebuilds the tree from the roots, then compares it with the caller's root and leaf count
 * and with the data file's current stamp. A mismatch or failed read there gives nullopt, while a
 * failed save throws.
 */
#include "vortan/core/merkle/tree_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "vortan/core/private_file.hpp"

namespace vortan::core::merkle {

namespace {

constexpr std::string_view magic = "VORTANT1";

// Shifting puts the lowest byte first whatever the machine's own byte order: 0x0102 in 4 bytes
// becomes 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* in, int bytes) {
  std::uint64_t value = 0;
  // Each byte is widened before the shift, since an int could not hold it moved up by 32 bits or
  // more.
  for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

std::uint64_t nanoseconds_since_1970(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  constexpr std::uint64_t billion = 1'000'000'000;
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(time.tv_nsec);
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Dividing first finds an overflow without causing it; past this bound the result sticks at the
  // maximum instead of wrapping.
  if (seconds > (max - nanos) / billion) return max;
  return seconds * billion + nanos;
}

[[noreturn]] void throw_errno(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

std::optional<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

// The magic is at byte 0, group height at 8, leaf count at 12, source length at 20, source time at
// 28 and root at 36, with the group roots after the header. load_tree_file reads the same offsets,
// so the two must change together.
std::vector<std::uint8_t> tree_file_bytes(const MerkleTree& tree, std::uint64_t source_length,
                                          std::uint64_t source_time) {
  const auto& roots = tree.group_roots();
  std::vector<std::uint8_t> bytes(tree_file_header_len + 32 * roots.size());
  std::uint8_t* out = bytes.data();
  std::memcpy(out, magic.data(), magic.size());
  put_le(out + 8, tree.group_height(), 4);
  put_le(out + 12, tree.leaves(), 8);
  put_le(out + 20, source_length, 8);
  put_le(out + 28, source_time, 8);
  std::memcpy(out + 36, tree.root().data(), 32);
  std::memcpy(out + tree_file_header_len, roots.data(), 32 * roots.size());
  return bytes;
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw_errno(path);
  return {static_cast<std::uint64_t>(status.st_size), nanoseconds_since_1970(status.st_mtim)};
}

void save_tree_file(const std::filesystem::path& data_file, const std::filesystem::path& tree_file,
                    const MerkleTree& tree) {
  const FileStamp stamp = file_stamp(data_file);
  const auto bytes = tree_file_bytes(tree, stamp.length, stamp.time_ns);
  write_private_file(tree_file, bytes, ".part");
}

std::optional<MerkleTree> load_tree_file(const std::filesystem::path& data_file,
                                         const std::filesystem::path& tree_file, const Digest& expected_root,
                                         std::uint64_t expected_leaves, std::uint32_t cap) {
  const auto bytes = read_whole(tree_file);
  if (!bytes) return std::nullopt;
  if (bytes->size() < tree_file_header_len || std::memcmp(bytes->data(), magic.data(), magic.size()) != 0) {
    return std::nullopt;
  }
  if ((bytes->size() - tree_file_header_len) % 32 != 0) return std::nullopt;

  const std::uint8_t* header = bytes->data();
  const auto h = static_cast<std::uint32_t>(get_le(header + 8, 4));
  const std::uint64_t leaves = get_le(header + 12, 8);
  const std::uint64_t source_length = get_le(header + 20, 8);
  const std::uint64_t source_time = get_le(header + 28, 8);
  Digest stored_root;
  std::memcpy(stored_root.data(), header + 36, 32);

  // With the stored height as its own cap, group_height must give it back unchanged; a height that
  // does not fit the leaf count stops here, before the tree is rebuilt.
  if (group_height(leaves, h) != h) return std::nullopt;
  std::vector<Digest> roots((bytes->size() - tree_file_header_len) / 32);
  if (!roots.empty()) std::memcpy(roots.data(), header + tree_file_header_len, roots.size() * 32);
  auto tree = MerkleTree::from_group_roots(leaves, h, std::move(roots));
  // The root follows from the group roots just read, so comparing it with the header's copy shows
  // up damage to either.
  if (!tree || tree->root() != stored_root) return std::nullopt;
  if (tree->group_height() != group_height(expected_leaves, cap) || leaves != expected_leaves) return std::nullopt;
  if (tree->root() != expected_root) return std::nullopt;
  if (leaf_count(source_length) != expected_leaves) return std::nullopt;

  FileStamp current;
  try {
    current = file_stamp(data_file);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Length and time stand in for the content: a data file touched since the save counts as
  // changed, and its tree has to be built anew.
  if (current.length != source_length || current.time_ns != source_time) return std::nullopt;
  return tree;
}

}  // namespace vortan::core::merkle
