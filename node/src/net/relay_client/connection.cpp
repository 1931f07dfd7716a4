// The relay client's connection logic, compiled once for http and https relays alike: the
// WebSocket itself is behind RelayWebSocket, so Beast's streams stay in their own files.
#include "net/relay_client/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/waits.hpp"
#include "http/connect.hpp"
#include "net/relay_client/relay_websocket.hpp"
#include "net/relay_client/websocket_target.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::net::relay_client {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using runtime::Task;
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

// Bounds name resolution, connecting, TLS, the WebSocket handshake and the authentication together,
// in real time: a relay that does not answer must not hold the relay set's changes back.
constexpr std::chrono::seconds kConnectTimeout{10};
// Datagrams waiting to go out; when the relay cannot keep up, the newest are dropped. The bytes bound
// the memory, and the frames hold the bytes in full-size datagrams: a TCP connection to the relay that
// stalls for a round trip on a lossy link lets more than a thousand pile up.
constexpr std::size_t kQueueFrames = 4096;
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;
// The most bytes of queued datagrams that go out in one write.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
// A datagram read is held for the next ones while this many bytes more are in: more than the next
// message of any QUIC datagram with its headers, so that the read of it cannot wait on the network.
constexpr std::size_t kReadAheadBytes = 4096;
constexpr std::size_t kMaxHeldDatagrams = 64;

using Bytes = std::vector<std::uint8_t>;
using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, Bytes)>;

// Why a connection ended: the relay's close reason when it gave one, else the error seen.
std::string failure_text(const RelayWebSocket& ws, std::string error) {
  if (const auto reason = ws.close_reason()) {
    return "the relay closed the connection: " + std::string(reason->empty() ? "no reason" : reason->c_str());
  }
  return error;
}

// The HTTP layer's connection to the relay, by the deadline. Its failures keep the texts the
// relay client has always logged: the networking's own error, or the server name that OpenSSL
// refused as a network error.
Task<std::unique_ptr<http::Connection>> open_relay_connection(const http::Origin& origin,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             http::ConnectOptions options) {
  std::optional<http::ConnectError> failure;
  try {
    co_return co_await http::open_connection(origin, deadline, options);
  } catch (const http::ConnectError& error) {
    failure = error;
  }
  if (failure->code()) throw boost::system::system_error(failure->code());
  throw NodeError::network(failure->what());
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
  platform::LookupParty party;  // who named the relay
  runtime::CancelToken stop;
  runtime::WatchSender<RelayStatus> status{RelayStatus{}};

  std::mutex mutex;                  // guards `session`
  std::shared_ptr<Session> session;  // while connected
  // Held while an event runs, so that once close() returns no event runs any more.
  std::mutex events_mutex;
  bool closed = false;  // guarded by events_mutex
  // Ends the name look-up or closes the socket of the attempt in progress. Touched on the strand only.
  std::function<void()> abort_attempt;
  // Ends the pause before the next attempt. Touched on the strand only.
  asio::cancellation_signal end_pause;

  Core(asio::any_io_executor executor, RelayUrl relay, std::shared_ptr<const net::NodeKey> node_key,
       std::shared_ptr<const runtime::Clock> time, RelayEvents handlers, platform::LookupParty named_by)
      : strand(asio::make_strand(std::move(executor))),
        url(std::move(relay)),
        key(std::move(node_key)),
        clock(std::move(time)),
        events(std::move(handlers)),
        party(named_by) {}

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
      self->end_pause.emit(asio::cancellation_type::terminal);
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
      if (!co_await self->pause(delay)) break;
      delay = std::min(delay * 2, kMaxRetry);
    }
  }

  // The pause before the next attempt; false when close() ended it. close() cancels the sleep
  // itself, on the strand, rather than the pause racing a wait on `stop`: a pending race keeps its
  // own state, and through it this connection, alive when the runtime is torn down before the
  // race has unwound, whereas a cancelled or abandoned sleep holds nothing but its own timer.
  // Runs on the strand from the check of `stop` until the sleep waits, so close() cannot slip
  // in between.
  Task<bool> pause(runtime::Duration delay) {
    if (stop.is_cancelled()) co_return false;
    auto sleep = clock->sleep(delay);
    auto cancellable = asio::bind_cancellation_slot(end_pause.slot(), use_awaitable);
    try {
      co_await asio::co_spawn(strand, std::move(sleep), cancellable);
    } catch (const boost::system::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
    }
    co_return !stop.is_cancelled();
  }

  Task<void> attempt(bool& authenticated, std::string& failure) {
    const auto where = websocket_target(url.url());
    http::ConnectAbort connect_abort;
    abort_attempt = [&connect_abort] { connect_abort.abort(); };
    if (stop.is_cancelled()) co_return;
    // A TLS context per attempt: a certificate store changed since the last attempt is read again.
    const http::ConnectOptions options{
        .fresh_certificate_store = true, .abort = &connect_abort, .no_delay = true, .lookup_party = party};
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    auto connection = co_await open_relay_connection(http::Origin::of(url.url()), deadline, options);
    RelayWebSocket ws(std::move(connection));
    abort_attempt = [&ws] { ws.close(); };
    if (stop.is_cancelled()) co_return;
    ws.expires_after(deadline - std::chrono::steady_clock::now());
    try {
      co_await run_socket(ws, where, authenticated);
      failure = failure_text(ws, "the connection was lost");
    } catch (const std::exception& error) {
      failure = failure_text(ws, error.what());
    }
    abort_attempt = nullptr;
  }

  Task<void> run_socket(RelayWebSocket& ws, const WebSocketTarget& where, bool& authenticated) {
    co_await ws.handshake(where, kMaxFrameBytes);
    co_await authenticate(ws, where.host_header);
    ws.expires_never();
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

  Task<void> authenticate(RelayWebSocket& ws, const std::string& host) {
    const auto challenge_message = co_await ws.read();
    const auto challenge = decode(challenge_message);
    if (!challenge || challenge->type != FrameType::Challenge) throw NodeError::network("the relay sent no challenge");
    const auto signature = key->sign(auth_message(challenge->payload, host));
    const auto auth = encode({FrameType::Auth, key->public_key(), Bytes(signature.begin(), signature.end())});
    co_await ws.write(auth);
    const auto ready_message = co_await ws.read();
    const auto ready = decode(ready_message);
    if (!ready || ready->type != FrameType::Ready) throw NodeError::network("the relay did not accept the node key");
  }

  // Ends the connection's three loops: each calls this when it stops, for whatever reason.
  static void end_session(RelayWebSocket& ws, Session& session, const runtime::CancelToken& ended) {
    ended.cancel();
    session.queue.close();
    ws.close();
  }

  // Hands the held datagrams, and then `last` when given, to the owner in one go.
  void hand_over(std::vector<Bytes>& held, std::span<const std::uint8_t> last = {}) {
    std::lock_guard lock(events_mutex);
    for (const auto& message : held) {
      const auto datagram = relay_protocol::decode_datagram(message);
      if (!closed && events.datagram) events.datagram(url, datagram->id, datagram->datagram);
    }
    held.clear();
    if (last.empty()) return;
    const auto datagram = relay_protocol::decode_datagram(last);
    if (!closed && events.datagram) events.datagram(url, datagram->id, datagram->datagram);
  }

  Task<void> read_loop(RelayWebSocket& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
    // Datagrams read while the next message was already in. They go to the owner together once a
    // read would wait on the network, so that the endpoint's packet thread wakes once for a burst
    // rather than once for each of its datagrams; none waits for the network.
    std::vector<Bytes> held;
    try {
      while (true) {
        const auto message = co_await ws.read();
        session->heard = true;
        if (const auto datagram = relay_protocol::decode_datagram(message);
            datagram && datagram->type == FrameType::Receive) {
          if (held.size() < kMaxHeldDatagrams && ws.available() >= kReadAheadBytes) {
            held.emplace_back(message.begin(), message.end());
          } else {
            hand_over(held, message);
          }
          continue;
        }
        hand_over(held);
        const auto frame = decode(message);
        if (!frame) {
          kLog.warn("relay gửi khung không hợp lệ", {{"relay", url.text()}});
          break;
        }
        switch (frame->type) {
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
    hand_over(held);
    end_session(ws, *session, ended);
  }

  Task<void> write_loop(RelayWebSocket& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
    try {
      std::vector<Bytes> frames;
      while (true) {
        auto [error, frame] = co_await session->queue.async_receive(asio::as_tuple(use_awaitable));
        if (error) break;
        // Whatever else is queued by now goes out with it, in one write.
        frames.clear();
        std::size_t batch_bytes = frame.size();
        frames.push_back(std::move(frame));
        bool open = true;
        const auto take = [&](boost::system::error_code taken_error, Bytes next) {
          open = !taken_error;
          batch_bytes += next.size();
          if (open) frames.push_back(std::move(next));
        };
        while (open && batch_bytes < kWriteBatchBytes && session->queue.try_receive(take)) {
        }
        session->queued_bytes.fetch_sub(batch_bytes);
        co_await ws.write_all(frames);
      }
    } catch (const std::exception&) {
    }
    end_session(ws, *session, ended);
  }

  // A half-open TCP connection looks alive for a long time; the relay answers every ping, so a
  // connection that has heard nothing for two intervals is gone.
  Task<void> keep_alive(RelayWebSocket& ws, std::shared_ptr<Session> session, runtime::CancelToken ended) {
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

asio::any_io_executor connection_executor() {
  static runtime::Runtime relays(1);
  return relays.executor();
}

RelayConnection::RelayConnection(asio::any_io_executor executor, RelayUrl url,
                                 std::shared_ptr<const net::NodeKey> key,
                                 std::shared_ptr<const runtime::Clock> clock, RelayEvents events,
                                 platform::LookupParty named_by)
    : core_(std::make_shared<Core>(std::move(executor), std::move(url), std::move(key), std::move(clock),
                                   std::move(events), named_by)) {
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
