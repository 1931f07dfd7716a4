// Decompression of the embedded files, which are stored Brotli-compressed (RFC 7932).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace vortan::desktop::app_context {

class BrotliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decompressed bytes; throws BrotliError for data that is not one complete Brotli stream.
std::string brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace vortan::desktop::app_context
