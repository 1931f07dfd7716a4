// The embedded interface: every file of the interface build, Brotli-compressed, under its path,
// with the SHA-256 hashes that the content security policy lists for its scripts. The table is
// generated at build time (tools/asset_table) and never changes while the program runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

namespace vortan::desktop::app_context {

// The policy directive a hash goes to.
enum class HashKind { script, style };

// A hash source as the policy writes it: "'sha256-" + Base64 of the digest + "'".
struct CspHash {
  HashKind kind;
  std::string_view value;
};

struct EmbeddedFile {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> compressed;
};

// The hashes of the inline scripts of one HTML page.
struct PageHashes {
  std::string_view path;
  std::span<const CspHash> hashes;
};

// Read-only after construction; safe to share between threads without locks.
class AssetTable {
 public:
  // Requires: every path begins with "/" and appears once (a violation is a fault of the build
  // and throws std::invalid_argument).
  AssetTable(std::span<const EmbeddedFile> files, std::span<const CspHash> script_hashes,
             std::span<const PageHashes> page_hashes);

  // The compressed bytes of the file at exactly `path`, in constant time; nothing for no file.
  std::optional<std::span<const std::uint8_t>> get(std::string_view path) const;
  // The entry at exactly `path`, in constant time; null for no file.
  const EmbeddedFile* find(std::string_view path) const;

  std::span<const EmbeddedFile> files() const noexcept { return files_; }
  // One hash per script file, ascending by text.
  std::span<const CspHash> script_hashes() const noexcept { return script_hashes_; }
  // The inline-script hashes of the page at `path`; empty for any other path.
  std::span<const CspHash> page_hashes(std::string_view path) const;
  std::span<const PageHashes> pages() const noexcept { return page_hashes_; }

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const CspHash> script_hashes_;
  std::span<const PageHashes> page_hashes_;
  std::unordered_map<std::string_view, std::size_t> by_path_;
};

}  // namespace vortan::desktop::app_context
