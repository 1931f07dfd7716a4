/*
 * Moves whole strings through byte streams: one coroutine writes a string, another collects a
 * reader's bytes, and a reader serves a fixed string in pieces. A read of 0 bytes means the end on
 * both reading sides.
 */
#include "support/streams.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"

namespace vortan::testing {

using runtime::Task;

Task<void> send_text(net::ByteWriter& writer, std::string text, bool finish) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  co_await writer.write_all(std::span<const std::uint8_t>(bytes, text.size()));
  if (finish) co_await writer.finish();
}

Task<std::string> read_to_end(net::ByteReader& reader, bool* failed) {
  std::string out;
  std::uint8_t buffer[4096];
  if (failed) *failed = false;
  while (true) {
    std::size_t got = 0;
    try {
      got = co_await reader.read_some(std::span<std::uint8_t>(buffer));
    } catch (const NodeError&) {
      if (failed) *failed = true;
      co_return out;
    }
    if (got == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer), got);
  }
}

Task<std::size_t> TextReader::read_some(std::span<std::uint8_t> buffer) {
  // With 2500 bytes of text, pieces of 1000 and a larger buffer, the reads give 1000, 1000, 500
  // and then 0.
  const std::size_t count = std::min({buffer.size(), piece_, text_.size() - at_});
  std::memcpy(buffer.data(), text_.data() + at_, count);
  at_ += count;
  co_return count;
}

}  // namespace vortan::testing
