// Where a download is saved when the user names no folder: the user's own download folder, which
// the node never clears (its data folder may be cleared as a whole, as the local world's `run`
// does), and the free name for a file in a folder that already holds one of that name, so that
// nothing the user saved before is overwritten. Pure but for the file it reads; safe from any
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vortan::features::download {

// An environment variable's value, none when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
Environment process_environment();

// The value of XDG_DOWNLOAD_DIR in the text of a user-dirs.dirs file, the last assignment winning:
// "$HOME/..." under `home`, or an absolute path; none when the text assigns it nothing usable.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home);

// The user's download folder: the XDG_DOWNLOAD_DIR variable when it is an absolute path, else
// XDG_DOWNLOAD_DIR from "user-dirs.dirs" in XDG_CONFIG_HOME (or HOME/.config), else HOME/Downloads; `fallback` when HOME is not an absolute path. Blocking: it
// reads that file (at most 64 KiB of it).
std::filesystem::path user_download_folder(const Environment& environment, const std::filesystem::path& fallback);

// The n-th choice of a name for `name` in a folder: the name itself for 0, else "stem (n).ext"
// ("notes (1).txt", "photos (2)" for a name without an extension, ".profile (1)" for a dot file),
// the stem cut (at a whole UTF-8 character) where the name would pass 255 bytes.
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace vortan::features::download
