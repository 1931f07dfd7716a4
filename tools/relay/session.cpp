// Nothing of Beast here: the session speaks only to `Connection`, which keeps this unit, with its
// awaitable operators, independent of the stream types.
#include "session.hpp"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "net/relay_protocol/protocol.hpp"

namespace vortan::tools::relay {

namespace protocol = net::relay_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

// Ends by shutting the connection whatever the cause, so that a read still waiting in read_loop
// fails and serve_session can join both loops.
Task<void> write_loop(Connection& connection, std::shared_ptr<Client> client) {
  try {
    std::vector<Bytes> frames;
    while (co_await client->next(frames)) {
      co_await connection.write_all(frames);
    }
    if (client->replaced()) {
      connection.expires_after(kHandshakeTime);
      co_await connection.close(CloseCode::GoingAway, "replaced");
    }
  } catch (const std::exception&) {
  }
  connection.shut();
}

Task<void> read_loop(Connection& connection, std::shared_ptr<Client> client, Hub& hub) {
  try {
    while (true) {
      const auto bytes = co_await connection.read();
      if (bytes.empty()) break;
      if (const auto datagram = protocol::decode_datagram(bytes); datagram && datagram->type == protocol::FrameType::Send) {
        hub.forward(client, datagram->id, datagram->datagram);
        continue;
      }
      const auto frame = protocol::decode(bytes);
      if (!frame) break;
      if (frame->type == protocol::FrameType::Ping) {
        // The pong goes through the client's queue because write_loop may have a write
        // outstanding, and the connection takes one at a time.
        client->deliver(protocol::encode({protocol::FrameType::Pong, {}, frame->payload}));
      } else if (frame->type != protocol::FrameType::Pong) {
        break;  // nothing else is for the server once authenticated
      }
    }
  } catch (const std::exception&) {
  }
  // Both calls are needed: shutting the socket ends a write waiting on it, but does not reach a
  // write_loop waiting in client->next().
  client->close();
  connection.shut();
}

// Sends the challenge and checks the answer; the authenticated endpoint id, or none.
Task<std::optional<EndpointId>> authenticate(Connection& connection, std::string_view host) {
  std::array<std::uint8_t, protocol::kChallengeBytes> challenge{};
  // RAND_bytes returns 1 on success; after anything else the challenge would not be fresh, so
  // nothing is sent.
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) co_return std::nullopt;
  const auto challenge_frame =
      protocol::encode({protocol::FrameType::Challenge, {}, Bytes(challenge.begin(), challenge.end())});
  co_await connection.write(challenge_frame);
  const auto answer = co_await connection.read();
  const auto frame = protocol::decode(answer);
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

}  // namespace

namespace {

// Looks up without inserting: operator[] would leave a zero entry behind for an address that is
// then refused.
std::size_t held(const std::map<std::string, std::size_t>& table, const std::string& key) {
  const auto found = table.find(key);
  return found == table.end() ? std::size_t{0} : found->second;
}

}  // namespace

// Every check comes before the first change, so a refusal leaves the counts as they were. With the
// default caps, an address with 16 connections still authenticating is refused a seventeenth,
// though it may hold 64 in all.
bool Shared::admit(const std::string& remote, const std::string& source, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  if (held(by_source_, source) >= options.max_per_source || held(by_prefix_, prefix) >= options.max_per_prefix ||
      held(unauthenticated_by_source_, source) >= options.max_unauthenticated_per_source) {
    return false;
  }
  // Tried last because it ends another client. On success it has already lowered connections_, so
  // the increment below returns to the limit.
  if (connections_ >= options.max_connections && !make_room(prefix)) return false;
  ++unauthenticated_by_source_[source];
  ++by_source_[source];
  ++by_prefix_[prefix];
  ++connections_;
  unauthenticated_[remote] = source;
  places_[remote] = Place{source, prefix, ++admissions_, nullptr};
  return true;
}

bool Shared::make_room(const std::string& prefix) {
  const auto largest = std::max_element(by_prefix_.begin(), by_prefix_.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  if (largest == by_prefix_.end()) return false;
  // Two fewer, so that two networks do not take turns; or none at all, so that when every network
  // holds one a newcomer still gets in.
  const std::size_t mine = held(by_prefix_, prefix);
  // With the largest network at 5, one holding 3 gets in and both end at 4; one holding 4 is
  // refused, since 4 and 5 would just become 5 and 4. With the largest at 1, a network holding
  // none gets in by the second clause.
  if (!(mine + 1 < largest->second || (mine == 0 && largest->second > 0))) return false;
  auto victim = places_.end();
  for (auto place = places_.begin(); place != places_.end(); ++place) {
    // An empty `shut` marks a place not yet authenticated, which cannot be ended from here. If the
    // largest network has only such places, the newcomer is refused; smaller networks are not
    // searched.
    if (!place->second.shut || place->second.prefix != largest->first) continue;
    if (victim == places_.end()) {
      victim = place;
      continue;
    }
    const std::size_t from = held(by_source_, place->second.source);
    const std::size_t from_victim = held(by_source_, victim->second.source);
    // Between addresses holding 3 and 2, the one with 3 loses a client; at equal counts the later
    // admission goes.
    if (from != from_victim ? from > from_victim : place->second.admitted > victim->second.admitted) victim = place;
  }
  if (victim == places_.end()) return false;
  kLog.info("relay đóng một kết nối để nhường chỗ", {{"remote", victim->first}, {"prefix", victim->second.prefix}});
  // Called with `mutex_` held, so it must not call back into Shared: serve_session's function only
  // posts to the other connection's strand.
  victim->second.shut();
  release(victim);
  return true;
}

void Shared::release(std::map<std::string, Place>::iterator place) {
  // Counts that reach zero are erased, so the tables hold present connections only. The place
  // itself goes last, since its strings are the keys used here.
  if (--by_source_[place->second.source] == 0) by_source_.erase(place->second.source);
  if (--by_prefix_[place->second.prefix] == 0) by_prefix_.erase(place->second.prefix);
  places_.erase(place);
  --connections_;
}

void Shared::authenticated(const std::string& remote, std::function<void()> shut) {
  std::lock_guard lock(mutex_);
  forget_unauthenticated(remote);
  if (const auto place = places_.find(remote); place != places_.end()) place->second.shut = std::move(shut);
}

// Does nothing for a remote already forgotten, so authenticated() and later ended() can both call
// it without lowering the count twice.
void Shared::forget_unauthenticated(const std::string& remote) {
  const auto found = unauthenticated_.find(remote);
  if (found == unauthenticated_.end()) return;
  if (--unauthenticated_by_source_[found->second] == 0) unauthenticated_by_source_.erase(found->second);
  unauthenticated_.erase(found);
}

void Shared::ended(const std::string& remote) {
  std::lock_guard lock(mutex_);
  forget_unauthenticated(remote);
  // A client ended to make room has given its place up already.
  if (const auto place = places_.find(remote); place != places_.end()) release(place);
}

Task<void> serve_session(Connection& connection, Shared& shared) {
  const std::string remote = connection.remote();
  const std::string host = connection.host();
  // Accepted before the host is checked, because a close code can be sent only over an open
  // WebSocket.
  co_await connection.accept();
  if (!serves_host(shared.options, host)) {
    kLog.warn("relay từ chối xác thực: tên máy chủ lạ", {{"host", host}, {"remote", remote}});
    co_await connection.close(CloseCode::PolicyError, "authentication failed");
    co_return;
  }

  // The TCP stream's deadline, set at the accept, still bounds the authentication.
  const auto id = co_await authenticate(connection, host);
  if (!id) {
    co_await connection.close(CloseCode::PolicyError, "authentication failed");
    co_return;
  }
  // Must wait until here: lifting the deadline earlier would let a client that never answers the
  // challenge keep its place.
  connection.watch_idle();
  // The server may end this connection from another one's thread, to give its place to a
  // newcomer: the end runs on this connection's strand, and only while the session lasts.
  struct Alive {
    // Shared with the posted function, which may run after this session is gone. Flag and check
    // both stay on the strand, so a plain bool is enough.
    std::shared_ptr<bool> open = std::make_shared<bool>(true);
    ~Alive() { *open = false; }
  } alive;
  const auto executor = co_await asio::this_coro::executor;
  auto shut = [executor, open = alive.open, &connection] {
    asio::post(executor, [open, &connection] {
      if (*open) connection.shut();
    });
  };
  shared.authenticated(remote, std::move(shut));

  auto client = std::make_shared<Client>(executor, *id, shared.hub);
  client->on_stall([&connection] { connection.shut(); });
  // Datagrams may be queued from here on, but write_loop starts after Ready is written, so Ready
  // goes out ahead of them.
  shared.hub.add(client);
  kLog.info("client relay đã xác thực", {{"id", id_text(*id)}, {"remote", remote}});
  try {
    // Named rather than built inside the co_await: GCC 12 may destroy such a temporary twice.
    const auto ready = protocol::encode({protocol::FrameType::Ready, {}, {}});
    co_await connection.write(ready);
    // Waits for both loops; whichever stops first shuts the connection and so brings the other
    // down.
    co_await (read_loop(connection, client, shared.hub) && write_loop(connection, client));
  } catch (const std::exception&) {
  }
  // The callback refers to `connection`, which the shared client may outlive, so it is cleared
  // before returning.
  client->on_stall(nullptr);
  shared.hub.remove(client);
  client->close();
  kLog.info("client relay đã rời", {{"id", id_text(*id)}});
}

}  // namespace vortan::tools::relay
