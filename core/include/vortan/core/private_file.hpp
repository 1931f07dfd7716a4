// Replacing a small file whole: the bytes go to a temporary file beside it, readable by the owner
// alone, which is flushed to disk and then renamed over the target, so that a reader or a crash
// sees the old file or the whole new one, never a part. Key files, the configuration and the tree
// files all go through it. Blocking; writes of one target from several threads of the process take
// turns (its temporary name is theirs in common), so each ends whole with its own bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vortan::core {

// Writes `bytes` to "<target><temporary_suffix>" with mode 0600 (a stale temporary file is removed
// first, so that its mode cannot carry over), flushes it, renames it over the target and flushes
// the folder. A failure while the temporary file is written removes it; a failed rename leaves the
// complete temporary file and the target as they were. Requires: the folder exists. Throws
// std::system_error with the system's code and the path that failed.
void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix = ".tmp");

}  // namespace vortan::core
