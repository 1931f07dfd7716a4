// Beast and Asio's networking for the relay server stay in this file. The server runs on one
// thread, so the table of registered clients needs no lock.
#include "server.hpp"

#include <openssl/rand.h>
#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::tools::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace protocol = net::relay_protocol;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using net::relay_protocol::EndpointId;
using tcp = asio::ip::tcp;
template <class T>
using Task = asio::awaitable<T>;

namespace {

constexpr logging::Logger kLog("vortan_relay");

// Frames and bytes waiting for one client. A slow client loses datagrams rather than growing the
// server's memory: QUIC above recovers them.
constexpr std::size_t kQueueFrames = 1024;
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;
// From the TCP accept until the authentication frame has arrived.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr std::size_t kRequestBodyLimit = 4096;

using Bytes = std::vector<std::uint8_t>;
using Queue = asio::experimental::channel<void(boost::system::error_code, Bytes)>;

std::string id_text(const EndpointId& id) { return hex::encode(id); }

// One line on standard output per registration change, for operators and for tests that watch
// several servers: monotonic nanoseconds are comparable between processes on one machine.
void print_event(std::string_view what, const EndpointId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  std::printf("%lld %.*s %s\n", nanoseconds, static_cast<int>(what.size()), what.data(), id_text(id).c_str());
  std::fflush(stdout);
}

// One authenticated client.
struct Client {
  EndpointId id{};
  Queue queue;
  std::size_t queued_bytes = 0;
  bool replaced = false;

  Client(asio::any_io_executor executor, const EndpointId& endpoint) : id(endpoint), queue(std::move(executor), kQueueFrames) {}

  // False when the frame was dropped because the client is too far behind or is going.
  bool deliver(Bytes frame) {
    const std::size_t size = frame.size();
    if (queued_bytes + size > kQueueBytes) return false;
    if (!queue.try_send(boost::system::error_code{}, std::move(frame))) return false;
    queued_bytes += size;
    return true;
  }
};

// The registered clients by endpoint id: at most one connection per id.
class Hub {
 public:
  // Registers the client, replacing (and ending) an earlier connection under the same id.
  void add(const std::shared_ptr<Client>& client) {
    auto& slot = clients_[client->id];
    if (slot) {
      kLog.info("kết nối mới thay thế kết nối cũ", {{"id", id_text(client->id)}});
      slot->replaced = true;
      slot->queue.close();
      print_event("unregistered", slot->id);
    }
    slot = client;
    print_event("registered", client->id);
  }

  void remove(const std::shared_ptr<Client>& client) {
    const auto found = clients_.find(client->id);
    if (found == clients_.end() || found->second != client) return;
    clients_.erase(found);
    print_event("unregistered", client->id);
  }

  // Hands the datagram to its destination, or tells the sender the destination is not here.
  void forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram) {
    const auto found = clients_.find(to);
    if (found == clients_.end()) {
      from->deliver(protocol::encode({protocol::FrameType::PeerGone, to, {}}));
      return;
    }
    // A full queue drops the datagram: its sender's QUIC sends it again.
    found->second->deliver(protocol::encode_datagram(protocol::FrameType::Receive, from->id, datagram));
  }

 private:
  std::map<EndpointId, std::shared_ptr<Client>> clients_;
};

struct Shared {
  Options options;
  Hub hub;
  std::unique_ptr<asio::ssl::context> tls;
};

std::string remote_text(const tcp::socket& socket) {
  boost::system::error_code error;
  const auto endpoint = socket.remote_endpoint(error);
  if (error) return "?";
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

template <class Ws>
void shut(Ws& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <class Ws>
Task<void> write_loop(Ws& ws, std::shared_ptr<Client> client) {
  try {
    while (true) {
      auto [error, frame] = co_await client->queue.async_receive(asio::as_tuple(use_awaitable));
      if (error) break;
      client->queued_bytes -= frame.size();
      co_await ws.async_write(asio::buffer(frame), use_awaitable);
    }
    if (client->replaced) {
      beast::get_lowest_layer(ws).expires_after(kHandshakeTime);
      co_await ws.async_close(websocket::close_reason(websocket::close_code::going_away, "replaced"), use_awaitable);
    }
  } catch (const std::exception&) {
  }
  shut(ws);
}

template <class Ws>
Task<void> read_loop(Ws& ws, std::shared_ptr<Client> client, Shared& shared) {
  beast::flat_buffer buffer;
  try {
    while (true) {
      buffer.clear();
      co_await ws.async_read(buffer, use_awaitable);
      const auto bytes = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer.cdata().data()),
                                                       buffer.cdata().size());
      if (bytes.empty()) break;
      const auto type = static_cast<protocol::FrameType>(bytes[0]);
      if (type == protocol::FrameType::Send && bytes.size() >= 33) {
        EndpointId to{};
        std::copy_n(bytes.begin() + 1, to.size(), to.begin());
        if (bytes.size() - 33 > protocol::kMaxDatagramBytes) break;
        shared.hub.forward(client, to, bytes.subspan(33));
        continue;
      }
      const auto frame = protocol::decode(bytes);
      if (!frame) break;
      if (frame->type == protocol::FrameType::Ping) {
        client->deliver(protocol::encode({protocol::FrameType::Pong, {}, frame->payload}));
      } else if (frame->type != protocol::FrameType::Pong) {
        break;  // nothing else is for the server once authenticated
      }
    }
  } catch (const std::exception&) {
  }
  client->queue.close();
  shut(ws);
}

// Sends the challenge and checks the answer; the authenticated endpoint id, or none.
template <class Ws>
Task<std::optional<EndpointId>> authenticate(Ws& ws, std::string_view host) {
  std::array<std::uint8_t, protocol::kChallengeBytes> challenge{};
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) co_return std::nullopt;
  const auto challenge_frame =
      protocol::encode({protocol::FrameType::Challenge, {}, Bytes(challenge.begin(), challenge.end())});
  co_await ws.async_write(asio::buffer(challenge_frame), use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, use_awaitable);
  const auto frame = protocol::decode(std::span<const std::uint8_t>(
      static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size()));
  if (!frame || frame->type != protocol::FrameType::Auth) {
    kLog.warn("relay từ chối xác thực: khung không hợp lệ");
    co_return std::nullopt;
  }
  if (!protocol::verify_auth(frame->id, frame->payload, challenge, host)) {
    kLog.warn("relay từ chối xác thực: chữ ký sai", {{"id", id_text(frame->id)}});
    co_return std::nullopt;
  }
  co_return frame->id;
}

template <class Ws>
Task<void> serve_websocket(Ws& ws, http::request<http::string_body> request, Shared& shared) {
  const std::string remote = remote_text(beast::get_lowest_layer(ws).socket());
  const std::string host = shared.options.public_host.value_or(std::string(request[http::field::host]));
  ws.read_message_max(protocol::kMaxFrameBytes);
  ws.binary(true);
  co_await ws.async_accept(request, use_awaitable);

  // The TCP stream's deadline, set at the accept, still bounds the authentication.
  const auto id = co_await authenticate(ws, host);
  if (!id) {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, "authentication failed"),
                            use_awaitable);
    co_return;
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));

  auto client = std::make_shared<Client>(co_await asio::this_coro::executor, *id);
  shared.hub.add(client);
  kLog.info("client relay đã xác thực", {{"id", id_text(*id)}, {"remote", remote}});
  try {
    co_await ws.async_write(asio::buffer(protocol::encode({protocol::FrameType::Ready, {}, {}})), use_awaitable);
    co_await (read_loop(ws, client, shared) && write_loop(ws, client));
  } catch (const std::exception&) {
  }
  shared.hub.remove(client);
  client->queue.close();
  kLog.info("client relay đã rời", {{"id", id_text(*id)}});
}

// Reads the HTTP request; a WebSocket upgrade to the relay path goes on, anything else is answered
// and closed.
template <class Stream>
Task<std::optional<http::request<http::string_body>>> read_upgrade(Stream& stream) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kRequestBodyLimit);
  co_await http::async_read(stream, buffer, parser, use_awaitable);
  auto request = parser.release();
  const std::string_view target = request.target();
  const auto path = target.substr(0, target.find('?'));
  if (websocket::is_upgrade(request) && path == "/" + std::string(protocol::kWebSocketPath)) co_return request;

  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain");
  if (path == "/") {
    response.result(http::status::ok);
    response.body() = "vortan relay\n";
  } else {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  }
  response.prepare_payload();
  co_await http::async_write(stream, response, use_awaitable);
  co_return std::nullopt;
}

Task<void> serve_plain(tcp::socket socket, Shared& shared) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kHandshakeTime);
  auto request = co_await read_upgrade(stream);
  if (!request) co_return;
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  co_await serve_websocket(ws, std::move(*request), shared);
}

Task<void> serve_tls(tcp::socket socket, Shared& shared) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *shared.tls);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
  co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
  auto request = co_await read_upgrade(stream);
  if (!request) co_return;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream));
  co_await serve_websocket(ws, std::move(*request), shared);
}

Task<void> serve_connection(tcp::socket socket, Shared& shared) {
  try {
    if (shared.tls) {
      co_await serve_tls(std::move(socket), shared);
    } else {
      co_await serve_plain(std::move(socket), shared);
    }
  } catch (const std::exception& error) {
    kLog.debug("kết nối relay kết thúc", {{"error", error.what()}});
  }
}

Task<void> accept_loop(tcp::acceptor& acceptor, Shared& shared) {
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      kLog.warn("relay không nhận được kết nối", {{"error", error.message()}});
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), shared), asio::detached);
  }
}

std::unique_ptr<asio::ssl::context> make_tls(const Options& options) {
  if (!options.tls_certificate) return nullptr;
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  context->use_certificate_chain_file(*options.tls_certificate);
  context->use_private_key_file(*options.tls_key, asio::ssl::context::pem);
  return context;
}

}  // namespace

int serve(const Options& options) {
  logging::init();
  Shared shared;
  shared.options = options;
  try {
    shared.tls = make_tls(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vortan-relay: cannot load the TLS certificate or key: %s\n", error.what());
    return 1;
  }

  asio::io_context context(1);
  tcp::acceptor acceptor(context);
  try {
    const tcp::endpoint where(asio::ip::make_address(options.listen_host), options.listen_port);
    acceptor.open(where.protocol());
    // A restarted server takes its port back at once.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vortan-relay: cannot listen on %s:%u: %s\n", options.listen_host.c_str(),
                 static_cast<unsigned>(options.listen_port), error.what());
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  std::printf("listening %s:%u\n", bound.address().to_string().c_str(), static_cast<unsigned>(bound.port()));
  std::fflush(stdout);
  kLog.info("relay đang lắng nghe", {{"address", bound.address().to_string()}, {"port", bound.port()},
                                    {"tls", shared.tls != nullptr}});

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { context.stop(); });
  asio::co_spawn(context, accept_loop(acceptor, shared), asio::detached);
  context.run();
  return 0;
}

}  // namespace vortan::tools::relay
