// What a relay's WebSocket runs over: TCP, or TLS over TCP. The calls are virtual and their
// completion handlers type-erased, so that Beast's WebSocket code (relay_websocket.cpp), its TCP
// stream (plain_transport.cpp) and TLS (tls_transport.cpp) are each compiled once. Not thread-safe:
// use a transport from its executor only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/wait_list.hpp"

namespace vortan::net::relay_client {

namespace asio = boost::asio;

class RelayTransport {
 public:
  // A handler of any type. Its executor is carried as an any_io_executor rather than as the erased
  // handler's any_completion_executor, to which Beast cannot post with blocking.never; its
  // allocator and cancellation slot are the handler's own.
  template <class Signature>
  using Handler = asio::executor_binder<asio::any_completion_handler<Signature>, asio::any_io_executor>;
  using Transferred = void(boost::system::error_code, std::size_t);
  using TornDown = void(boost::system::error_code);
  using TransferHandler = Handler<Transferred>;
  using TeardownHandler = Handler<TornDown>;

  virtual ~RelayTransport() = default;

  virtual asio::any_io_executor executor() = 0;

  // Every operation in progress or begun later fails with a timeout once `limit` has passed,
  // until expires_never().
  virtual void expires_after(std::chrono::steady_clock::duration limit) = 0;
  virtual void expires_never() = 0;

  // Opens the TCP connection to the first endpoint that accepts it, then, over TLS, the session.
  virtual runtime::Task<void> connect(const asio::ip::tcp::resolver::results_type& endpoints) = 0;

  // The layer's own async_read_some, async_write_some and WebSocket teardown; the buffers are the
  // caller's, every one of them, in order.
  virtual void read_some(std::vector<asio::mutable_buffer> buffers, TransferHandler handler) = 0;
  virtual void write_some(std::vector<asio::const_buffer> buffers, TransferHandler handler) = 0;
  virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;

  // Closes the TCP socket at once, so every operation in progress ends with an error. Idempotent.
  virtual void close() = 0;
};

// A transport as the stream that Beast's WebSocket and Asio's TLS take as their next layer. It is
// the lowest layer as they see it: closing it, or tearing it down, goes to the transport.
class TransportStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = TransportStream;

  explicit TransportStream(std::unique_ptr<RelayTransport> transport) : transport_(std::move(transport)) {}

  RelayTransport& transport() { return *transport_; }
  executor_type get_executor() noexcept { return transport_->executor(); }
  lowest_layer_type& lowest_layer() noexcept { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, RelayTransport::Transferred>(
        [this](auto handler, std::vector<asio::mutable_buffer> all) {
          transport_->read_some(std::move(all), erase<RelayTransport::Transferred>(std::move(handler)));
        },
        token, std::move(list));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return asio::async_initiate<Token, RelayTransport::Transferred>(
        [this](auto handler, std::vector<asio::const_buffer> all) {
          transport_->write_some(std::move(all), erase<RelayTransport::Transferred>(std::move(handler)));
        },
        token, std::move(list));
  }

  // Found by argument-dependent lookup where the WebSocket or TLS ends the connection.
  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, TransportStream& stream, TeardownHandler&& handler) {
    stream.transport_->teardown(role, stream.erase<RelayTransport::TornDown>(std::forward<TeardownHandler>(handler)));
  }

  friend void beast_close_socket(TransportStream& stream) { stream.transport_->close(); }

 private:
  // Requires: the handler's executor converts to any_io_executor.
  template <class Signature, class AnyHandler>
  RelayTransport::Handler<Signature> erase(AnyHandler&& handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(std::move(executor),
                               asio::any_completion_handler<Signature>(std::forward<AnyHandler>(handler)));
  }

  std::unique_ptr<RelayTransport> transport_;
};

}  // namespace vortan::net::relay_client
