/*
 * Recognises the chosen storage folder by a random token kept in a marker file, and clears away
 * what interrupted puts left in it. The free functions do the blocking file work; the
 * StorageService methods give it a copy of the folder path and wait for it on the blocking pool. A
 * token written or expected here becomes marker_, which check_folder later compares with the disk.
 * The sweep asks the database for the held slots first, since a name alone cannot tell an orphaned
 * shard from a held one.
 */
#include "features/storage/folder.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "features/storage/repo.hpp"
#include "features/storage/service.hpp"
#include "features/storage/tree_store.hpp"

namespace vortan::features::storage {
namespace {

constexpr logging::Logger kFolderLog("vortan_node::features::storage::folder");
constexpr std::size_t kTokenBytes = 16;

bool all_digits(std::string_view text) {
  // Empty text is refused on its own: all_of over no characters is true, and ".shard.part" would
  // pass as having a slot.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<slot>.shard.part" or "<slot>.shard.<n>.part", with decimal slot and n.
bool is_part_name(std::string_view name) {
  constexpr std::string_view kShard = ".shard.";
  constexpr std::string_view kPart = ".part";
  const auto shard = name.find(kShard);
  if (shard == std::string_view::npos || !all_digits(name.substr(0, shard)) || !name.ends_with(kPart)) return false;
  // For "7.shard.12.part" the rest is "12.part" and its "12" is checked; for "7.shard.part" it is
  // "part". "7.shard..part" leaves ".part", which has no number and fails the size test.
  const std::string_view rest = name.substr(shard + kShard.size());
  if (rest == kPart.substr(1)) return true;
  return rest.size() > kPart.size() && all_digits(rest.substr(0, rest.size() - kPart.size()));
}

// The number in decimal text as the folder's names write it (no leading zero), within the type.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value = 0;
  // One spelling per number, so "07" cannot stand for slot 7. A value past the type, such as
  // 4294967296 for a 32-bit slot, makes from_chars report an error.
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The slot of "<slot>.shard", with a decimal slot.
std::optional<std::uint32_t> shard_slot(std::string_view name) {
  constexpr std::string_view kShard = ".shard";
  if (!name.ends_with(kShard)) return std::nullopt;
  return parse_decimal<std::uint32_t>(name.substr(0, name.size() - kShard.size()));
}

// Whether the file went; a missing one did not.
bool remove_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::remove(path, error);
}

}  // namespace

namespace folder {

bool holds_marker(const std::filesystem::path& folder, std::string_view token) {
  std::string text;
  try {
    // One byte more than a token: a longer file is not a marker.
    text = files::read_file(folder / kMarkerName, 2 * kTokenBytes + 1);
  } catch (const NodeError&) {
    return false;
  }
  return text == token;
}

std::string write_marker(const std::filesystem::path& folder) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw NodeError::io(std::make_error_code(std::errc::io_error), "The folder's marker cannot be made.");
  }
  std::string token = hex::encode(bytes);
  files::write_private_file(folder / kMarkerName, token);
  return token;
}

std::size_t remove_cut_put_files(const std::filesystem::path& folder, const std::optional<std::set<SlotKey>>& held) {
  std::size_t removed = 0;
  std::error_code error;
  // Each level has its own error code, so an order folder that cannot be listed ends only the
  // inner loop and the walk goes on to the next order.
  for (std::filesystem::directory_iterator order(folder, error), end; !error && order != end; order.increment(error)) {
    std::error_code kind;
    const auto order_id = parse_decimal<std::uint64_t>(order->path().filename().string());
    if (!order_id || !order->is_directory(kind)) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator file(order->path(), inner); !inner && file != end; file.increment(inner)) {
      const std::string name = file->path().filename().string();
      if (is_part_name(name)) {
        if (remove_file(file->path())) ++removed;
        continue;
      }
      const auto slot = shard_slot(name);
      // With {12, 3} held, "12/3.shard" stays while "12/4.shard" goes. The tree is tried even if
      // its shard could not be removed, and each file that goes is counted.
      if (!slot || !held || held->contains({*order_id, *slot})) continue;
      if (remove_file(file->path())) ++removed;
      if (remove_file(tree_store::tree_file_path(file->path()))) ++removed;
    }
  }
  return removed;
}

}  // namespace folder

void StorageService::expect_marker(std::string token) { marker_ = std::move(token); }

runtime::Task<std::string> StorageService::mark_folder() {
  auto write = [folder = storage_dir_] { return folder::write_marker(folder); };
  std::string token = co_await runtime::run_blocking(std::move(write));
  // Set only after the write: if that throws, the service goes on expecting the earlier token.
  marker_ = token;
  co_return token;
}

runtime::Task<void> StorageService::remove_cut_puts() const {
  // Without the rows no shard file can be told from one held: only the part files go then.
  std::optional<std::set<folder::SlotKey>> held;
  try {
    const auto listed = co_await pool_.run([](db::Connection& c) { return repo::held_slots(c); });
    // An empty list still sets `held`, meaning that no slot is held and final-named shard files
    // may go; unset means unknown.
    held.emplace(listed.begin(), listed.end());
  } catch (const NodeError& error) {
    kFolderLog.warn("không đọc được các mảnh đang giữ, chỉ xoá tệp dở", {{"error", error.display()}});
  }
  auto sweep = [folder = storage_dir_, held = std::move(held)] { return folder::remove_cut_put_files(folder, held); };
  const std::size_t removed = co_await runtime::run_blocking(std::move(sweep));
  if (removed > 0) kFolderLog.info("đã xoá tệp dở của lần nhận bị cắt", {{"files", removed}});
}

runtime::Task<bool> StorageService::holds_its_shards() const {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
  for (const auto state : {ShardState::Matched, ShardState::Matching}) {
    for (const auto& shard : co_await list_by_state(state)) {
      // The path is built from the present storage folder, not taken from the row, so a shard
      // stored under another folder counts as missing here.
      files.emplace_back(shard_file_path(shard.order_id, shard.slot), shard.size);
    }
  }
  // all_of over an empty list would be true, and any folder would then pass.
  if (files.empty()) co_return false;
  auto look = [files = std::move(files)] {
    return std::all_of(files.begin(), files.end(), [](const auto& file) {
      std::error_code error;
      const auto size = std::filesystem::file_size(file.first, error);
      return !error && size == file.second;
    });
  };
  co_return co_await runtime::run_blocking(std::move(look));
}

}  // namespace vortan::features::storage
