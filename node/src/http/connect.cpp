// Every instantiation of Asio's sockets and of OpenSSL's stream for the node's clients is here;
// Beast's HTTP (transfer.cpp) and the relay client's WebSocket are compiled once, over the
// Connection both kinds of stream implement.
#include "http/connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/platform/descriptors.hpp"
#include "base/platform/name_lookup.hpp"
#include "base/runtime/cancel.hpp"
#include "base/runtime/race.hpp"
#include "http/failure.hpp"
#include "http/tls.hpp"

namespace vortan::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using runtime::Task;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Stage = ExchangeError::Stage;

// One client context for the process: the system's certificate store is loaded once, and OpenSSL
// lets any number of connections share a configured context.
asio::ssl::context& tls_context() {
  static asio::ssl::context context = tls::client_context();
  return context;
}

// The most a TLS record takes on the wire: 16 KiB of data and what the cipher adds.
constexpr std::size_t kTlsRecordBytes = (16 << 10) + 256;

// A connection over Beast's TCP stream, or over TLS on one.
template <class Stream>
class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(const asio::any_io_executor& executor)
    requires std::is_same_v<Stream, beast::tcp_stream>
      : stream(executor) {}
  // Over the process's TLS context, or over `own_context` when given.
  StreamConnection(const asio::any_io_executor& executor, std::unique_ptr<asio::ssl::context> own_context)
      : own_context_(std::move(own_context)), stream(executor, own_context_ ? *own_context_ : tls_context()) {}

  executor_type get_executor() override { return stream.get_executor(); }
  void expires_at(SteadyClock::time_point deadline) override { beast::get_lowest_layer(stream).expires_at(deadline); }
  void expires_never() override { beast::get_lowest_layer(stream).expires_never(); }
  void close() override { beast::close_socket(beast::get_lowest_layer(stream)); }
  std::size_t available() override {
    boost::system::error_code ignored;
    const std::size_t raw = beast::get_lowest_layer(stream).socket().available(ignored);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return raw;
    } else {
      const int decrypted = SSL_pending(stream.native_handle());
      return static_cast<std::size_t>(std::max(decrypted, 0)) + (raw > kTlsRecordBytes ? raw - kTlsRecordBytes : 0);
    }
  }

 private:
  // Made before the stream that uses it and destroyed after it.
  std::unique_ptr<asio::ssl::context> own_context_;

 public:
  Stream stream;

 protected:
  void read_some(const MutableBuffers& buffers, Handler handler) override {
    stream.async_read_some(buffers, std::move(handler));
  }
  void write_some(const ConstBuffers& buffers, Handler handler) override {
    stream.async_write_some(buffers, std::move(handler));
  }
  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream, std::move(handler));
  }
};

using PlainConnection = StreamConnection<beast::tcp_stream>;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

[[noreturn]] void fail_stage(Stage stage, const boost::system::error_code& code, bool timer_fired = false) {
  const bool deadline_passed = timer_fired || code == beast::error::timeout;
  throw ConnectError(stage, code, deadline_passed, deadline_passed ? "the deadline passed" : code.message());
}

// Points the abort, if any, at what ends the stage under way, and at nothing once it is over.
class AbortableStage {
 public:
  AbortableStage(ConnectAbort* abort, Stage stage, std::function<void()> stop) : abort_(abort) {
    if (!abort_) return;
    if (abort_->requested()) fail_stage(stage, asio::error::operation_aborted);
    abort_->during(std::move(stop));
  }
  ~AbortableStage() {
    if (abort_) abort_->during(nullptr);
  }
  AbortableStage(const AbortableStage&) = delete;
  AbortableStage& operator=(const AbortableStage&) = delete;

 private:
  ConnectAbort* abort_;
};

using Endpoints = std::vector<tcp::endpoint>;

// Through the platform's look-up, not Asio's resolver: Asio runs every look-up of a context on one
// thread of its own, so a name whose server never answers would hold every later one (an address
// literal too) past its deadline, and the context's end would wait for the system's resolver to
// give up. Here a look-up ends at the deadline or the abort, whatever the resolver does.
Task<Endpoints> resolve(const Origin& origin, SteadyClock::time_point deadline, const ConnectOptions& options) {
  ConnectAbort* const abort = options.abort;
  runtime::CancelToken aborted;
  AbortableStage stage(abort, Stage::Resolve, [aborted] { aborted.cancel(); });
  const auto left = std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
  const auto limit = std::chrono::ceil<runtime::Duration>(left);
  platform::LookupAnswer answer;
  std::optional<boost::system::error_code> cut;
  try {
    auto outcome = co_await runtime::race(platform::look_up(origin.connect_host(), options.lookup_party, limit),
                                          aborted.cancelled());
    if (outcome.index() == 1) cut = asio::error::operation_aborted;
    else answer = std::move(std::get<0>(outcome));
  } catch (const boost::system::system_error& error) {
    cut = error.code();  // the caller's cancellation
  }
  if (cut) fail_stage(Stage::Resolve, *cut);
  // Not the name's fault: nothing was asked of the resolver.
  if (answer.refused) throw ConnectError(Stage::Resolve, {}, false, kLookupRefusedText);
  const auto& addresses = answer.addresses;
  if (addresses.empty()) {
    if (SteadyClock::now() >= deadline) fail_stage(Stage::Resolve, asio::error::timed_out, true);
    fail_stage(Stage::Resolve, asio::error::host_not_found);
  }
  Endpoints endpoints;
  endpoints.reserve(addresses.size());
  for (const auto& address : addresses) endpoints.emplace_back(address, origin.port);
  co_return endpoints;
}

// A socket for the endpoint's protocol, close-on-exec from the system call that makes it: marked
// in a second call, it would pass into a child that another thread starts in between.
boost::system::error_code open_socket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  std::error_code refused;
  const int descriptor = platform::open_own_socket(endpoint.protocol().family(), SOCK_STREAM, IPPROTO_TCP, refused);
  if (descriptor < 0) return {refused.value(), boost::system::generic_category()};
  boost::system::error_code error;
  socket.assign(endpoint.protocol(), descriptor, error);
  if (error) ::close(descriptor);
  return error;
}

// The TCP connection under either kind, to each address in turn until one takes it. Each socket is
// made here (open_socket) rather than by Asio's connect, which opens it without close-on-exec. The
// deadline set here holds for the TLS handshake too.
Task<void> connect_tcp(beast::tcp_stream& stream, const Endpoints& endpoints,
                       SteadyClock::time_point deadline, bool no_delay) {
  boost::system::error_code error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    auto& socket = stream.socket();
    boost::system::error_code ignored;
    socket.close(ignored);
    error = open_socket(socket, endpoint);
    if (error) break;  // no socket to be had: another address will not do better
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, error));
    if (!error || error == beast::error::timeout || error == asio::error::operation_aborted) break;
  }
  if (!error && no_delay) stream.socket().set_option(tcp::no_delay(true), error);
  if (error) fail_stage(Stage::Connect, error);
}

Task<void> tls_handshake(TlsConnection& connection, const Origin& origin) {
  if (!tls::prepare_client(connection.stream, origin.connect_host())) {
    throw ConnectError(Stage::Handshake, {}, false, "cannot set the TLS server name");
  }
  boost::system::error_code error;
  co_await connection.stream.async_handshake(asio::ssl::stream_base::client,
                                             asio::redirect_error(asio::use_awaitable, error));
  if (error) fail_stage(Stage::Handshake, error);
}

}  // namespace

Task<std::unique_ptr<Connection>> open_connection(const Origin& origin, SteadyClock::time_point deadline,
                                                  ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  const auto endpoints = co_await resolve(origin, deadline, options);
  if (!origin.tls) {
    auto connection = std::make_unique<PlainConnection>(executor);
    AbortableStage stage(options.abort, Stage::Connect, [raw = connection.get()] { raw->close(); });
    co_await connect_tcp(connection->stream, endpoints, deadline, options.no_delay);
    co_return std::move(connection);
  }
  auto connection = std::make_unique<TlsConnection>(
      executor, options.fresh_certificate_store ? std::make_unique<asio::ssl::context>(tls::client_context()) : nullptr);
  {
    AbortableStage stage(options.abort, Stage::Connect, [raw = connection.get()] { raw->close(); });
    co_await connect_tcp(beast::get_lowest_layer(connection->stream), endpoints, deadline, options.no_delay);
  }
  AbortableStage stage(options.abort, Stage::Handshake, [raw = connection.get()] { raw->close(); });
  co_await tls_handshake(*connection, origin);
  co_return std::move(connection);
}

Task<std::unique_ptr<Connection>> connect(const Origin& origin, SteadyClock::time_point deadline) {
  std::optional<ConnectError> failure;
  try {
    co_return co_await open_connection(origin, deadline);
  } catch (const ConnectError& error) {
    failure = error;
  }
  if (failure->code() || failure->deadline_passed()) fail(failure->stage(), failure->code(), failure->deadline_passed());
  throw ExchangeError(failure->stage(), ExchangeError::Kind::Failed, failure->what());
}

}  // namespace vortan::http
