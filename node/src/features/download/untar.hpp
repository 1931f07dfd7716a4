// The reader of a downloaded folder's archive: the GNU tar the upload's pack step writes (folders,
// regular files, long-name entries), and nothing else. The archive comes from the providers,
// however it is checked, so it is read as outside input: an entry of any other kind (a link, a
// device), a name that leaves the archive's one top folder or a bad header refuses the archive.
// A Reader is used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vortan::features::download::untar {

// The longest long name the reader takes; the pack step writes paths of the system's length.
inline constexpr std::uint64_t kLongestName = 4096;

struct Entry {
  bool folder = false;
  // Below the top folder, components joined by "/"; empty for the top folder itself.
  std::string path;
  std::uint64_t size = 0;  // 0 for a folder
};

class Reader {
 public:
  // Fills the buffer from the archive's next bytes and answers how many it gave, fewer only at
  // its end. May throw; what it throws passes through.
  using Read = std::function<std::size_t(std::span<std::uint8_t>)>;
  using Write = std::function<void(std::span<const std::uint8_t>)>;

  // An archive whose every name lies under the folder `top` (one plain component).
  Reader(Read read, std::string top) : read_(std::move(read)), top_(std::move(top)) {}

  // The next entry, none at the archive's end. Throws NodeError (InvalidInput) "not a folder
  // archive: {why}" for an archive the pack step does not write, before the entry's data.
  // Requires: the data of the entry before was read by copy_data.
  std::optional<Entry> next();
  // Hands the data of the file that next() gave to `write`, in pieces, and skips its padding.
  // Throws as next() does when the archive ends first.
  void copy_data(const Write& write);

 private:
  void read_exactly(std::span<std::uint8_t> buffer);

  Read read_;
  std::string top_;
  std::uint64_t data_left_ = 0;
  bool ended_ = false;
};

}  // namespace vortan::features::download::untar
