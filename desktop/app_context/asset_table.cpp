/*
 * Indexes the file list by path once, at construction, so that later lookups hash the path instead
 * of scanning. The table copies no file data: its spans and the string_view keys of the map point
 * into the arrays the caller passed, which must outlive it.
 */
#include "app_context/asset_table.hpp"

#include <stdexcept>
#include <string>

namespace vortan::desktop::app_context {

AssetTable::AssetTable(std::span<const EmbeddedFile> files, std::span<const CspHash> script_hashes,
                       std::span<const PageHashes> page_hashes)
    : files_(files), script_hashes_(script_hashes), page_hashes_(page_hashes) {
  by_path_.reserve(files.size());
  for (std::size_t index = 0; index < files.size(); ++index) {
    const auto path = files[index].path;
    if (!path.starts_with('/')) {
      throw std::invalid_argument("asset path does not begin with '/': " + std::string(path));
    }
    // emplace leaves an existing key alone and returns false, which is how a second entry with the
    // same path shows.
    if (!by_path_.emplace(path, index).second) {
      throw std::invalid_argument("asset path appears twice: " + std::string(path));
    }
  }
}

const EmbeddedFile* AssetTable::find(std::string_view path) const {
  const auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : &files_[found->second];
}

std::optional<std::span<const std::uint8_t>> AssetTable::get(std::string_view path) const {
  const auto* file = find(path);
  if (file == nullptr) return std::nullopt;
  return file->compressed;
}

// A linear scan over the pages; a page listed without hashes gives the same empty span as an
// unknown path.
std::span<const CspHash> AssetTable::page_hashes(std::string_view path) const {
  for (const auto& page : page_hashes_) {
    if (page.path == path) return page.hashes;
  }
  return {};
}

}  // namespace vortan::desktop::app_context
