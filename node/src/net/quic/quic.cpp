/*
 * Gives callers on any thread, and coroutines, access to QUIC state that lives in a shared Core
 * and is guarded by one mutex. Work that touches the network is posted to core->io, which a single
 * thread runs; the posted steps change state under the mutex and usually end in finish_round.
 * Coroutines check the state in a loop and park on core->wait between checks, giving the mutex up
 * while they sleep. Shutdown has two stages: `closed` turns new work away while the packet thread
 * still sends its last packets, and `stopped` is set once that thread has been joined.
 */
#include "net/quic/quic.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "base/error.hpp"
#include "net/quic/endpoint_core.hpp"

namespace vortan::net::quic {

using runtime::Task;

// An application close by the peer with code 0 and reason "done" reads "closed by the peer with
// code 0 (done)"; with an empty reason the parentheses go too.
std::string CloseInfo::describe() const {
  switch (kind) {
    case Kind::Application:
      return std::string(by_peer ? "closed by the peer" : "closed") + " with code " + std::to_string(code) +
             (reason.empty() ? std::string() : " (" + reason + ")");
    // A reason replaces the whole text here, so the error code shows only when there is no reason.
    case Kind::Transport: return reason.empty() ? "connection failed (error " + std::to_string(code) + ")" : reason;
    case Kind::IdleTimeout: return "connection timed out";
    case Kind::Local: return "the connection was closed" + (reason.empty() ? std::string() : " (" + reason + ")");
  }
  return "connection closed";
}

// --- QuicConnection ------------------------------------------------------------------------------

QuicConnection::Handle::~Handle() {
  // `closed` is read under the mutex that close() sets it under, so a handler posted from here is
  // queued ahead of the teardown close() posts. The handler owns copies of core and conn because
  // this Handle is gone by the time it runs.
  std::lock_guard lock(core->wait->mutex);
  if (conn->ended() || core->closed) return;
  asio::post(core->io, [core = core, conn = conn] {
    std::unique_lock held(core->wait->mutex);
    core->close_after_sending(*conn, 0, "");
    core->rounds.finish_round(held);
  });
}

QuicConnection::QuicConnection(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

const EndpointId& QuicConnection::remote_id() const { return handle_->remote_id; }

SocketAddr QuicConnection::remote_address() const {
  std::lock_guard lock(handle_->core->wait->mutex);
  return handle_->conn->remote;
}

Task<BidiStream> QuicConnection::open_bidi_stream() {
  // The copy keeps core and conn alive while the coroutine is suspended, even if the
  // QuicConnection it was called on is destroyed. It is declared before the lock and so released
  // after it: if it is the last reference, ~Handle locks the same mutex.
  auto handle = handle_;
  auto& core = *handle->core;
  auto conn = handle->conn;
  std::unique_lock lock(core.wait->mutex);
  while (true) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped || !conn->engine) throw NodeError::network("the endpoint is closed");
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn->engine, &id, nullptr);
    if (rv == 0) {
      auto stream = std::make_shared<Stream>(id);
      // The stream is registered under the same lock that opened it in the engine, so no other
      // holder of the mutex finds the id without its entry.
      conn->streams.emplace(id, stream);
      co_return handle->make_stream(handle, std::move(stream));
    }
    // Only the peer's stream limit is worth waiting for, since the peer can raise it later; other
    // errors are reported at once.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      throw NodeError::network(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
    }
    // park takes the lock over, which leaves `lock` without a mutex. A new one is therefore built
    // after the wake, and the loop checks everything again because the state may have changed
    // meanwhile.
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
}

Task<BidiStream> QuicConnection::accept_bidi_stream() {
  auto handle = handle_;
  auto& core = *handle->core;
  auto conn = handle->conn;
  std::unique_lock lock(core.wait->mutex);
  // The queue is looked at before the connection's state, so streams already queued are still
  // handed out after the connection ended; the error comes once the queue is empty.
  while (conn->incoming_streams.empty()) {
    if (conn->ended()) throw NodeError::network(ended_text(*conn));
    if (core.stopped) throw NodeError::network("the endpoint is closed");
    co_await core.wait->park(std::move(lock), conn->accept_waits);
    lock = std::unique_lock(core.wait->mutex);
  }
  auto stream = std::move(conn->incoming_streams.front());
  conn->incoming_streams.pop_front();
  co_return handle->make_stream(handle, std::move(stream));
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *handle_->core;
  std::lock_guard lock(core.wait->mutex);
  if (handle_->conn->ended() || core.closed) return;
  // The reason is copied into a string because the caller's view may no longer be valid when the
  // handler runs.
  asio::post(core.io, [core = handle_->core, conn = handle_->conn, code, text = std::string(reason)] {
    std::unique_lock held(core->wait->mutex);
    core->close_after_sending(*conn, code, text);
    core->rounds.finish_round(held);
  });
}

Task<CloseInfo> QuicConnection::closed() {
  auto handle = handle_;
  auto& core = *handle->core;
  std::unique_lock lock(core.wait->mutex);
  // The end of the connection is tested before `stopped`, so a connection that ended on its own
  // still reports its own close_info after the endpoint has stopped.
  while (!handle->conn->ended()) {
    if (core.stopped) co_return CloseInfo{CloseInfo::Kind::Local, false, 0, "the endpoint is closed"};
    co_await core.wait->park(std::move(lock));
    lock = std::unique_lock(core.wait->mutex);
  }
  co_return handle->conn->close_info;
}

// --- QuicEndpoint --------------------------------------------------------------------------------

QuicEndpoint::QuicEndpoint(const NodeKey& key, QuicSettings settings)
    : core_(std::make_shared<Core>(key, std::move(settings))) {
  // Queued before the thread exists, so it runs on the packet thread as soon as io.run() starts.
  // The raw pointer holds because close(), which the destructor calls, joins that thread before
  // core_ is released.
  asio::post(core_->io, [core = core_.get()] {
    std::lock_guard lock(core->wait->mutex);
    core->direct.arm_direct_timer();
  });
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
}

QuicEndpoint::~QuicEndpoint() { close(); }

PathId QuicEndpoint::bind_udp(const SocketAddr& local) {
  // The socket is built before an id is drawn or an entry added, so a failed bind leaves the
  // endpoint unchanged.
  auto path = std::make_shared<UdpPath>(core_->io, local);
  std::lock_guard lock(core_->wait->mutex);
  if (core_->closed) throw NodeError::network("the endpoint is closed");
  const PathId id = core_->next_path++;
  // The second member is what marks a path as UDP: remove_path refuses such entries and close()
  // closes their sockets.
  Core::PathEntry entry{path, path.get(), to_sockaddr(path->local_address())};
  core_->paths.emplace(id, entry);
  core_->udp_order.push_back(id);
  // The raw `udp` pointer stays valid for the callbacks because the entry in `paths` owns the
  // socket, and UDP entries are erased only after the packet thread has been joined.
  asio::post(core_->io, [core = core_.get(), udp = path.get(), id] {
    udp->start([core, id](const std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>>& batch) {
      core->rounds.on_batch(id, batch);
    }, [core, id](const SocketAddr& to, std::span<const std::uint8_t> quoted) { core->on_refused(id, to, quoted); });
  });
  return id;
}

PathId QuicEndpoint::add_path(std::shared_ptr<PacketPath> path) {
  std::lock_guard lock(core_->wait->mutex);
  if (core_->closed) throw NodeError::network("the endpoint is closed");
  const PathId id = core_->next_path++;
  Core::PathEntry entry{path, nullptr, to_sockaddr(path->local_address())};
  core_->paths.emplace(id, std::move(entry));
  return id;
}

void QuicEndpoint::remove_path(PathId path) {
  std::lock_guard lock(core_->wait->mutex);
  auto found = core_->paths.find(path);
  // Unknown ids and UDP paths are ignored without an error.
  if (found == core_->paths.end() || found->second.udp) return;
  core_->paths.erase(found);
}

void QuicEndpoint::deliver(PathId path, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
  std::lock_guard lock(core_->wait->mutex);
  // A path that hands over more than the packet thread takes loses the excess, as a full socket
  // buffer would: QUIC sends it again.
  if (core_->stopped || core_->rounds.delivered.size() >= kMaxDeliveredDatagrams) return;
  core_->rounds.delivered.push_back({path, from, std::vector<std::uint8_t>(datagram.begin(), datagram.end())});
  // Only the datagram that finds the list empty posts a handler. If three arrive before it runs,
  // the first makes the size 1 and posts, and the other two see 2 and 3 and return.
  if (core_->rounds.delivered.size() > 1) return;  // the packet thread has been asked already
  asio::post(core_->io, [core = core_.get()] {
    std::vector<Rounds::Delivered> taken;
    {
      std::lock_guard held(core->wait->mutex);
      // The swap empties the list, so the next deliver() posts again, and lets the batches be
      // processed without holding the mutex against callers.
      taken.swap(core->rounds.delivered);
    }
    std::vector<std::pair<SocketAddr, std::span<const std::uint8_t>>> batch;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      batch.emplace_back(taken[i].from, taken[i].bytes);
      // A batch ends where the path changes, which keeps the order of arrival: paths 3, 3, 5, 3
      // give batches of two, one and one. The spans point into `taken`, which must stay unchanged
      // until the loop ends.
      if (i + 1 == taken.size() || taken[i + 1].path != taken[i].path) {
        core->rounds.on_batch(taken[i].path, batch);
        batch.clear();
      }
    }
  });
}

void QuicEndpoint::refused(PathId path, const SocketAddr& to) {
  std::lock_guard lock(core_->wait->mutex);
  if (core_->stopped) return;
  asio::post(core_->io, [core = core_.get(), path, to] { core->on_refused(path, to, {}); });
}

std::vector<SocketAddr> QuicEndpoint::udp_addresses() const {
  std::lock_guard lock(core_->wait->mutex);
  std::vector<SocketAddr> addresses;
  for (PathId id : core_->udp_order) {
    auto found = core_->paths.find(id);
    // After close() the ids are still in udp_order but `paths` is empty, so the lookup can fail
    // and the result is then an empty list.
    if (found != core_->paths.end()) addresses.push_back(found->second.path->local_address());
  }
  return addresses;
}

std::optional<PathId> QuicEndpoint::udp_path_for(const SocketAddr& remote) const {
  std::lock_guard lock(core_->wait->mutex);
  for (PathId id : core_->udp_order) {
    auto found = core_->paths.find(id);
    if (found != core_->paths.end() && found->second.path->local_address().family == remote.family) return id;
  }
  return std::nullopt;
}


Task<QuicConnection> QuicEndpoint::connect(const EndpointId& id, std::vector<PathTarget> targets) {
  auto core = core_;
  {
    // The direct path that carried this peer's last connection goes first: the relay is dialled
    // kDialStagger later only if it does not answer.
    std::lock_guard held(core->wait->mutex);
    // Inserted before the filter below, so a later copy of the same target is dropped as a repeat.
    // It also counts towards the limit: with eight other distinct targets, the last of them falls
    // out.
    if (auto known = core->direct.known_direct_of(id, std::chrono::steady_clock::now())) targets.insert(targets.begin(), *known);
  }
  {
    // A published address may list any number of entries: the dial takes the first few distinct
    // ones it may send to, so that an address cannot make this node spray packets at a host.
    std::vector<PathTarget> kept;
    for (const auto& target : targets) {
      if (kept.size() == kMaxDialTargets) break;
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const PathTarget& other) {
        return other.path == target.path && other.remote == target.remote;
      });
      if (!seen && dialable(target.remote)) kept.push_back(target);
    }
    targets = std::move(kept);
  }
  if (targets.empty()) throw NodeError::network("no address to dial");
  auto dial = std::make_shared<Dial>(id, std::move(targets));
  // Attempts still running when the wait is abandoned are dropped with it.
  struct Abandon {
    std::shared_ptr<Core> core;
    std::shared_ptr<Dial> dial;
    bool keep = false;
    ~Abandon() {
      // `keep` is set only once there is a winner, so the cleanup runs both when connect throws
      // and when the coroutine is destroyed while parked.
      if (keep) return;
      std::lock_guard held(core->wait->mutex);
      if (core->closed) return;
      asio::post(core->io, [core = core, dial = dial] {
        std::unique_lock again(core->wait->mutex);
        core->dialling.abandon(*dial);
        core->rounds.finish_round(again);
      });
    }
  } abandon{core, dial};
  // Must be declared after `abandon`: on a throw the lock is then released first, and ~Abandon can
  // take the mutex. The other way round it would lock a mutex this coroutine already holds.
  std::unique_lock lock(core->wait->mutex);
  if (core->closed) throw NodeError::network("the endpoint is closed");
  // The packet thread starts the attempts, as the stagger and the free handshake slots allow.
  asio::post(core->io, [core = core.get(), dial] {
    std::unique_lock held(core->wait->mutex);
    core->dialling.advance(dial);
    core->rounds.finish_round(held);
  });
  while (!dial->winner) {
    // One failed attempt does not end the dial; with three targets this throws when the third has
    // failed, with the text of the last failure.
    if (dial->failed == dial->targets.size()) throw NodeError::network(dial->last_failure);
    if (core->closed) throw NodeError::network("the endpoint is closed");
    co_await core->wait->park(std::move(lock));
    lock = std::unique_lock(core->wait->mutex);
  }
  abandon.keep = true;
  auto winner = dial->winner;
  // Released before the Handle is made, because ~Handle locks the same mutex if the result is
  // dropped.
  lock.unlock();
  co_return QuicConnection(std::make_shared<QuicConnection::Handle>(core, winner));
}

Task<std::optional<QuicConnection>> QuicEndpoint::accept() {
  auto core = core_;
  std::unique_lock lock(core->wait->mutex);
  // Closed first: the handshakes that completed as the endpoint closed are its to close, not the
  // caller's to serve.
  while (!core->closed && core->accepted.empty()) {
    co_await core->wait->park(std::move(lock));
    lock = std::unique_lock(core->wait->mutex);
  }
  if (core->closed) co_return std::nullopt;
  auto conn = std::move(core->accepted.front());
  core->accepted.pop_front();
  lock.unlock();
  co_return QuicConnection(std::make_shared<QuicConnection::Handle>(core, std::move(conn)));
}

std::size_t QuicEndpoint::connection_count() const {
  std::lock_guard lock(core_->wait->mutex);
  return core_->conns.size();
}

void QuicEndpoint::close() {
  {
    std::lock_guard lock(core_->wait->mutex);
    // A later call, such as the destructor's after an explicit close(), returns here.
    if (core_->closed) return;
    core_->closed = true;
    core_->wait->wake_all();
  }
  // The closing packets go out before the sockets close; the closing periods are not waited for.
  asio::post(core_->io, [core = core_.get()] {
    std::unique_lock lock(core->wait->mutex);
    // The loop walks a copy, so changes to `conns` made while closing cannot disturb it.
    const auto open = core->conns;
    for (const auto& conn : open) core->close_local(*conn, 0, "done", CloseInfo::Kind::Local);
    core->accepted.clear();
    core->dialling.slot_waiters.clear();
    core->dialling.stagger_due.clear();
    // A timer still waiting would keep io.run() from returning, and the join below would wait for
    // it.
    core->dialling.stagger_timer.cancel();
    core->credit.due.clear();
    core->credit.timer.cancel();
    core->direct.timer.cancel();
    core->rounds.read_wake_timer.cancel();
    core->rounds.trim_timer.cancel();
    core->rounds.finish_round(lock);
    // finish_round gives the lock up, so it is taken again before `conns` and `paths` are touched.
    lock.lock();
    const auto closing = core->conns;
    for (const auto& conn : closing) core->forget(*conn);
    for (auto& [id, entry] : core->paths) {
      if (entry.udp) entry.udp->close();
    }
    core->work.reset();
  });
  // Joined without the mutex, which the remaining handlers need in order to finish. For the same
  // reason close() must not be called from the packet thread, which cannot join itself.
  if (core_->thread.joinable()) core_->thread.join();
  std::lock_guard lock(core_->wait->mutex);
  core_->stopped = true;
  const auto open = core_->conns;
  for (const auto& conn : open) core_->forget(*conn);
  core_->paths.clear();
  // A second wake is needed because open_bidi_stream, accept_bidi_stream and closed() test
  // `stopped`, which was not yet set at the first one.
  core_->wait->wake_all();
}

}  // namespace vortan::net::quic
