/*
 * Serves reads and delimiter searches from one shared buffer and goes to the inner reader only
 * once start_ has caught up with end_, so bytes keep their order when the two are mixed.
 */
#include "net/stream.hpp"

#include <algorithm>
#include <cstring>

namespace vortan::net {

using runtime::Task;

BufferedReader::BufferedReader(std::unique_ptr<ByteReader> inner)
    : inner_(std::move(inner)), buffer_(kCapacity) {}

Task<bool> BufferedReader::fill() {
  // New bytes overwrite the buffer from its front, so both callers first check that nothing unread
  // is left.
  start_ = 0;
  end_ = co_await inner_->read_some(std::span<std::uint8_t>(buffer_));
  co_return end_ > 0;
}

Task<std::size_t> BufferedReader::read_some(std::span<std::uint8_t> buffer) {
  // A read at least as large as the buffer skips it once it is empty: copying twice gains nothing.
  if (start_ == end_ && buffer.size() >= kCapacity) co_return co_await inner_->read_some(buffer);
  if (start_ == end_ && !co_await fill()) co_return 0;
  const std::size_t count = std::min(buffer.size(), end_ - start_);
  std::memcpy(buffer.data(), buffer_.data() + start_, count);
  start_ += count;
  co_return count;
}

Task<void> BufferedReader::read_until(std::uint8_t delimiter, std::size_t limit, std::vector<std::uint8_t>& out) {
  std::size_t taken = 0;
  while (taken < limit) {
    if (start_ == end_ && !co_await fill()) co_return;
    // The search stops at the limit, so a delimiter just past it stays unread.
    const std::size_t available = std::min(end_ - start_, limit - taken);
    const auto* first = buffer_.data() + start_;
    const auto* found = static_cast<const std::uint8_t*>(std::memchr(first, delimiter, available));
    // The delimiter is taken too: found at offset 4, it makes count 5.
    const std::size_t count = found ? static_cast<std::size_t>(found - first) + 1 : available;
    out.insert(out.end(), first, first + count);
    start_ += count;
    taken += count;
    if (found) co_return;
  }
}

}  // namespace vortan::net
