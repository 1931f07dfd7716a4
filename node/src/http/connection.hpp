// An open connection, plain or TLS, behind one stream type: Beast's HTTP writer and reader are
// compiled once for it (transfer.cpp), and so is the relay client's WebSocket, and each kind
// forwards the bytes to its own stream (connect.cpp). Not thread-safe: use a connection on its
// executor, one exchange at a time (a WebSocket may have one read and one write under way).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>

#include <chrono>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/runtime/buffer_list.hpp"

namespace vortan::http {

// Meets Beast's AsyncReadStream and AsyncWriteStream; completes like the stream underneath.
class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using MutableBuffers = runtime::BufferList<boost::asio::mutable_buffer>;
  using ConstBuffers = runtime::BufferList<boost::asio::const_buffer>;
  using Signature = void(boost::system::error_code, std::size_t);
  using TeardownSignature = void(boost::system::error_code);
  // Beast's handler behind one type, so that each kind's stream is instantiated once. It keeps the
  // executor the handler asked for as an any_io_executor: the streams post to it, which the erased
  // handler's own executor type does not allow.
  template <class AnySignature>
  using HandlerOf = boost::asio::executor_binder<boost::asio::any_completion_handler<AnySignature>, executor_type>;
  using Handler = HandlerOf<Signature>;
  using TeardownHandler = HandlerOf<TeardownSignature>;

  virtual ~Connection() = default;

  virtual executor_type get_executor() = 0;

  // Reads and writes still running at `deadline`, or started after it, fail with Beast's timeout.
  virtual void expires_at(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void expires_never() = 0;

  // Closes the socket at once, so that every operation in progress ends with an error. Idempotent.
  virtual void close() = 0;

  // Bytes that reads can surely take now without waiting on the network: what the socket holds, and
  // over TLS what the session has decrypted, with the socket's bytes counted only past one whole
  // record (a record is decrypted only once all of it is in).
  virtual std::size_t available() = 0;

  template <class MutableBufferSequence, class Token>
  typename boost::asio::async_result<std::decay_t<Token>, Signature>::return_type async_read_some(
      const MutableBufferSequence& buffers, Token&& token) {
    auto initiation = [this](auto&& handler, const MutableBuffers& erased_buffers) {
      read_some(erased_buffers, erase<Signature>(std::forward<decltype(handler)>(handler)));
    };
    return boost::asio::async_initiate<Token, Signature>(initiation, token, MutableBuffers(buffers));
  }

  template <class ConstBufferSequence, class Token>
  typename boost::asio::async_result<std::decay_t<Token>, Signature>::return_type async_write_some(
      const ConstBufferSequence& buffers, Token&& token) {
    auto initiation = [this](auto&& handler, const ConstBuffers& erased_buffers) {
      write_some(erased_buffers, erase<Signature>(std::forward<decltype(handler)>(handler)));
    };
    return boost::asio::async_initiate<Token, Signature>(initiation, token, ConstBuffers(buffers));
  }

  // Found by argument-dependent lookup where Beast's WebSocket ends the connection: TLS's closing
  // handshake over a TLS connection, then the socket's shutdown.
  template <class BeastHandler>
  friend void async_teardown(boost::beast::role_type role, Connection& connection, BeastHandler&& handler) {
    connection.teardown(role, connection.erase<TeardownSignature>(std::forward<BeastHandler>(handler)));
  }

  friend void beast_close_socket(Connection& connection) { connection.close(); }

  boost::beast::flat_buffer buffer;  // what was read past the last reply

 protected:
  virtual void read_some(const MutableBuffers& buffers, Handler handler) = 0;
  virtual void write_some(const ConstBuffers& buffers, Handler handler) = 0;
  virtual void teardown(boost::beast::role_type role, TeardownHandler handler) = 0;

 private:
  template <class AnySignature, class BeastHandler>
  HandlerOf<AnySignature> erase(BeastHandler&& handler) {
    executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
    boost::asio::any_completion_handler<AnySignature> erased(std::forward<BeastHandler>(handler));
    return boost::asio::bind_executor(std::move(executor), std::move(erased));
  }
};

}  // namespace vortan::http
