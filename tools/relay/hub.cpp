// A client queue's doorbell is an Asio channel; its header stays here, away from the session's unit.
#include "hub.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "base/hex.hpp"
#include "net/relay_protocol/protocol.hpp"

namespace vortan::tools::relay {

namespace protocol = net::relay_protocol;

namespace {

// Frames and bytes waiting for one client. A slow client loses datagrams rather than growing the
// server's memory: QUIC above recovers them. The bytes bound the memory; the frames are enough for
// the bytes in full-size datagrams, since a client's TCP connection that stalls for a round trip on a
// lossy link lets more than a thousand of them pile up, and a burst of drops collapses QUIC's window.
constexpr std::size_t kQueueFrames = 4096;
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

// Rung by whoever queues a frame or closes the queue; the one slot keeps a ring that comes while
// the write loop is busy until it looks again.
struct Client::Doorbell {
  explicit Doorbell(asio::any_io_executor executor) : channel(std::move(executor), 1) {}

  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Client::Client(asio::any_io_executor executor, const EndpointId& id, Hub& hub)
    : id_(id), executor_(executor), hub_(hub), doorbell_(std::make_unique<Doorbell>(std::move(executor))) {}

Client::~Client() { hub_.queued_bytes_ -= queued_bytes_; }

bool Client::replaced() const {
  std::lock_guard lock(mutex_);
  return replaced_;
}

void Client::ring() { doorbell_->channel.try_send(boost::system::error_code{}); }

namespace {

// The client whose datagram a frame carries: the source id of a receive frame, none for the
// relay's own frames.
std::optional<EndpointId> sender_of(const Bytes& frame) {
  if (frame.size() < 33 || frame[0] != static_cast<std::uint8_t>(protocol::FrameType::Receive)) return std::nullopt;
  EndpointId id{};
  std::copy_n(frame.begin() + 1, id.size(), id.begin());
  return id;
}

}  // namespace

std::size_t Client::make_room(const std::optional<EndpointId>& sender, std::size_t size) {
  const std::size_t share = hub_.share();
  const auto own = sender ? by_sender_.find(*sender) : by_sender_.end();
  const std::size_t mine = own == by_sender_.end() ? 0 : own->second;
  std::size_t freed = 0;
  while (queued_bytes_ - freed > 0 && queued_bytes_ - freed + size > share) {
    // The sender holding most of this queue gives way to one that holds less.
    const auto largest = std::max_element(by_sender_.begin(), by_sender_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    if (largest == by_sender_.end() || largest->second <= mine + size || (sender && largest->first == *sender)) break;
    const EndpointId from = largest->first;
    const auto newest = std::find_if(frames_.rbegin(), frames_.rend(), [&](const Bytes& queued) {
      const auto of = sender_of(queued);
      return of && *of == from;
    });
    if (newest == frames_.rend()) break;
    const std::size_t dropped = newest->size();
    frames_.erase(std::next(newest).base());
    if ((largest->second -= dropped) == 0) by_sender_.erase(largest);
    freed += dropped;
  }
  queued_bytes_ -= freed;
  hub_.queued_bytes_ -= freed;
  return freed;
}

bool Client::deliver(Bytes frame) {
  const std::size_t size = frame.size();
  const auto sender = sender_of(frame);
  bool stalled_now = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A full queue drops the newest frames of the sender that holds most of it, for a sender that
    // holds less: one flooding sender cannot keep the others' datagrams out.
    if (queued_bytes_ > 0 && queued_bytes_ + size > hub_.share()) make_room(sender, size);
    // An empty queue always takes a frame, however small the share.
    if ((queued_bytes_ > 0 && queued_bytes_ + size > hub_.share()) || frames_.size() >= kQueueFrames) {
      // This client's own queue is full: it is behind, and when it stays behind it does not read.
      const auto now = std::chrono::steady_clock::now();
      if (!full_since_) full_since_ = now;
      if (now - *full_since_ < hub_.stalled_client_time_) return false;
      closed_ = true;
      stalled_now = true;
    } else {
      if (hub_.queued_bytes_.fetch_add(size) + size > hub_.max_queued_bytes_) {
        hub_.queued_bytes_ -= size;
        return false;
      }
      queued_bytes_ += size;
      if (sender) by_sender_[*sender] += size;
      frames_.push_back(std::move(frame));
      if (frames_.size() > 1) return true;  // the write loop has been rung for the first of them
    }
  }
  ring();
  if (stalled_now) stalled();
  return !stalled_now;
}

void Client::stalled() {
  kLog.warn("client relay không đọc, bị ngắt", {{"id", id_text(id_)}});
  asio::post(executor_, [self = shared_from_this()] {
    if (auto end = std::exchange(self->end_connection_, nullptr)) end();
  });
}

Task<bool> Client::next(std::vector<Bytes>& frames) {
  frames.clear();
  {
    // The frames handed out last time have been written: their bytes are free now.
    std::lock_guard lock(mutex_);
    queued_bytes_ -= writing_bytes_;
    hub_.queued_bytes_ -= writing_bytes_;
    writing_bytes_ = 0;
  }
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (!frames_.empty()) {
        while (!frames_.empty() && (frames.empty() || writing_bytes_ + frames_.front().size() <= kWriteBatchBytes)) {
          writing_bytes_ += frames_.front().size();
          if (const auto sender = sender_of(frames_.front())) {
            const auto found = by_sender_.find(*sender);
            if (found != by_sender_.end() && (found->second -= frames_.front().size()) == 0) by_sender_.erase(found);
          }
          frames.push_back(std::move(frames_.front()));
          frames_.pop_front();
        }
        full_since_.reset();
        co_return true;
      }
    }
    co_await doorbell_->channel.async_receive(asio::use_awaitable);
  }
}

void Client::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ring();
}

void Client::replace() {
  {
    std::lock_guard lock(mutex_);
    replaced_ = true;
    closed_ = true;
  }
  ring();
}

void Client::on_stall(std::function<void()> end) { end_connection_ = std::move(end); }

std::size_t Hub::share() const {
  return std::min(kQueueBytes, max_queued_bytes_ / std::max<std::size_t>(1, registered_.load()));
}

void Hub::add(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  auto& slot = clients_[client->id()];
  if (slot) {
    kLog.info("kết nối mới thay thế kết nối cũ", {{"id", id_text(client->id())}});
    slot->replace();
    print_event("unregistered", slot->id());
  }
  slot = client;
  registered_ = clients_.size();
  print_event("registered", client->id());
}

void Hub::remove(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  const auto found = clients_.find(client->id());
  if (found == clients_.end() || found->second != client) return;
  clients_.erase(found);
  registered_ = clients_.size();
  print_event("unregistered", client->id());
}

void Hub::release_all() {
  std::lock_guard lock(mutex_);
  clients_.clear();
  registered_ = 0;
}

void Hub::forward(const std::shared_ptr<Client>& from, const EndpointId& to, std::span<const std::uint8_t> datagram) {
  std::shared_ptr<Client> destination;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = clients_.find(to); found != clients_.end()) destination = found->second;
  }
  if (!destination) {
    from->deliver(protocol::encode({protocol::FrameType::PeerGone, to, {}}));
    return;
  }
  // A full queue drops the datagram: its sender's QUIC sends it again.
  destination->deliver(protocol::encode_datagram(protocol::FrameType::Receive, from->id(), datagram));
}

}  // namespace vortan::tools::relay
