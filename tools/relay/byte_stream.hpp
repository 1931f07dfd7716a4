// The bytes of one accepted connection, plain or TLS, behind one stream type: Beast's HTTP and
// WebSocket code is compiled once for it, and each kind forwards the bytes to its own stream in its
// own source. Not thread-safe: its connection's strand drives it, one read and one write at a time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/runtime/buffer_list.hpp"
#include "base/runtime/write_cork.hpp"

namespace vortan::tools::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;

// What each kind of connection implements. Beast's handlers reach it erased, with the executor they
// asked for named as an any_io_executor: the streams below post to that executor, which the erased
// handler's own executor type cannot take.
class ByteStream {
 public:
  using Signature = void(boost::system::error_code, std::size_t);
  using Handler = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;
  using TeardownSignature = void(boost::system::error_code);
  using TeardownHandler = asio::executor_binder<asio::any_completion_handler<TeardownSignature>, asio::any_io_executor>;
  using MutableBuffers = runtime::BufferList<asio::mutable_buffer>;
  using ConstBuffers = runtime::BufferList<asio::const_buffer>;

  virtual ~ByteStream() = default;

  // The TCP stream underneath: its deadline and its socket are the same for both kinds.
  virtual beast::tcp_stream& lowest() = 0;

  virtual void read_some(const MutableBuffers& buffers, Handler handler) = 0;
  virtual void write_some(const ConstBuffers& buffers, Handler handler) = 0;
  // Ends the connection after the WebSocket closing handshake, the way Beast ends the stream of
  // this kind (for TLS, its close_notify first).
  virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;

  // "{address}:{port}" of the peer, or "?" when the socket no longer knows it.
  std::string remote() {
    boost::system::error_code error;
    const auto endpoint = lowest().socket().remote_endpoint(error);
    if (error) return "?";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  // Closes the socket at once, which ends the read or write waiting on it.
  void shut() {
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }
};

// A ByteStream over Beast's TCP stream or a TLS stream on one; each kind's source instantiates it
// with the stream it serves (and includes that stream's WebSocket teardown).
template <class Stream>
class StreamBytes final : public ByteStream {
 public:
  template <class... Args>
  explicit StreamBytes(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  beast::tcp_stream& lowest() override { return beast::get_lowest_layer(stream_); }

  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream_.async_read_some(buffers, std::move(handler));
  }

  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

 private:
  Stream stream_;
};

// Meets Beast's AsyncReadStream and AsyncWriteStream over the ByteStream it owns, and is the
// lowest layer that Beast's WebSocket tears down or closes.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(std::unique_ptr<ByteStream> bytes)
      : bytes_(std::move(bytes)), executor_(bytes_->lowest().get_executor()) {}
  // The cork's writer names the stream it belongs to. Requires: no write under way.
  AnyStream(AnyStream&& other) noexcept
      : bytes_(std::move(other.bytes_)), executor_(std::move(other.executor_)), cork_(std::move(other.cork_)) {}
  AnyStream& operator=(AnyStream&&) = delete;

  executor_type get_executor() const { return executor_; }
  ByteStream& bytes() { return *bytes_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, ByteStream::Signature>(InitiateTransfer<&ByteStream::read_some>{this}, token,
                                                               ByteStream::MutableBuffers(buffers));
  }

  // Through the cork, which holds the writes while the WebSocket sends several messages at once.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    auto initiation = [this](auto handler, const ConstBufferSequence& held_buffers) {
      cork_.write_some(uncorked_, held_buffers, std::move(handler));
    };
    return asio::async_initiate<Token, ByteStream::Signature>(initiation, token, buffers);
  }

  runtime::WriteCork& cork() { return cork_; }

  // Found by Beast's WebSocket through argument-dependent lookup, like its own overloads per stream.
  template <class Token>
  friend auto async_teardown(beast::role_type role, AnyStream& stream, Token&& token) {
    return asio::async_initiate<Token, ByteStream::TeardownSignature>(InitiateTeardown{&stream}, token, role);
  }

  friend void beast_close_socket(AnyStream& stream) { stream.bytes_->shut(); }

 private:
  // Beast's handler is erased here, so that each kind's stream is instantiated for one handler type.
  template <class Signature, class Handler>
  auto erase(Handler&& handler) const {
    asio::any_io_executor executor = asio::get_associated_executor(handler, executor_);
    return asio::bind_executor(std::move(executor),
                               asio::any_completion_handler<Signature>(std::forward<Handler>(handler)));
  }

  template <auto Transfer>
  struct InitiateTransfer {
    AnyStream* stream;

    template <class Handler, class Buffers>
    void operator()(Handler&& handler, const Buffers& buffers) const {
      (stream->bytes_.get()->*Transfer)(buffers, stream->erase<ByteStream::Signature>(std::forward<Handler>(handler)));
    }
  };

  struct InitiateTeardown {
    AnyStream* stream;

    template <class Handler>
    void operator()(Handler&& handler, beast::role_type role) const {
      stream->bytes_->teardown(role, stream->erase<ByteStream::TeardownSignature>(std::forward<Handler>(handler)));
    }
  };

  // The writes of the bytes underneath, as the cork makes them.
  struct Uncorked {
    using executor_type = AnyStream::executor_type;
    AnyStream* stream;

    executor_type get_executor() const { return stream->executor_; }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
      return asio::async_initiate<Token, ByteStream::Signature>(InitiateTransfer<&ByteStream::write_some>{stream},
                                                                 token, ByteStream::ConstBuffers(buffers));
    }
  };

  std::unique_ptr<ByteStream> bytes_;
  executor_type executor_;
  Uncorked uncorked_{this};  // outlives the writes made through it
  runtime::WriteCork cork_;
};

}  // namespace vortan::tools::relay
