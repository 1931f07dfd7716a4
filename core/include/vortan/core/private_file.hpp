// Replacing a small file whole: the bytes go to a temporary file beside it, readable by the owner
// alone, which is flushed to disk and then renamed over the target, so that a reader or a crash
// sees the old file or the whole new one, never a part. Key files, the configuration and the tree
// files all go through it, and are read back whole through it too. Blocking; writes of one target
// from several threads of the process take turns (its temporary name is theirs in common), so each
// ends whole with its own bytes. Every descriptor is opened close-on-exec: a program the process
// starts meanwhile (a prover, a web view) never holds one of its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace vortan::core {

// Writes `bytes` to "<target><temporary_suffix>" with mode 0600 (a stale temporary file is removed
// first, so that its mode cannot carry over), flushes it, renames it over the target and flushes
// the folder. A failure while the temporary file is written removes it; a failed rename leaves the
// complete temporary file and the target as they were. Requires: the folder exists. Throws
// std::system_error with the system's code and the path that failed.
void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix = ".tmp");

// The file's bytes from its start to its end, or its first `limit` bytes when it is longer (a file
// the process does not control read without taking all of it into memory). Reads what the file
// holds as it is read, so files of /proc whose size says 0 read whole. Throws std::system_error
// with the system's code and the path.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace vortan::core
