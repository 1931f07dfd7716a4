#include "features/orders/adapters/peer.hpp"

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "net/endpoint_addr.hpp"
#include "net/quic/peer_net.hpp"
#include "net/wire.hpp"

namespace vortan::features::orders {
namespace {

// Each piece is a round trip through the blocking pool: pieces of 1 MiB keep those to a thousand per
// GiB of shard, where pieces of 8 KiB made more than a hundred thousand.
constexpr std::size_t kCopyBuffer = 1 << 20;
// How long a put to a provider that may hold the shard already waits for its refusal before the
// bytes follow: a provider that holds it refuses from what it keeps, within a round trip and a
// lookup, where the shard's first bytes would fill its flow-control window, megabytes, again. A
// provider that does not hold it reads the shard a moment later than it would have.
constexpr std::chrono::seconds kHeldShardAnswer{3};

NodeError open_failure(int code, const std::string& path) {
  return NodeError::io(std::error_code(code, std::generic_category()), path);
}

// A shard file opened for reading, closed with the last copy. The preparation wrote it around the
// page cache and nothing reads it again, so it is read around the cache too.
class ShardFile {
 public:
  explicit ShardFile(const std::filesystem::path& path) : input_(path, open_failure) {}

  // At most buffer.size() bytes; 0 at the end of the file.
  std::size_t read(std::span<std::uint8_t> buffer) {
    try {
      return input_.read(buffer);
    } catch (const NodeError& error) {
      throw NodeError::network(error.text());
    }
  }

 private:
  files::DirectInput input_;
};

class PeerShardSender final : public ShardSender {
 public:
  explicit PeerShardSender(std::shared_ptr<net::quic::PeerNet> net) : net_(std::move(net)) {}

  runtime::Task<net::wire::Response> send_shard(std::string endpoint, std::uint64_t order, std::uint32_t slot,
                                                std::filesystem::path path, std::uint64_t len,
                                                SendProgress& progress) const override {
    auto address = net::parse_endpoint_addr(endpoint);
    // Opening reads the disk (and tries twice when the file system refuses direct reads).
    auto open = [path] { return std::make_shared<ShardFile>(path); };
    auto file = co_await runtime::run_blocking(std::move(open));
    net::quic::StreamTriple triple = co_await net::quic::open_bulk_stream(net_, std::move(address));
    co_await net::wire::write_json_line(*triple.send, net::wire::Request(net::wire::Put{order, slot, len}));
    net::BufferedReader reader(std::move(triple.receive));
    if (progress.asked_before) {
      // A wait of the network's, not of the node's clock: it stands for a round trip.
      static const runtime::SystemClock network_time;
      auto early = co_await runtime::race(net::wire::read_json_line<net::wire::Response>(reader),
                                          network_time.sleep(kHeldShardAnswer));
      if (early.index() == 0) {
        triple.connection.close(0, "done");
        co_return std::move(std::get<0>(early));
      }
    }
    auto buffer = std::make_shared<files::AlignedBytes>(files::aligned_bytes(kCopyBuffer));
    std::uint64_t sent = 0;
    std::optional<NodeError> write_failure;
    try {
      while (sent < len) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, len - sent));
        auto read = [file, buffer, want] { return file->read(std::span<std::uint8_t>(buffer->get(), want)); };
        const std::size_t got = co_await runtime::run_blocking(std::move(read));
        if (got == 0) break;
        co_await triple.send->write_all(std::span<const std::uint8_t>(buffer->get(), got));
        sent += got;
        progress.moved(got);
      }
      if (sent < len) throw NodeError::storage("The shard is shorter than declared.");
      co_await triple.send->finish();
      // The last write returns once the bytes are in this node's send window, up to megabytes short
      // of the provider: the shard is out only once the provider acknowledged every byte.
      co_await triple.send->delivered();
      progress.finish();
    } catch (const NodeError& error) {
      if (error.kind() != NodeError::Kind::Network) throw;
      write_failure = error;
    }
    net::wire::Response response;
    try {
      response = co_await net::wire::read_json_line<net::wire::Response>(reader);
    } catch (const NodeError&) {
      // A provider that refused before it read the shard may have closed its side; its answer, when
      // it came, is what counts, and otherwise the failed write.
      if (write_failure) throw *write_failure;
      throw;
    }
    triple.connection.close(0, "done");
    co_return response;
  }

 private:
  std::shared_ptr<net::quic::PeerNet> net_;
};

}  // namespace

std::shared_ptr<const ShardSender> make_shard_sender(std::shared_ptr<net::quic::PeerNet> net) {
  return std::make_shared<PeerShardSender>(std::move(net));
}

}  // namespace vortan::features::orders
