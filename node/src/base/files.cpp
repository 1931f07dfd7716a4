#include "base/files.hpp"

#include <system_error>

#include "base/error.hpp"
#include "vortan/core/private_file.hpp"

namespace vortan::files {

void write_private_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                        std::string_view temporary_suffix) {
  try {
    core::write_private_file(target, bytes, temporary_suffix);
  } catch (const std::system_error& error) {
    throw NodeError::io(error.code(), error.what());
  }
}

}  // namespace vortan::files
