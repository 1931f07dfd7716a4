// Beast's TCP stream under the relay WebSocket and TLS is instantiated in this file only, for the
// type-erased handlers of RelayTransport.
#include "net/relay_client/plain_transport.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

namespace vortan::net::relay_client {

namespace beast = boost::beast;

namespace {

class PlainTransport final : public RelayTransport {
 public:
  // No connection is made here: the stream starts with a closed socket bound to `executor`, and
  // connect() opens it.
  explicit PlainTransport(asio::any_io_executor executor) : stream_(std::move(executor)) {}

  asio::any_io_executor executor() override { return stream_.get_executor(); }

  void expires_after(std::chrono::steady_clock::duration limit) override { stream_.expires_after(limit); }

  void expires_never() override { stream_.expires_never(); }

  // Tries the resolved addresses in turn until one accepts; if none does, the co_await throws the
  // error. `endpoints` is held by reference, so the caller must keep it alive until the task ends.
  runtime::Task<void> connect(const asio::ip::tcp::resolver::results_type& endpoints) override {
    co_await stream_.async_connect(endpoints, asio::use_awaitable);
  }

  // Moves only the buffer descriptors into the operation: the memory they point to must stay valid
  // until the handler runs, which may report fewer bytes than asked for.
  void read_some(std::vector<asio::mutable_buffer> buffers, TransferHandler handler) override {
    stream_.async_read_some(std::move(buffers), std::move(handler));
  }

  void write_some(std::vector<asio::const_buffer> buffers, TransferHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }

  // The role decides the order of the TCP shutdown: a server ends its sending side before draining
  // what the peer still sends, a client after.
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

  // Closes without the drain that teardown() does, so operations still pending complete with an
  // error.
  void close() override { beast::close_socket(stream_); }

 private:
  beast::tcp_stream stream_;
};

}  // namespace

std::unique_ptr<RelayTransport> make_plain_transport(asio::any_io_executor executor) {
  return std::make_unique<PlainTransport>(std::move(executor));
}

}  // namespace vortan::net::relay_client
