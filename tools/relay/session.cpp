// Nothing of Beast here: the session speaks only to `Connection`, which keeps this unit, with its
// awaitable operators, independent of the stream types.
#include "session.hpp"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
        client->deliver(protocol::encode({protocol::FrameType::Pong, {}, frame->payload}));
      } else if (frame->type != protocol::FrameType::Pong) {
        break;  // nothing else is for the server once authenticated
      }
    }
  } catch (const std::exception&) {
  }
  client->close();
  connection.shut();
}

// Sends the challenge and checks the answer; the authenticated endpoint id, or none.
Task<std::optional<EndpointId>> authenticate(Connection& connection, std::string_view host) {
  std::array<std::uint8_t, protocol::kChallengeBytes> challenge{};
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

bool Shared::admit(const std::string& remote, const std::string& source, const std::string& prefix) {
  std::lock_guard lock(mutex_);
  if (connections_ >= options.max_connections) return false;
  const auto held = [](const std::map<std::string, std::size_t>& table, const std::string& key) {
    const auto found = table.find(key);
    return found == table.end() ? std::size_t{0} : found->second;
  };
  if (held(by_source_, source) >= options.max_per_source || held(by_prefix_, prefix) >= options.max_per_prefix ||
      held(unauthenticated_by_source_, source) >= options.max_unauthenticated_per_source) {
    return false;
  }
  ++unauthenticated_by_source_[source];
  ++by_source_[source];
  ++by_prefix_[prefix];
  ++connections_;
  unauthenticated_[remote] = source;
  places_[remote] = {source, prefix};
  return true;
}

void Shared::authenticated(const std::string& remote) {
  std::lock_guard lock(mutex_);
  forget_unauthenticated(remote);
}

void Shared::forget_unauthenticated(const std::string& remote) {
  const auto found = unauthenticated_.find(remote);
  if (found == unauthenticated_.end()) return;
  if (--unauthenticated_by_source_[found->second] == 0) unauthenticated_by_source_.erase(found->second);
  unauthenticated_.erase(found);
}

void Shared::ended(const std::string& remote) {
  std::lock_guard lock(mutex_);
  forget_unauthenticated(remote);
  const auto place = places_.find(remote);
  if (place != places_.end()) {
    if (--by_source_[place->second.first] == 0) by_source_.erase(place->second.first);
    if (--by_prefix_[place->second.second] == 0) by_prefix_.erase(place->second.second);
    places_.erase(place);
  }
  --connections_;
}

Task<void> serve_session(Connection& connection, Shared& shared) {
  const std::string remote = connection.remote();
  const std::string host = connection.host();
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
  connection.watch_idle();
  shared.authenticated(remote);

  auto client = std::make_shared<Client>(co_await asio::this_coro::executor, *id, shared.hub);
  client->on_stall([&connection] { connection.shut(); });
  shared.hub.add(client);
  kLog.info("client relay đã xác thực", {{"id", id_text(*id)}, {"remote", remote}});
  try {
    // Named rather than built inside the co_await: GCC 12 may destroy such a temporary twice.
    const auto ready = protocol::encode({protocol::FrameType::Ready, {}, {}});
    co_await connection.write(ready);
    co_await (read_loop(connection, client, shared.hub) && write_loop(connection, client));
  } catch (const std::exception&) {
  }
  client->on_stall(nullptr);
  shared.hub.remove(client);
  client->close();
  kLog.info("client relay đã rời", {{"id", id_text(*id)}});
}

}  // namespace vortan::tools::relay
