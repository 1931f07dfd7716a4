// The client queues are Asio channels; their header stays here, away from the session's unit.
#include "hub.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::tools::relay {

namespace protocol = net::relay_protocol;

namespace {

// Frames and bytes waiting for one client. A slow client loses datagrams rather than growing the
// server's memory: QUIC above recovers them.
constexpr std::size_t kQueueFrames = 1024;
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;

// One line on standard output per registration change, for operators and for tests that watch
// several servers: monotonic nanoseconds are comparable between processes on one machine.
void print_event(std::string_view what, const EndpointId& id) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  std::printf("%lld %.*s %s\n", nanoseconds, static_cast<int>(what.size()), what.data(), id_text(id).c_str());
  std::fflush(stdout);
}

}  // namespace

std::string id_text(const EndpointId& id) { return hex::encode(id); }

struct Client::Queue {
  Queue(asio::any_io_executor executor, std::size_t frames) : channel(std::move(executor), frames) {}

  asio::experimental::channel<void(boost::system::error_code, Bytes)> channel;
};

Client::Client(asio::any_io_executor executor, const EndpointId& id, Hub& hub)
    : id_(id), hub_(hub), queue_(std::make_unique<Queue>(std::move(executor), kQueueFrames)) {}

Client::~Client() { hub_.queued_bytes_ -= queued_bytes_; }

bool Client::deliver(Bytes frame) {
  const std::size_t size = frame.size();
  if (!queue_->channel.is_open() || hub_.queued_bytes_ + size > hub_.max_queued_bytes_) return false;
  if (queued_bytes_ + size > kQueueBytes || !queue_->channel.try_send(boost::system::error_code{}, std::move(frame))) {
    // This client's own queue is full: it is behind, and when it stays behind it does not read.
    const auto now = std::chrono::steady_clock::now();
    if (!full_since_) {
      full_since_ = now;
    } else if (now - *full_since_ >= hub_.stalled_client_time_) {
      kLog.warn("client relay không đọc, bị ngắt", {{"id", id_text(id_)}});
      close();
      if (auto end = std::exchange(end_connection_, nullptr)) end();
    }
    return false;
  }
  queued_bytes_ += size;
  hub_.queued_bytes_ += size;
  return true;
}

Task<std::optional<Bytes>> Client::next() {
  auto [error, frame] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  queued_bytes_ -= frame.size();
  hub_.queued_bytes_ -= frame.size();
  full_since_.reset();
  co_return std::move(frame);
}

void Client::close() { queue_->channel.close(); }

void Client::replace() {
  replaced_ = true;
  queue_->channel.close();
}

void Hub::add(const std::shared_ptr<Client>& client) {
  auto& slot = clients_[client->id()];
  if (slot) {
    kLog.info("kết nối mới thay thế kết nối cũ", {{"id", id_text(client->id())}});
    slot->replace();
    print_event("unregistered", slot->id());
  }
  slot = client;
  print_event("registered", client->id());
}

void Hub::remove(const std::shared_ptr<Client>& client) {
  const auto found = clients_.find(client->id());
  if (found == clients_.end() || found->second != client) return;
  clients_.erase(found);
  print_event("unregistered", client->id());
}

void Hub::forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram) {
  const auto found = clients_.find(to);
  if (found == clients_.end()) {
    from->deliver(protocol::encode({protocol::FrameType::PeerGone, to, {}}));
    return;
  }
  // A full queue drops the datagram: its sender's QUIC sends it again.
  found->second->deliver(protocol::encode_datagram(protocol::FrameType::Receive, from->id(), datagram));
}

}  // namespace vortan::tools::relay
