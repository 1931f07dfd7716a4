// The buffers of one read or write, copied out of any buffer sequence into one fixed type, so that
// a stream behind a virtual interface is compiled once whatever sequence its callers pass.
#pragma once

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>

namespace vortan::runtime {

// A socket takes at most 64 buffers in one call, so a longer sequence loses nothing by being cut
// there: the rest waits for the next call, as a partial transfer allows.
template <class Buffer>
class BufferList {
 public:
  template <class Sequence>
  explicit BufferList(const Sequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && count_ < items_.size(); ++it) {
      items_[count_++] = Buffer(*it);
    }
  }

  const Buffer* begin() const { return items_.data(); }
  const Buffer* end() const { return items_.data() + count_; }

 private:
  std::array<Buffer, 64> items_{};
  std::size_t count_ = 0;
};

}  // namespace vortan::runtime
