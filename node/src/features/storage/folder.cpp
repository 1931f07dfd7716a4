#include "features/storage/folder.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "features/storage/service.hpp"

namespace vortan::features::storage {
namespace {

constexpr logging::Logger kFolderLog("vortan_node::features::storage::folder");
constexpr std::size_t kTokenBytes = 16;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<slot>.shard.part" or "<slot>.shard.<n>.part", with decimal slot and n.
bool is_part_name(std::string_view name) {
  constexpr std::string_view kShard = ".shard.";
  constexpr std::string_view kPart = ".part";
  const auto shard = name.find(kShard);
  if (shard == std::string_view::npos || !all_digits(name.substr(0, shard)) || !name.ends_with(kPart)) return false;
  const std::string_view rest = name.substr(shard + kShard.size());
  if (rest == kPart.substr(1)) return true;
  return rest.size() > kPart.size() && all_digits(rest.substr(0, rest.size() - kPart.size()));
}

}  // namespace

namespace folder {

bool holds_marker(const std::filesystem::path& folder, std::string_view token) {
  std::ifstream in(folder / kMarkerName, std::ios::binary);
  std::array<char, 2 * kTokenBytes + 1> text{};
  in.read(text.data(), text.size());
  return in.gcount() == static_cast<std::streamsize>(token.size()) && std::string_view(text.data(), token.size()) == token;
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

std::size_t remove_part_files(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator order(folder, error), end; !error && order != end; order.increment(error)) {
    std::error_code kind;
    if (!all_digits(order->path().filename().string()) || !order->is_directory(kind)) continue;
    std::error_code inner;
    for (std::filesystem::directory_iterator file(order->path(), inner); !inner && file != end; file.increment(inner)) {
      if (!is_part_name(file->path().filename().string())) continue;
      std::error_code gone;
      if (std::filesystem::remove(file->path(), gone)) ++removed;
    }
  }
  return removed;
}

}  // namespace folder

void StorageService::expect_marker(std::string token) { marker_ = std::move(token); }

runtime::Task<std::string> StorageService::mark_folder() {
  auto write = [folder = storage_dir_] { return folder::write_marker(folder); };
  std::string token = co_await runtime::run_blocking(std::move(write));
  marker_ = token;
  co_return token;
}

runtime::Task<void> StorageService::remove_cut_puts() const {
  auto sweep = [folder = storage_dir_] { return folder::remove_part_files(folder); };
  const std::size_t removed = co_await runtime::run_blocking(std::move(sweep));
  if (removed > 0) kFolderLog.info("đã xoá tệp dở của lần nhận bị cắt", {{"files", removed}});
}

}  // namespace vortan::features::storage
