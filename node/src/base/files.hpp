// Private files: key files, keystores and the configuration are replaced whole, with mode 0600,
// through a temporary file beside them and a rename (vortan/core/private_file.hpp, which the tree
// files share). Blocking: call it on the blocking pool from asynchronous code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace vortan::files {

// core::write_private_file with its failure as NodeError::io: the system's code, and the text
// "{path}: {system's message}" naming the file that failed.
void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix = ".tmp");

inline void write_private_file(const std::filesystem::path& target, std::string_view bytes,
                               std::string_view temporary_suffix = ".tmp") {
  write_private_file(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     temporary_suffix);
}

}  // namespace vortan::files
