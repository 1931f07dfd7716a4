/*
 * The folder lookup tries its sources in a fixed order and treats an unset, empty or relative
 * variable as missing, so that the next source gets its turn. Variables are read through the
 * Environment passed in, which lets a caller supply its own values. Parsing user-dirs.dirs is kept
 * apart from reading it and understands only quoted assignments, not shell syntax at large.
 * Numbered names are built from text alone, so the caller has to find out which number is free.
 */
#include "features/download/download_folder.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/files.hpp"

namespace vortan::features::download {
namespace {

constexpr std::size_t kUserDirsLimit = 64 * 1024;
// The longest name of one file, in bytes.
constexpr std::size_t kLongestName = 255;

// A shell word in double quotes with its backslash escapes undone; none when it is not one.
std::optional<std::string> quoted_value(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // The first unescaped quote ends the value, and whatever follows it on the line is ignored.
    if (c == '"') return value;
    if (c == '\\' && i + 1 < text.size()) {
      value += text[++i];
      continue;
    }
    value += c;
  }
  // The closing quote never came, so the line is not taken as a value.
  return std::nullopt;
}

std::optional<std::filesystem::path> usable_home(const Environment& environment) {
  const auto home = environment("HOME");
  if (!home || home->empty() || home->front() != '/') return std::nullopt;
  return std::filesystem::path(*home);
}

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  while (!user_dirs.empty()) {
    const auto end = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, end);
    user_dirs = end == std::string_view::npos ? std::string_view() : user_dirs.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // A commented-out assignment fails this test, since its line starts with '#'.
    if (!line.starts_with(kKey)) continue;
    const auto value = quoted_value(line.substr(kKey.size()));
    // A bad assignment is skipped and leaves an earlier good one in force. A zero byte is refused
    // because system calls would end the path there.
    if (!value || value->find('\0') != std::string::npos) continue;
    if (*value == "$HOME") {
      found = home;
    } else if (value->starts_with("$HOME/")) {
      // Dropping 6 characters removes the slash as well, since joining an absolute path would
      // replace `home`. With home /home/an, "$HOME/Music" gives /home/an/Music.
      found = home / value->substr(6);
    } else if (value->starts_with('/')) {
      found = std::filesystem::path(*value);
    }
  }
  return found;
}

std::filesystem::path user_download_folder(const Environment& environment, const std::filesystem::path& fallback) {
  // The variable itself, as the user's session may set it, before the file that sets it otherwise.
  if (const auto set = environment("XDG_DOWNLOAD_DIR"); set && !set->empty() && set->front() == '/') return *set;
  const auto home = usable_home(environment);
  // Without a home, "$HOME" in the file could not be resolved, so the fallback is used even when
  // XDG_CONFIG_HOME is set.
  if (!home) return fallback;
  std::filesystem::path config = *home / ".config";
  if (const auto xdg = environment("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  if (auto chosen = xdg_download_dir(files::read_prefix(config / "user-dirs.dirs", kUserDirsLimit), *home)) return std::move(*chosen);
  return *home / "Downloads";
}

std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  const auto dot = name.rfind('.');
  // Only the last dot counts, so "a.tar.gz" becomes "a.tar (1).gz". A leading dot starts no
  // extension.
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  const std::string tail = " (" + std::to_string(n) + ")" + std::string(extension);
  // A name near the longest a folder takes keeps its number and extension: its stem gives way.
  std::size_t keep = std::min(stem.size(), kLongestName > tail.size() ? kLongestName - tail.size() : 0);
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  // For a 300-byte stem with ".txt" and n = 1 the tail takes 8 bytes, leaving 247 for the stem. If
  // byte 247 lies inside a UTF-8 character, the loop above has moved the cut back to that
  // character's start.
  return std::string(stem.substr(0, keep)) + tail;
}

}  // namespace vortan::features::download
