// Helpers for tests that drive the peer protocol over in-memory byte streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.hpp"

namespace vortan::testing {

// Writes the text to the stream; finishes it when asked.
runtime::Task<void> send_text(net::ByteWriter& writer, std::string text, bool finish);

// Reads until the end of the stream. A stream that fails instead of ending gives what came before
// the failure, and `failed` tells.
runtime::Task<std::string> read_to_end(net::ByteReader& reader, bool* failed = nullptr);

// A reader of fixed bytes, handed out at most `piece` bytes at a time, that counts what it gave.
class TextReader final : public net::ByteReader {
 public:
  explicit TextReader(std::string text, std::size_t piece = 1000) : text_(std::move(text)), piece_(piece) {}
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  std::size_t given() const { return at_; }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

}  // namespace vortan::testing
