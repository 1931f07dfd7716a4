#include "features/download/staging.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace vortan::features::download {
namespace {

constexpr std::string_view kPartEnd = ".vortan-part";
constexpr std::size_t kPartHex = 16;

NodeError part_error(int code, const std::string& what) {
  return NodeError::io(std::error_code(code, std::generic_category()), what + ": " + std::strerror(code));
}

std::string random_hex() {
  std::array<std::uint8_t, kPartHex / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw NodeError::storage("the random generator failed");
  return hex::encode(bytes);
}

// The text cut to at most `limit` bytes, never inside a UTF-8 character.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Opens a staging file of its own beside the destination; a name already taken is drawn again.
// With a ledger, the name is recorded before the file is made, so that no crash leaves a file
// the next start does not know of.
std::pair<std::filesystem::path, int> open_staging(const std::filesystem::path& destination, std::uint64_t order_id,
                                                   int access, const PartsLedger* ledger) {
  for (int attempt = 0;; ++attempt) {
    auto path = staging_path(destination, order_id);
    if (ledger) ledger->record(path);
    const int fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return {std::move(path), fd};
    const int code = errno;
    if (ledger) ledger->forget(path);
    if (code != EEXIST || attempt == 8) throw part_error(code, "cannot create " + path.string());
  }
}

// Whether the descriptor is still the file of that name: a leftover sweep of another download can
// have taken a file just made, before its maker locked it, for one a crash left.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes the file when no download holds its lock; the lock is taken for the removal, so that
// a download cannot take up the file in between.
bool remove_if_unheld(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  bool removed = false;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

std::size_t remove_unheld(const std::filesystem::path& folder, const std::optional<std::string>& prefix) {
  std::size_t removed = 0;
  std::error_code failure;
  for (std::filesystem::directory_iterator entry(folder.empty() ? "." : folder, failure), end;
       !failure && entry != end; entry.increment(failure)) {
    if (is_staging_name(entry->path().filename().string(), prefix) && remove_if_unheld(entry->path())) ++removed;
  }
  return removed;
}

}  // namespace

std::string staging_prefix(const std::filesystem::path& destination, std::uint64_t order_id) {
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string::npos || dot == 0 ? std::string_view(name) : std::string_view(name).substr(0, dot);
  const std::string order = "." + std::to_string(order_id);
  // What follows the prefix: "-", the random digits and the end.
  const std::size_t tail = 1 + kPartHex + kPartEnd.size();
  return std::string(cut_at_character(stem, kLongestFileName - tail - order.size())) + order;
}

std::filesystem::path staging_path(const std::filesystem::path& destination, std::uint64_t order_id) {
  return destination.parent_path() / (staging_prefix(destination, order_id) + "-" + random_hex() + std::string(kPartEnd));
}

bool is_staging_name(std::string_view name, const std::optional<std::string>& prefix) {
  if (!name.ends_with(kPartEnd) || name.size() < kPartEnd.size() + kPartHex + 1) return false;
  const std::string_view hex = name.substr(name.size() - kPartEnd.size() - kPartHex, kPartHex);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  const std::string_view head = name.substr(0, name.size() - kPartEnd.size() - kPartHex);  // "{stem}.{order}-"
  if (!head.ends_with('-')) return false;
  if (prefix) return head.size() == prefix->size() + 1 && head.starts_with(*prefix);
  const std::string_view numbered = head.substr(0, head.size() - 1);
  const auto dot = numbered.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == numbered.size()) return false;
  const std::string_view order = numbered.substr(dot + 1);
  return std::all_of(order.begin(), order.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t remove_leftover_parts(const std::filesystem::path& folder) { return remove_unheld(folder, std::nullopt); }

std::unique_ptr<HeldPart> HeldPart::create(const std::filesystem::path& destination, std::uint64_t order_id,
                                           const PartsLedger* ledger) {
  remove_unheld(destination.parent_path(), staging_prefix(destination, order_id));
  for (int attempt = 0;; ++attempt) {
    auto [path, fd] = open_staging(destination, order_id, O_WRONLY, ledger);
    auto part = std::make_unique<HeldPart>(std::move(path), fd, ledger);
    if (::flock(fd, LOCK_EX) != 0) throw part_error(errno, "cannot lock " + part->path().string());
    if (still_named(fd, part->path())) return part;
    if (attempt == 8) throw part_error(ENOENT, "cannot keep " + part->path().string());
  }
}

HeldPart::~HeldPart() {
  ::unlink(path_.c_str());
  if (ledger_) ledger_->forget(path_);
  ::close(lock_);
}

int create_unnamed_part(const std::filesystem::path& destination, std::uint64_t order_id) {
  auto [path, fd] = open_staging(destination, order_id, O_RDWR, nullptr);
  // A sweep of another download may have removed the name first: the file has none either way.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int code = errno;
    ::close(fd);
    throw part_error(code, "cannot unlink " + path.string());
  }
  return fd;
}

}  // namespace vortan::features::download
