#include "features/offers/server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/runtime.hpp"

namespace vortan::features::offers {
namespace {

constexpr logging::Logger kOfferServerLog("vortan_node::features::offers::server");
// Bytes read from the data file at once on the blocking pool, then served in the copy's pieces.
// With the copy's 64 KiB, a get in progress holds 256 KiB whatever the shard's size.
constexpr std::size_t kFileChunk = 192 * 1024;

// An open data file, closed when the last reader lets go.
class ShardFile {
 public:
  explicit ShardFile(int fd) : fd_(fd) {}
  ~ShardFile() { ::close(fd_); }
  ShardFile(const ShardFile&) = delete;
  ShardFile& operator=(const ShardFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

NodeError errno_error(const std::string& what) { return NodeError::io(std::error_code(errno, std::generic_category()), what); }

// The shard's data file from its start; the reads run on the blocking pool.
class ShardFileReader final : public net::ByteReader {
 public:
  explicit ShardFileReader(std::shared_ptr<ShardFile> file) : file_(std::move(file)) {}

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (at_ == filled_) {
      // A read whose wait was given up may still be filling the chunk, and has moved the file on:
      // nothing more can be served in order.
      if (abandoned_) throw NodeError::storage("The shard file's read was given up.");
      // One chunk for the whole file, shared with the read so that an abandoned wait leaves the
      // pool's thread memory to write into; never zero-filled, since only what was read is served.
      if (!chunk_) chunk_ = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[kFileChunk]);
      auto read = [file = file_, chunk = chunk_] {
        while (true) {
          const ssize_t got = ::read(file->fd(), chunk.get(), kFileChunk);
          if (got >= 0) return static_cast<std::size_t>(got);
          if (errno != EINTR) throw errno_error("shard file");
        }
      };
      abandoned_ = true;
      filled_ = co_await runtime::run_blocking(std::move(read));
      abandoned_ = false;
      at_ = 0;
      if (filled_ == 0) co_return 0;
    }
    const std::size_t n = std::min(buffer.size(), filled_ - at_);
    std::copy_n(chunk_.get() + at_, n, buffer.begin());
    at_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<ShardFile> file_;
  std::shared_ptr<std::uint8_t[]> chunk_;
  std::size_t filled_ = 0;
  std::size_t at_ = 0;
  bool abandoned_ = false;  // true from a read's start until it has come back
};

// Opens the data file read-only and checks its length against the recorded size.
runtime::Task<std::unique_ptr<net::ByteReader>> open_shard_file(const storage::StoredShard& shard) {
  auto open = [path = shard.path] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errno_error(path.string());
    auto file = std::make_shared<ShardFile>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw errno_error(path.string());
    return std::make_pair(file, static_cast<std::uint64_t>(status.st_size));
  };
  auto [file, length] = co_await runtime::run_blocking(std::move(open));
  if (length != shard.size) throw NodeError::storage("The shard size on disk is wrong.");
  co_return std::make_unique<ShardFileReader>(std::move(file));
}

// The log of refused puts: the first kRefusedPutLogBurst refusals of each window as they came, the
// ones after them within the window only counted, and told (`refused_since`) with the next refusal
// logged, so that a crowd's refusals cost the log a few lines a window, not one each, while the
// odd refusal of a real order is still there to read. Safe from any thread.
class RefusedPutLog {
 public:
  explicit RefusedPutLog(const runtime::Clock& clock) : clock_(clock) {}

  void note(std::uint64_t order, std::uint32_t slot, const std::string& code) {
    const auto now = clock_.monotonic();
    std::uint64_t since = 0;
    {
      std::lock_guard lock(mutex_);
      if (!opened_ || now - window_start_ >= kRefusedPutLogWindow) {
        opened_ = true;
        window_start_ = now;
        logged_in_window_ = 0;
      }
      if (logged_in_window_ >= kRefusedPutLogBurst) {
        ++unlogged_;
        return;
      }
      ++logged_in_window_;
      since = std::exchange(unlogged_, 0);
    }
    kOfferServerLog.info(net::kPutRefusedEvent,
                         {{"order", order}, {"slot", slot}, {"code", code}, {"refused_since", since}});
  }

 private:
  const runtime::Clock& clock_;
  std::mutex mutex_;  // guards the members below
  bool opened_ = false;
  std::chrono::steady_clock::time_point window_start_{};
  std::uint32_t logged_in_window_ = 0;
  std::uint64_t unlogged_ = 0;  // refusals since the last one logged
};

class ProviderHandler final : public net::ShardHandler {
 public:
  explicit ProviderHandler(std::shared_ptr<OfferService> service)
      : service_(std::move(service)), refusals_(std::make_shared<RefusedPutLog>(service_->clock())) {}

  // The handler of one peer's requests: the same service and log, its puts counted under its key.
  std::shared_ptr<net::ShardHandler> for_peer(const std::string& peer) override {
    return std::make_shared<ProviderHandler>(service_, refusals_, peer);
  }

  ProviderHandler(std::shared_ptr<OfferService> service, std::shared_ptr<RefusedPutLog> refusals, std::string peer)
      : service_(std::move(service)), refusals_(std::move(refusals)), peer_(std::move(peer)) {}

  runtime::Task<void> put(std::uint64_t order, std::uint32_t slot, std::uint64_t len, net::ByteReader& body) override {
    std::optional<NodeError> refusal;
    try {
      co_await service_->accept_shard(order, slot, len, body, peer_);
    } catch (const NodeError& error) {
      refusal = error;
    }
    if (!refusal) co_return;
    refusals_->note(order, slot, net::error_code_name(*refusal));
    throw *refusal;
  }

  runtime::Task<net::ShardReply> get(std::uint64_t order, std::uint32_t slot, std::uint64_t check_leaf,
                                     const std::optional<net::wire::ReadAuth>& auth) override {
    co_await service_->check_read_permit(order, auth);
    const storage::StoredShard shard = co_await service_->storage().get_shard(order, slot);
    if (check_leaf >= shard.leaf_count) throw NodeError::invalid_input("The check leaf is out of range.");
    std::vector<std::uint64_t> indices{check_leaf};
    auto proof = co_await service_->storage().prove_leaves(shard, std::move(indices));
    if (proof.leaves.empty()) throw NodeError::storage("The check leaf is missing.");
    net::ShardReply reply;
    reply.body = co_await open_shard_file(shard);
    reply.len = shard.size;
    reply.leaf = proof.leaves.front();
    reply.proof = std::move(proof.nodes);
    co_return reply;
  }

  runtime::Task<net::SegmentReply> segment(std::uint64_t order, std::uint32_t slot, std::uint64_t start,
                                           std::uint32_t count,
                                           const std::optional<net::wire::ReadAuth>& auth) override {
    co_await service_->check_read_permit(order, auth);
    if (count - 1 >= kMaxSegmentLeaves) throw NodeError::invalid_input("The leaf count must be between 1 and 128.");
    const storage::StoredShard shard = co_await service_->storage().get_shard(order, slot);
    if (start > std::numeric_limits<std::uint64_t>::max() - count || start + count > shard.leaf_count) {
      throw NodeError::invalid_input("The requested range is out of bounds.");
    }
    std::vector<std::uint64_t> indices;
    indices.reserve(count);
    for (std::uint64_t i = start; i < start + count; ++i) indices.push_back(i);
    auto proof = co_await service_->storage().prove_leaves(shard, std::move(indices));
    net::SegmentReply reply;
    reply.data.reserve(proof.leaves.size() * 32);
    for (const auto& leaf : proof.leaves) reply.data.insert(reply.data.end(), leaf.begin(), leaf.end());
    reply.proof = std::move(proof.nodes);
    co_return reply;
  }

  runtime::Task<void> receipt(const std::string& owner, std::uint64_t period, std::uint64_t step,
                              std::uint64_t points, const std::string& signature) override {
    co_await service_->accept_receipt(owner, period, step, points, signature);
  }

 private:
  std::shared_ptr<OfferService> service_;
  std::shared_ptr<RefusedPutLog> refusals_;  // shared by the handlers of every peer
  std::string peer_;  // the peer's key in hexadecimal; empty for the handler shared by all
};

}  // namespace

std::shared_ptr<net::ShardHandler> make_provider_handler(std::shared_ptr<OfferService> service) {
  return std::make_shared<ProviderHandler>(std::move(service));
}

}  // namespace vortan::features::offers
