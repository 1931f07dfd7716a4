// Beast and Asio's networking for the relay client stay in this file.
#include "net/relay_client/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/waits.hpp"
#include "http/tls.hpp"
#include "net/relay_client/websocket_target.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::net::relay_client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using runtime::Task;
using tcp = asio::ip::tcp;
using relay_protocol::auth_message;
using relay_protocol::decode;
using relay_protocol::encode;
using relay_protocol::encode_datagram;
using relay_protocol::FrameType;
using relay_protocol::kMaxDatagramBytes;
using relay_protocol::kMaxFrameBytes;
using relay_protocol::kPingBytes;

namespace {

constexpr logging::Logger kLog("vortan_node::shared::integrations::transport::relay_client");

// Bounds connecting, TLS, the WebSocket handshake and the authentication, in real time: a relay
// that does not answer must not hold the relay set's changes back.
constexpr std::chrono::seconds kConnectTimeout{10};
// Datagrams waiting to go out; when the relay cannot keep up, the newest are dropped.
constexpr std::size_t kQueueFrames = 1024;
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

using Bytes = std::vector<std::uint8_t>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
  return {static_cast<const std::uint8_t*>(buffer.cdata().data()), buffer.cdata().size()};
}

// Why a connection ended: the relay's close reason when it gave one, else the error seen.
template <class Ws>
std::string failure_text(const Ws& ws, std::string error) {
  const auto& reason = ws.reason();
  if (reason.code != websocket::close_code::none) {
    return "the relay closed the connection: " + std::string(reason.reason.empty() ? "no reason" : reason.reason.c_str());
  }
  return error;
}

// One authenticated connection's outgoing side, reachable from any thread.
struct Session {
  Queue queue;
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<bool> heard{true};  // a frame arrived since the last keep-alive tick

  explicit Session(asio::any_io_executor executor) : queue(std::move(executor), kQueueFrames) {}

  // False when the frame was dropped: the queue is full or the session is ending.
  bool push(Bytes frame) {
    const std::size_t size = frame.size();
    if (queued_bytes.fetch_add(size) + size > kQueueBytes ||
        !queue.try_send(boost::system::error_code{}, std::move(frame))) {
      queued_bytes.fetch_sub(size);
      return false;
    }
    return true;
  }
};

}  // namespace

struct RelayConnection::Core : std::enable_shared_from_this<RelayConnection::Core> {
  asio::strand<asio::any_io_executor> strand;
  RelayUrl url;
  std::shared_ptr<const net::NodeKey> key;
  std::shared_ptr<const runtime::Clock> clock;
  RelayEvents events;
  runtime::CancelToken stop;
  runtime::WatchSender<RelayStatus> status{RelayStatus{}};

  std::mutex mutex;                  // guards `session`
  std::shared_ptr<Session> session;  // while connected
  // Held while an event runs, so that once close() returns no event runs any more.
  std::mutex events_mutex;
  bool closed = false;  // guarded by events_mutex
  // Closes the socket or resolver of the attempt in progress. Touched on the strand only.
  std::function<void()> abort_attempt;

  Core(asio::any_io_executor executor, RelayUrl relay, std::shared_ptr<const net::NodeKey> node_key,
       std::shared_ptr<const runtime::Clock> time, RelayEvents handlers)
      : strand(asio::make_strand(std::move(executor))),
        url(std::move(relay)),
        key(std::move(node_key)),
        clock(std::move(time)),
        events(std::move(handlers)) {}

  void update_status(const std::function<void(RelayStatus&)>& change) {
    RelayStatus next = status.borrow();
    change(next);
    status.send(next);
  }

  void close() {
    {
      std::lock_guard lock(events_mutex);
      closed = true;
    }
    stop.cancel();
    asio::dispatch(strand, [self = shared_from_this()] {
      if (self->abort_attempt) self->abort_attempt();
    });
  }

  static Task<void> run(std::shared_ptr<Core> self) {
    runtime::Duration delay = kFirstRetry;
    while (!self->stop.is_cancelled()) {
      self->update_status([](RelayStatus& s) { ++s.attempts; });
      bool authenticated = false;
      std::string failure;
      try {
        co_await self->attempt(authenticated, failure);
      } catch (const std::exception& error) {
        failure = error.what();
      }
      self->abort_attempt = nullptr;
      {
        std::lock_guard lock(self->mutex);
        self->session.reset();
      }
      self->update_status([](RelayStatus& s) {
        s.connected = false;
        ++s.ended;
      });
      if (self->stop.is_cancelled()) break;
      if (authenticated) delay = kFirstRetry;
      kLog.warn(authenticated ? "mất kết nối relay, sẽ nối lại" : "không kết nối được relay, sẽ thử lại",
                {{"relay", self->url.text()}, {"error", failure}, {"retry_ms", delay.count()}});
      if (co_await runtime::sleep_or_cancelled(*self->clock, self->stop, delay) == runtime::SleepOutcome::Cancelled) break;
      delay = std::min(delay * 2, kMaxRetry);
    }
  }

  Task<void> attempt(bool& authenticated, std::string& failure) {
    const auto where = websocket_target(url.url());
    tcp::resolver resolver(strand);
    abort_attempt = [&resolver] { resolver.cancel(); };
    if (stop.is_cancelled()) co_return;
    // Name resolution has no time limit of its own.
    asio::steady_timer resolve_limit(strand, kConnectTimeout);
    resolve_limit.async_wait([&resolver](const boost::system::error_code& error) {
      if (!error) resolver.cancel();
    });
    const auto endpoints = co_await resolver.async_resolve(where.connect_host, where.port, use_awaitable);
    resolve_limit.cancel();
    if (where.tls) {
      // A context per attempt: a certificate store changed since the last attempt is read again.
      auto tls = http::tls::client_context();
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(strand, tls);
      if (!http::tls::prepare_client(ws.next_layer(), where.connect_host)) {
        throw NodeError::network("cannot set the TLS server name");
      }
      abort_attempt = [&ws] { beast::get_lowest_layer(ws).close(); };
      if (stop.is_cancelled()) co_return;
      beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
      try {
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_awaitable);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
        co_await run_socket(ws, where, authenticated);
        failure = failure_text(ws, "the connection was lost");
      } catch (const std::exception& error) {
        failure = failure_text(ws, error.what());
      }
    } else {
      websocket::stream<beast::tcp_stream> ws(strand);
      abort_attempt = [&ws] { beast::get_lowest_layer(ws).close(); };
      if (stop.is_cancelled()) co_return;
      beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
      try {
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_awaitable);
        co_await run_socket(ws, where, authenticated);
        failure = failure_text(ws, "the connection was lost");
      } catch (const std::exception& error) {
        failure = failure_text(ws, error.what());
      }
    }
    abort_attempt = nullptr;
  }

  template <class Ws>
  Task<void> run_socket(Ws& ws, const WebSocketTarget& where, bool& authenticated) {
    ws.binary(true);
    ws.read_message_max(kMaxFrameBytes);
    co_await ws.async_handshake(where.host_header, where.target, use_awaitable);
    co_await authenticate(ws, where.host_header);
    beast::get_lowest_layer(ws).expires_never();
    authenticated = true;

    auto session = std::make_shared<Session>(strand);
    {
      std::lock_guard lock(mutex);
      this->session = session;
    }
    update_status([](RelayStatus& s) { s.connected = true; });
    kLog.info("đã kết nối relay", {{"relay", url.text()}});
    runtime::CancelToken ended = stop.child();
    co_await (read_loop(ws, session, ended) && write_loop(ws, session, ended) && keep_alive(ws, session, ended));
  }

  template <class Ws>
  Task<void> authenticate(Ws& ws, const std::string& host) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    const auto challenge = decode(bytes_of(buffer));
    if (!challenge || challenge->type != FrameType::Challenge) throw NodeError::network("the relay sent no challenge");
    const auto signature = key->sign(auth_message(challenge->payload, host));
    const auto auth = encode({FrameType::Auth, key->public_key(), Bytes(signature.begin(), signature.end())});
    co_await ws.async_write(asio::buffer(auth), use_awaitable);
    buffer.clear();
    co_await ws.async_read(buffer, use_awaitable);
    const auto ready = decode(bytes_of(buffer));
    if (!ready || ready->type != FrameType::Ready) throw NodeError::network("the relay did not accept the node key");
  }

  // Ends the connection's three loops: each calls this when it stops, for whatever reason.
  template <class Ws>
  static void end_session(Ws& ws, Session& session, const runtime::CancelToken& ended) {
    ended.cancel();
    session.queue.close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  template <class Ws>
  Task<void> read_loop(Ws& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
    beast::flat_buffer buffer;
    try {
      while (true) {
        buffer.clear();
        co_await ws.async_read(buffer, use_awaitable);
        session->heard = true;
        const auto frame = decode(bytes_of(buffer));
        if (!frame) {
          kLog.warn("relay gửi khung không hợp lệ", {{"relay", url.text()}});
          break;
        }
        switch (frame->type) {
          case FrameType::Receive: {
            std::lock_guard lock(events_mutex);
            if (!closed && events.datagram) events.datagram(url, frame->id, frame->payload);
            break;
          }
          case FrameType::PeerGone: {
            std::lock_guard lock(events_mutex);
            if (!closed && events.peer_gone) events.peer_gone(url, frame->id);
            break;
          }
          case FrameType::Ping:
            session->push(encode({FrameType::Pong, {}, frame->payload}));
            break;
          default: break;
        }
      }
    } catch (const std::exception&) {
    }
    end_session(ws, *session, ended);
  }

  template <class Ws>
  Task<void> write_loop(Ws& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
    try {
      while (true) {
        auto [error, frame] = co_await session->queue.async_receive(asio::as_tuple(use_awaitable));
        if (error) break;
        session->queued_bytes.fetch_sub(frame.size());
        co_await ws.async_write(asio::buffer(frame), use_awaitable);
      }
    } catch (const std::exception&) {
    }
    end_session(ws, *session, ended);
  }

  // A half-open TCP connection looks alive for a long time; the relay answers every ping, so a
  // connection that has heard nothing for two intervals is gone.
  template <class Ws>
  Task<void> keep_alive(Ws& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
    std::uint64_t sequence = 0;
    try {
      while (co_await runtime::sleep_or_cancelled(*clock, ended, kKeepAlive) == runtime::SleepOutcome::Elapsed) {
        if (!session->heard.exchange(false)) {
          kLog.warn("relay không trả lời ping", {{"relay", url.text()}});
          break;
        }
        Bytes ping(kPingBytes);
        ++sequence;
        for (std::size_t i = 0; i < kPingBytes; ++i) ping[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
        session->push(encode({FrameType::Ping, {}, std::move(ping)}));
      }
    } catch (const std::exception&) {
    }
    end_session(ws, *session, ended);
  }
};

RelayConnection::RelayConnection(asio::any_io_executor executor, RelayUrl url,
                                 std::shared_ptr<const net::NodeKey> key,
                                 std::shared_ptr<const runtime::Clock> clock, RelayEvents events)
    : core_(std::make_shared<Core>(std::move(executor), std::move(url), std::move(key), std::move(clock),
                                   std::move(events))) {
  asio::co_spawn(core_->strand, Core::run(core_), asio::detached);
}

RelayConnection::~RelayConnection() { close(); }

const RelayUrl& RelayConnection::url() const { return core_->url; }

bool RelayConnection::send(const EndpointId& to, std::span<const std::uint8_t> datagram) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(core_->mutex);
    session = core_->session;
  }
  if (!session || datagram.size() > kMaxDatagramBytes) return false;
  return session->push(encode_datagram(FrameType::Send, to, datagram));
}

RelayStatus RelayConnection::status() const { return core_->status.borrow(); }

runtime::WatchReceiver<RelayStatus> RelayConnection::subscribe() const { return core_->status.subscribe(); }

Task<void> RelayConnection::settled() const {
  // The receiver keeps the watch alive, so the wait does not depend on this object.
  auto receiver = core_->status.subscribe();
  while (true) {
    const auto now = receiver.borrow_and_update();
    if (now.connected || now.ended > 0) co_return;
    if (!co_await receiver.changed()) co_return;
  }
}

void RelayConnection::close() { core_->close(); }

}  // namespace vortan::net::relay_client
