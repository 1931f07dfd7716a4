#include "features/storage/folder.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "features/storage/service.hpp"

namespace vortan::features::storage {
namespace {

constexpr std::size_t kTokenBytes = 16;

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

}  // namespace folder

void StorageService::expect_marker(std::string token) { marker_ = std::move(token); }

runtime::Task<std::string> StorageService::mark_folder() {
  auto write = [folder = storage_dir_] { return folder::write_marker(folder); };
  std::string token = co_await runtime::run_blocking(std::move(write));
  marker_ = token;
  co_return token;
}

}  // namespace vortan::features::storage
