// Small writes held back and sent together. A WebSocket with many small messages to send at once
// corks the stream beneath it: each message's write then completes at once into one buffer, and
// the first write once it is uncorked carries the held bytes in front of its own, in one system
// call where there would have been one per message. Writes keep the order the WebSocket gave them,
// so its frames never interleave. Not thread-safe: use it from its stream's executor, one write at
// a time, like the stream.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/runtime/task.hpp"

namespace vortan::runtime {

class WriteCork {
 public:
  // Writes from now on are held until uncork().
  void cork() { corked_ = true; }
  // The next write sends what is held before its own bytes.
  void uncork() { corked_ = false; }

  // One write_some of `stream` as its writer sees it: while corked the bytes are copied and the
  // write completes at once; otherwise the held bytes and then `buffers` are all written before
  // the handler learns the size of `buffers`.
  template <class Stream, class Buffers, class Handler>
  void write_some(Stream& stream, const Buffers& buffers, Handler handler) {
    auto executor = asio::get_associated_executor(handler, stream.get_executor());
    if (corked_) {
      std::size_t size = 0;
      const auto end = asio::buffer_sequence_end(buffers);
      for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) {
        const asio::const_buffer part(*it);
        const auto* bytes = static_cast<const std::uint8_t*>(part.data());
        held_.insert(held_.end(), bytes, bytes + part.size());
        size += part.size();
      }
      asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}, size));
      return;
    }
    if (held_.empty()) {
      stream.async_write_some(buffers, std::move(handler));
      return;
    }
    // The buffer of the batch before is taken back once its write is done, so that a busy stream
    // fills the same two buffers over and over instead of growing a new one for every batch.
    if (!sending_ || sending_.use_count() > 1) sending_ = std::make_shared<std::vector<std::uint8_t>>();
    sending_->swap(held_);
    held_.clear();
    auto held = sending_;
    std::vector<asio::const_buffer> all{asio::buffer(*held)};
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end; ++it) all.emplace_back(*it);
    const std::size_t size = asio::buffer_size(buffers);
    auto written = [held, size, handler = std::move(handler)](boost::system::error_code error, std::size_t) mutable {
      std::move(handler)(error, error ? 0 : size);
    };
    asio::async_write(stream, std::move(all), asio::bind_executor(executor, std::move(written)));
  }

 private:
  bool corked_ = false;
  std::vector<std::uint8_t> held_;
  std::shared_ptr<std::vector<std::uint8_t>> sending_;  // the last batch written, or being written
};

// Writes every message with `write_message` (a WebSocket's write of one whole message) over the
// cork of the stream beneath, so that they all leave with the last one.
template <class Message, class WriteMessage>
Task<void> write_corked(WriteCork& cork, std::span<const Message> messages, WriteMessage write_message) {
  struct Uncork {
    WriteCork& cork;
    ~Uncork() { cork.uncork(); }
  };
  if (messages.empty()) co_return;
  {
    Uncork uncork{cork};
    cork.cork();
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) co_await write_message(messages[i]);
  }
  co_await write_message(messages.back());
}

}  // namespace vortan::runtime
