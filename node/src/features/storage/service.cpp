#include "features/storage/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/error.hpp"
#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/sentences.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "features/storage/folder.hpp"
#include "features/storage/leaf_source.hpp"
#include "features/storage/repo.hpp"
#include "features/storage/tree_store.hpp"
#include "net/pace.hpp"
#include "net/paced_read.hpp"

namespace vortan::features::storage {
namespace {

// The read of the bytes the held rows of the folder take, run on the pool with its own copy of the
// folder's path.
auto held_bytes_in(std::filesystem::path folder) {
  return [folder = std::move(folder)](db::Connection& c) { return repo::used_bytes(c, folder); };
}

constexpr logging::Logger kStorageLog("vortan_node::features::storage::service");
// Bytes gathered from the stream before they are written out on the blocking pool.
constexpr std::size_t kWriteChunk = 1 << 20;
// The gigabyte of the window's figures.
constexpr std::uint64_t kStorageGigabyte = 1'000'000'000;

// Bytes as gigabytes with every digit they have: the least allocation that holds them, exactly, as
// the storage dialog reads it back (400 KB is "0.0004", never rounded up to 1).
std::string exact_gigabytes(std::uint64_t bytes) {
  std::string fraction = std::to_string(bytes % kStorageGigabyte);
  fraction.insert(0, 9 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const std::string whole = std::to_string(bytes / kStorageGigabyte);
  return fraction.empty() ? whole : whole + "." + fraction;
}
// Pieces one put holds at once: the one being received and those being written and hashed beside
// it (all of them while the oldest is waited for). Hashing a piece takes longer than receiving it,
// so one at a time held the sender to the speed of one thread.
constexpr std::size_t kPiecesHeld = 4;

struct PieceInFlight {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  runtime::JoinHandle<core::merkle::HashedGroups> job;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t reserved_total(const detail::InFlight& in_flight) {
  std::uint64_t total = 0;
  for (const auto& [id, put] : in_flight.puts) total = saturating_add(total, put.reserved);
  return total;
}

NodeError order_busy() {
  return NodeError::coded("Another shard of this order is being received.", ErrorCode::Conflict);
}
NodeError order_held() {
  return NodeError::coded(std::string(sentence::kAlreadyHoldsSlot), ErrorCode::Conflict);
}
NodeError no_space() { return NodeError::coded("Not enough storage space.", ErrorCode::Conflict); }

// The bytes a second the put has brought since it began; none before it has had kPutGrace.
std::optional<double> pace_of(const detail::PutInFlight& put, std::chrono::steady_clock::time_point now) {
  const auto elapsed = now - put.started;
  if (elapsed < kPutGrace) return std::nullopt;
  return static_cast<double>(put.received->load()) / std::chrono::duration<double>(elapsed).count();
}

// What the put owes the pace floor beyond what it has brought: the floor's share of the time it
// has run (never more than its length) less its bytes. A put that sends only its header is behind
// from its first moment, not only once it has had kPutGrace.
double shortfall_of(const detail::PutInFlight& put, std::chrono::steady_clock::time_point now) {
  const double windows = std::chrono::duration<double>(now - put.started) / std::chrono::duration<double>(kPutRateWindow);
  const double owed = std::min(static_cast<double>(put.length), windows * static_cast<double>(kPutRateFloor));
  return owed - static_cast<double>(put.received->load());
}

// The put ends with `refusal` at its next wait; its space is free at once.
void tell_to_give_way(detail::PutInFlight& put, const NodeError& refusal) {
  if (put.gave_way) return;
  put.gave_way = refusal.text();
  put.reserved = 0;
  put.give_way.cancel();
}

// The stream of a put, counting what arrives as it does, so that a put's pace is known before its
// piece is whole.
class CountedReader final : public net::ByteReader {
 public:
  CountedReader(net::ByteReader& inner, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : inner_(inner), count_(std::move(count)) {}
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    const std::size_t got = co_await inner_.read_some(buffer);
    count_->fetch_add(got, std::memory_order_relaxed);
    co_return got;
  }

 private:
  net::ByteReader& inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

bool same_stamp(const core::merkle::FileStamp& a, const core::merkle::FileStamp& b) {
  return a.length == b.length && a.time_ns == b.time_ns;
}

NodeError fingerprint_mismatch(const ShardKey& key) {
  kStorageLog.error("dữ liệu trên đĩa không khớp dấu vân tay", {{"order_id", key.first}, {"slot", key.second}});
  return NodeError::storage("The data on disk does not match its fingerprint.");
}

// Runs a tree or proof job on the blocking pool. A job that fails otherwise than with a node or
// file-system error is reported as a storage error with its description; a cancelled wait passes.
template <class F>
auto tree_job(F job) -> runtime::Task<std::invoke_result_t<F&>> {
  std::exception_ptr failure;
  std::string description;
  try {
    co_return co_await runtime::run_blocking(std::move(job));
  } catch (const NodeError&) {
    failure = std::current_exception();
  } catch (const boost::system::system_error&) {
    failure = std::current_exception();
  } catch (const std::exception& error) {
    description = error.what();
  } catch (...) {
    description = "unknown error";
  }
  if (failure) std::rethrow_exception(failure);
  throw NodeError::storage(description);
}

// Saves a tree beside its data file; a tree that cannot be saved is only rebuilt when next needed.
void save_built_tree(const std::filesystem::path& data_file, const core::merkle::MerkleTree& tree, std::uint64_t bytes,
                     std::uint64_t build_ms) {
  try {
    tree_store::save_tree(data_file, tree);
  } catch (const std::exception& error) {
    kStorageLog.warn("không lưu được cây của mảnh", {{"path", data_file.string()}, {"error", error.what()}});
  }
  kStorageLog.info("đã dựng cây của mảnh", {{"bytes", bytes}, {"build_ms", build_ms}});
}

// A data file being written; closed when dropped.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw NodeError::io(std::error_code(errno, std::generic_category()), path.string());
  }
  ~PartFile() { ::close(fd_); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Safe from several threads at once, each writing its own range.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
      const ssize_t wrote = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        throw NodeError::io(std::error_code(errno, std::generic_category()));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(wrote));
      offset += static_cast<std::uint64_t>(wrote);
    }
  }
  void sync() const {
    if (::fsync(fd_) != 0) throw NodeError::io(std::error_code(errno, std::generic_category()));
  }

 private:
  int fd_;
};

// Fills `buffer` from the stream unless it ends first, or fails when the sender's pace does.
runtime::Task<std::size_t> fill_from(net::ByteReader& stream, std::span<std::uint8_t> buffer, net::TransferPace& pace) {
  const net::PacedFill fill = co_await net::fill_paced(stream, buffer, pace, kPutIdleTimeout);
  switch (fill.cut) {
    case net::PaceCut::None: break;
    case net::PaceCut::Stalled:
    case net::PaceCut::Idle: throw NodeError::network("The shard stream stalled.");
    case net::PaceCut::TooSlow: throw NodeError::network("The shard stream is too slow.");
    case net::PaceCut::PastDeadline: throw NodeError::network("The shard took too long to arrive.");
  }
  co_return fill.filled;
}

// Whether `path`, its links and ".." resolved, is below `folder` (resolved the same way).
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::error_code error;
  const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), error);
  if (error) return false;
  const auto target = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  if (error) return false;
  const auto relative = target.lexically_relative(base);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

runtime::Duration put_deadline(std::uint64_t length) { return kPutPace.deadline_for(length); }

ShardReservation::ShardReservation(ShardReservation&& other) noexcept
    : in_flight_(std::move(other.in_flight_)), id_(other.id_), key_(other.key_), length_(other.length_) {}

ShardReservation::~ShardReservation() {
  if (!in_flight_) return;
  std::lock_guard lock(in_flight_->mutex);
  in_flight_->puts.erase(id_);
}

StorageService::StorageService(db::Pool pool, std::filesystem::path storage_dir, std::uint64_t capacity_bytes,
                               std::shared_ptr<const runtime::Clock> clock, std::size_t tree_cache_bytes)
    : pool_(std::move(pool)), storage_dir_(std::move(storage_dir)), capacity_bytes_(capacity_bytes),
      clock_(std::move(clock)), tree_cache_bytes_(tree_cache_bytes) {
  struct stat status {};
  if (::stat(storage_dir_.c_str(), &status) == 0) device_ = static_cast<std::uint64_t>(status.st_dev);
}

runtime::Task<std::optional<std::string>> StorageService::check_folder() const {
  if (!chosen_ && !device_ && !marker_) co_return std::nullopt;
  auto check = [folder = storage_dir_, device = device_, marker = marker_]() -> std::optional<std::string> {
    const std::string name = folder.string();
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
      return sentence::fill(sentence::kFolderMissing, {name, std::error_code(errno, std::generic_category()).message()});
    }
    if (!S_ISDIR(status.st_mode)) return sentence::fill(sentence::kFolderNotAFolder, {name});
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) return sentence::fill(sentence::kFolderUnusable, {name});
    const bool elsewhere = marker ? !folder::holds_marker(folder, *marker)
                                  : device && *device != static_cast<std::uint64_t>(status.st_dev);
    if (elsewhere) {
      return sentence::fill(sentence::kFolderOnAnotherDisk, {name});
    }
    return std::nullopt;
  };
  co_return co_await runtime::run_blocking(std::move(check));
}

std::filesystem::path StorageService::shard_file_path(std::uint64_t order_id, std::uint32_t slot) const {
  return storage_dir_ / std::to_string(order_id) / (std::to_string(slot) + ".shard");
}

runtime::Task<SpaceUsage> StorageService::usage() const {
  const std::uint64_t stored = co_await pool_.run(held_bytes_in(storage_dir_));
  std::uint64_t reserved = 0;
  {
    std::lock_guard lock(in_flight_->mutex);
    reserved = reserved_total(*in_flight_);
  }
  const std::uint64_t used = saturating_add(stored, reserved);
  const std::uint64_t capacity = capacity_bytes_.load();
  co_return SpaceUsage{capacity, stored, reserved, used >= capacity ? 0 : capacity - used};
}

runtime::Task<void> StorageService::resize(std::uint64_t capacity_bytes) {
  // Under the admission lock no put is admitted or grows while the held bytes are weighed.
  auto admission = co_await reservation_lock_.lock();
  const std::uint64_t stored = co_await pool_.run(held_bytes_in(storage_dir_));
  std::lock_guard lock(in_flight_->mutex);
  const std::uint64_t held = saturating_add(stored, reserved_total(*in_flight_));
  if (capacity_bytes < held) {
    throw NodeError::invalid_input(sentence::fill(sentence::kAllocateHeldShards, {exact_gigabytes(held)}));
  }
  capacity_bytes_.store(capacity_bytes);
}

runtime::Task<ShardReservation> StorageService::reserve_space(std::uint64_t order_id, std::uint32_t slot,
                                                              std::uint64_t length) {
  auto admission = co_await reservation_lock_.lock();
  const auto now = clock_->monotonic();
  // What the puts in flight would give up for this one: when the order has as many as it may, the
  // one furthest behind the pace floor, if it is under it or has had its time (age alone never
  // picks it, so a stranger's puts that bring nothing give way before the owner's that brings its
  // bytes); and, when the shard does not fit, the space of those slower than an honest sender,
  // the slowest first.
  std::optional<std::uint64_t> busy_victim;
  std::uint64_t reserved = 0;
  {
    std::lock_guard lock(in_flight_->mutex);
    std::size_t of_order = 0;
    std::optional<double> furthest_behind;
    for (const auto& [id, put] : in_flight_->puts) {
      if (put.gave_way || put.key.first != order_id) continue;
      if (put.keeping) throw order_held();
      ++of_order;
      const double shortfall = shortfall_of(put, now);
      if (!furthest_behind || shortfall > *furthest_behind) {
        furthest_behind = shortfall;
        busy_victim = id;
      }
    }
    if (busy_victim) {
      const auto& candidate = in_flight_->puts.at(*busy_victim);
      if (*furthest_behind <= 0 && now - candidate.started < kPutGrace) busy_victim.reset();
    }
    if (of_order < kPutsPerOrder) busy_victim.reset();
    if (of_order >= kPutsPerOrder && !busy_victim) throw order_busy();
    reserved = reserved_total(*in_flight_);
  }
  const bool holds = co_await pool_.run([](db::Connection& c, std::uint64_t order) { return repo::holds_order(c, order); },
                                        order_id);
  if (holds) throw order_held();
  const std::uint64_t used = co_await pool_.run(held_bytes_in(storage_dir_));

  std::lock_guard lock(in_flight_->mutex);
  // A put of the order may have been kept, or the victim have ended, while the database answered.
  for (const auto& [id, put] : in_flight_->puts) {
    if (put.key.first == order_id && put.keeping && !put.gave_way) throw order_held();
  }
  if (busy_victim && !in_flight_->puts.contains(*busy_victim)) busy_victim.reset();
  reserved = reserved_total(*in_flight_);
  if (busy_victim) reserved -= in_flight_->puts.at(*busy_victim).reserved;
  std::vector<std::uint64_t> behind;
  if (saturating_add(saturating_add(used, reserved), length) > capacity_bytes_.load()) {
    std::vector<std::pair<double, std::uint64_t>> slow;
    for (const auto& [id, put] : in_flight_->puts) {
      if (put.gave_way || put.keeping || busy_victim == id) continue;
      const auto pace = pace_of(put, now);
      if (pace && *pace < static_cast<double>(kPutAverageRate)) slow.emplace_back(*pace, id);
    }
    std::sort(slow.begin(), slow.end());
    for (const auto& [pace, id] : slow) {
      if (saturating_add(saturating_add(used, reserved), length) <= capacity_bytes_.load()) break;
      reserved -= in_flight_->puts.at(id).reserved;
      behind.push_back(id);
    }
    if (saturating_add(saturating_add(used, reserved), length) > capacity_bytes_.load()) throw no_space();
  }
  if (busy_victim) {
    kStorageLog.info("mảnh chậm nhất của lệnh nhường chỗ", {{"order_id", order_id}});
    tell_to_give_way(in_flight_->puts.at(*busy_victim), order_busy());
  }
  for (const auto id : behind) {
    kStorageLog.info("mảnh chậm nhường chỗ trống", {{"order_id", in_flight_->puts.at(id).key.first}});
    tell_to_give_way(in_flight_->puts.at(id), no_space());
  }
  const std::uint64_t id = ++in_flight_->next_id;
  detail::PutInFlight put;
  put.key = ShardKey{order_id, slot};
  put.length = length;
  put.reserved = std::min(length, kReserveStep);
  put.started = now;
  in_flight_->puts.emplace(id, std::move(put));
  co_return ShardReservation(in_flight_, id, ShardKey{order_id, slot}, length);
}

runtime::Task<void> StorageService::grow_reservation(const ShardReservation& reservation, std::uint64_t upto) {
  upto = std::min(upto, reservation.length());
  {
    std::lock_guard lock(in_flight_->mutex);
    const auto& put = in_flight_->puts.at(reservation.id_);
    if (put.gave_way) throw NodeError::coded(*put.gave_way, ErrorCode::Conflict);
    if (put.reserved >= upto) co_return;
  }
  auto admission = co_await reservation_lock_.lock();
  const std::uint64_t used = co_await pool_.run(held_bytes_in(storage_dir_));
  std::lock_guard lock(in_flight_->mutex);
  auto& put = in_flight_->puts.at(reservation.id_);
  if (put.gave_way) throw NodeError::coded(*put.gave_way, ErrorCode::Conflict);
  const std::uint64_t others = reserved_total(*in_flight_) - put.reserved;
  const std::uint64_t held = saturating_add(used, others);
  if (saturating_add(held, upto) > capacity_bytes_.load()) throw no_space();
  // A step ahead of the bytes where it fits, so that the next pieces need not ask the database.
  const std::uint64_t ahead = std::min(reservation.length(), saturating_add(upto, kReserveStep));
  put.reserved = saturating_add(held, ahead) > capacity_bytes_.load() ? upto : ahead;
}

bool StorageService::keep(const ShardReservation& reservation) {
  std::lock_guard lock(in_flight_->mutex);
  auto& mine = in_flight_->puts.at(reservation.id_);
  if (mine.gave_way) return false;
  for (auto& [id, put] : in_flight_->puts) {
    if (id != reservation.id_ && put.key.first == reservation.order_id() && put.keeping && !put.gave_way) return false;
  }
  mine.keeping = true;
  for (auto& [id, put] : in_flight_->puts) {
    if (id != reservation.id_ && put.key.first == reservation.order_id()) tell_to_give_way(put, order_held());
  }
  return true;
}

std::pair<runtime::CancelToken, std::shared_ptr<std::atomic<std::uint64_t>>> StorageService::put_watch(
    const ShardReservation& reservation) const {
  std::lock_guard lock(in_flight_->mutex);
  const auto& put = in_flight_->puts.at(reservation.id_);
  return {put.give_way, put.received};
}

std::optional<std::string> StorageService::gave_way(const ShardReservation& reservation) const {
  std::lock_guard lock(in_flight_->mutex);
  return in_flight_->puts.at(reservation.id_).gave_way;
}

runtime::Task<std::uint64_t> StorageService::write_shard_file(std::filesystem::path part, net::ByteReader& stream,
                                                              const ShardReservation& reservation,
                                                              std::shared_ptr<core::merkle::StreamTree> tree) {
  const std::uint64_t length = reservation.length();
  const std::uint32_t height = tree->height();
  std::exception_ptr failure;
  std::uint64_t copied = 0;
  // Pieces on their way to the disk and the tree while the next ones arrive, oldest first.
  std::deque<PieceInFlight> in_flight;
  // Takes the oldest piece's groups into the tree: the pieces are hashed side by side, but the
  // tree takes them in their order.
  auto settle_oldest = [&]() -> runtime::Task<void> {
    PieceInFlight oldest = std::move(in_flight.front());
    in_flight.pop_front();
    const core::merkle::HashedGroups hashed = co_await oldest.job.join();
    tree->feed_hashed(*oldest.bytes, hashed);
  };
  // A put cut while its part file is being opened leaves the opening running: the file must not
  // be made after the put has removed it, so the two take turns under this lock.
  struct Opening {
    std::mutex mutex;
    bool abandoned = false;  // guarded by mutex
  };
  const auto opening = std::make_shared<Opening>();
  try {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto open_part = [part, opening] {
      std::lock_guard lock(opening->mutex);
      if (opening->abandoned) throw NodeError::coded(order_busy().text(), ErrorCode::Conflict);
      return std::make_shared<PartFile>(part);
    };
    const auto file = co_await runtime::run_blocking(std::move(open_part));
    net::TransferPace pace(*clock_, length, kPutPace);
    auto [stop, received] = put_watch(reservation);
    CountedReader counted(stream, received);
    while (copied < length) {
      // The buffer is the piece's own: a cancelled wait leaves its job running on it.
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, length - copied));
      co_await grow_reservation(reservation, copied + wanted);
      auto chunk = std::make_shared<std::vector<std::uint8_t>>(wanted);
      // Another put may be given this one's place meanwhile: it then ends at once.
      auto outcome = co_await runtime::race(fill_from(counted, *chunk, pace), stop.cancelled());
      if (outcome.index() == 1) {
        throw NodeError::coded(gave_way(reservation).value_or(order_busy().text()), ErrorCode::Conflict);
      }
      const std::size_t filled = std::get<0>(outcome);
      chunk->resize(filled);
      // Written at its place and its groups hashed on the blocking pool, beside the pieces before
      // it: the tree is ready with the last byte, not a whole read of the file later.
      auto write = [file, chunk, offset = copied, height] {
        file->write_at(offset, *chunk);
        return core::merkle::hash_whole_groups(offset, *chunk, height);
      };
      auto job = runtime::spawn_job(executor, runtime::run_blocking(std::move(write)));
      in_flight.push_back(PieceInFlight{chunk, std::move(job)});
      copied += filled;
      if (in_flight.size() == kPiecesHeld) co_await settle_oldest();
      if (filled < wanted) break;  // the stream ended
    }
    while (!in_flight.empty()) co_await settle_oldest();
    auto sync = [file] { file->sync(); };
    co_await runtime::run_blocking(std::move(sync));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The pieces still being written end before their part file goes.
    for (auto& piece : in_flight) {
      try {
        co_await piece.job.join();
      } catch (...) {
        // The put has failed already; this piece is going with the part file.
      }
    }
    {
      std::lock_guard lock(opening->mutex);
      opening->abandoned = true;
    }
    remove_quietly(part);
    std::rethrow_exception(failure);
  }
  co_return copied;
}

runtime::Task<StoredFile> StorageService::store_shard(const ShardReservation& reservation, net::ByteReader& stream,
                                                     std::optional<ShardFingerprint> expected) {
  const ShardKey key{reservation.order_id(), reservation.slot()};
  const std::uint64_t length = reservation.length();
  const auto path = shard_file_path(key.first, key.second);
  // A storage folder that went away is never made again here: an empty new one would hold none
  // of the shards owed, and the shard would go to a disk the user did not choose.
  if (auto problem = co_await check_folder()) throw NodeError::coded(std::move(*problem), ErrorCode::ProviderUnavailable);
  auto make_folder = [folder = path.parent_path()] { std::filesystem::create_directories(folder); };
  try {
    co_await runtime::run_blocking(std::move(make_folder));
  } catch (const std::filesystem::filesystem_error& error) {
    throw NodeError::io(error.code(), error.what());
  }
  // Each put has a part file of its own: puts of one slot may run beside each other.
  auto part = path;
  part += "." + std::to_string(reservation.id_) + ".part";
  auto stream_tree = std::make_shared<core::merkle::StreamTree>(length, core::merkle::group_height_cap);
  const std::uint64_t copied = co_await write_shard_file(part, stream, reservation, stream_tree);
  if (copied != length) {
    remove_quietly(part);
    throw NodeError::network("The shard is shorter than declared.");
  }
  std::shared_ptr<const core::merkle::MerkleTree> tree;
  const auto hashing = std::chrono::steady_clock::now();
  try {
    tree = co_await finish_tree_job(std::move(stream_tree));
  } catch (...) {
    remove_quietly(part);
    throw;
  }
  // Only a shard that matches its slot takes the slot's file, and only the first of its order.
  if (expected && (tree->root() != expected->root || tree->leaves() != expected->leaf_count)) {
    remove_quietly(part);
    throw NodeError::coded("The shard does not match its on-chain fingerprint.", ErrorCode::RootMismatch);
  }
  if (!keep(reservation)) {
    remove_quietly(part);
    throw NodeError::coded(gave_way(reservation).value_or(order_held().text()), ErrorCode::Conflict);
  }
  auto place = [part, path, tree, length, build_ms = elapsed_ms(hashing)] {
    std::error_code error;
    std::filesystem::rename(part, path, error);
    if (error) {
      remove_quietly(part);
      throw NodeError::io(error, path.string());
    }
    save_built_tree(path, *tree, length, build_ms);
  };
  co_await runtime::run_blocking(std::move(place));
  cache(key, tree);
  co_return StoredFile{path, tree->root(), tree->leaves(), length};
}

runtime::Task<void> StorageService::record_shard(NewStoredShard shard, ShardState state) {
  const std::uint64_t now = clock_->now();
  co_await pool_.run([](db::Connection& c, const NewStoredShard& row, ShardState to,
                        std::uint64_t at) { repo::upsert(c, row, to, at); },
                     std::move(shard), state, now);
}

runtime::Task<std::optional<StoredShard>> StorageService::find_shard(std::uint64_t order_id,
                                                                     std::uint32_t slot) const {
  co_return co_await pool_.run([](db::Connection& c, std::uint64_t order,
                                  std::uint32_t index) { return repo::find(c, order, index); },
                               order_id, slot);
}

runtime::Task<StoredShard> StorageService::get_shard(std::uint64_t order_id, std::uint32_t slot) const {
  auto shard = co_await find_shard(order_id, slot);
  if (!shard || shard->state != ShardState::Matched) {
    throw NodeError::not_found("Shard " + std::to_string(order_id) + "/" + std::to_string(slot) +
                               " is not stored here.");
  }
  co_return std::move(*shard);
}

runtime::Task<std::vector<StoredShard>> StorageService::list_by_state(ShardState state) const {
  co_return co_await pool_.run([](db::Connection& c, ShardState s) { return repo::list_by_state(c, s); }, state);
}

runtime::Task<std::vector<StoredShard>> StorageService::list_shards() const {
  co_return co_await pool_.run([](db::Connection& c) { return repo::list_all(c); });
}

runtime::Task<bool> StorageService::has_matched_shard(std::string owner) const {
  co_return co_await pool_.run([](db::Connection& c, const std::string& o) { return repo::has_matched(c, o); },
                               std::move(owner));
}

runtime::Task<void> StorageService::mark_matched(std::uint64_t order_id, std::uint32_t slot, std::string tx,
                                                 std::optional<std::uint64_t> first_period) {
  const std::uint64_t now = clock_->now();
  co_await pool_.run([](db::Connection& c, std::uint64_t order, std::uint32_t index, const std::string& hash,
                        std::optional<std::uint64_t> first,
                        std::uint64_t at) { repo::mark_matched(c, order, index, hash, first, at); },
                     order_id, slot, std::move(tx), first_period, now);
}

runtime::Task<void> StorageService::set_state(std::uint64_t order_id, std::uint32_t slot, ShardState state,
                                              std::optional<std::string> error, std::uint64_t updated_at) {
  co_await pool_.run([](db::Connection& c, std::uint64_t order, std::uint32_t index, ShardState to,
                        const std::optional<std::string>& text,
                        std::uint64_t at) { repo::set_state(c, order, index, to, text, at); },
                     order_id, slot, state, std::move(error), updated_at);
}

runtime::Task<void> StorageService::discard_shard(std::uint64_t order_id, std::uint32_t slot, std::string error) {
  co_await delete_shard_files(order_id, slot);
  co_await set_state(order_id, slot, ShardState::Rejected, std::move(error), clock_->now());
}

runtime::Task<void> StorageService::delete_shard_files(std::uint64_t order_id, std::uint32_t slot) {
  co_await remove_shard_files({order_id, slot}, shard_file_path(order_id, slot));
}

runtime::Task<void> StorageService::remove_shard_files(ShardKey key, std::filesystem::path path) {
  {
    std::lock_guard lock(trees_mutex_);
    if (const auto found = trees_.find(key); found != trees_.end()) {
      trees_bytes_ -= found->second.bytes;
      trees_.erase(found);
    }
    mismatched_.erase(key);
  }
  auto remove = [path = std::move(path)] {
    try {
      tree_store::remove_tree(path);
    } catch (const std::filesystem::filesystem_error& error) {
      throw NodeError::io(error.code(), error.what());
    }
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) throw NodeError::io(error, path.string());
  };
  co_await runtime::run_blocking(std::move(remove));
}

runtime::Task<void> StorageService::release_shard(std::uint64_t order_id, std::uint32_t slot, std::string reason) {
  const auto shard = co_await find_shard(order_id, slot);
  if (!shard) {
    throw NodeError::not_found("Shard " + std::to_string(order_id) + "/" + std::to_string(slot) +
                               " is not stored here.");
  }
  auto inside = [folder = storage_dir_, path = shard->path] { return lies_inside(folder, path); };
  if (!co_await runtime::run_blocking(std::move(inside))) {
    throw NodeError::storage("The shard file lies outside the storage folder.");
  }
  co_await remove_shard_files({order_id, slot}, shard->path);
  kStorageLog.info("giải phóng mảnh", {{"order_id", order_id}, {"slot", slot}, {"reason", reason}});
  co_await set_state(order_id, slot, ShardState::Released, std::move(reason), clock_->now());
}

runtime::Task<LeafProof> StorageService::prove_leaves(const StoredShard& shard, std::vector<std::uint64_t> indices) {
  if (indices.size() > kMaxProofLeaves) throw NodeError::invalid_input("Too many leaves requested.");
  const SharedTree tree = co_await load_tree(shard);
  auto job = [path = shard.path, tree, indices = std::move(indices)] { return multiproof_job(path, *tree, indices); };
  co_return co_await tree_job(std::move(job));
}

runtime::Task<SharedTree> StorageService::load_tree(const StoredShard& shard) {
  const ShardKey key{shard.order_id, shard.slot};
  if (auto tree = cached(key)) co_return tree;

  std::optional<core::merkle::FileStamp> known_mismatch;
  {
    std::lock_guard lock(trees_mutex_);
    if (auto found = mismatched_.find(key); found != mismatched_.end()) known_mismatch = found->second;
  }
  const auto started = std::chrono::steady_clock::now();
  struct Loaded {
    std::optional<core::merkle::MerkleTree> tree;
    bool still_mismatched = false;
  };
  auto load = [path = shard.path, root = shard.root, leaves = shard.leaf_count, known_mismatch] {
    Loaded loaded;
    if (known_mismatch) {
      try {
        loaded.still_mismatched = same_stamp(core::merkle::file_stamp(path), *known_mismatch);
      } catch (const std::system_error&) {
        // A file that cannot be looked at is rebuilt, which reports its own failure.
      }
      if (loaded.still_mismatched) return loaded;
    }
    loaded.tree = tree_store::load_tree_file(path, root, leaves, core::merkle::group_height_cap);
    return loaded;
  };
  auto loaded = co_await tree_job(std::move(load));
  if (loaded.still_mismatched) throw fingerprint_mismatch(key);
  if (loaded.tree) {
    kStorageLog.info("nạp cây của mảnh từ đĩa", {{"order_id", key.first}, {"slot", key.second}, {"ms", elapsed_ms(started)}});
    auto tree = std::make_shared<const core::merkle::MerkleTree>(std::move(*loaded.tree));
    cache(key, tree);
    co_return tree;
  }

  auto built = co_await build_job(shard.path, shard.size);
  if (built.tree->root() == shard.root && built.tree->leaves() == shard.leaf_count) {
    cache(key, built.tree);
    co_return built.tree;
  }
  {
    std::lock_guard lock(trees_mutex_);
    mismatched_[key] = built.stamp;
  }
  throw fingerprint_mismatch(key);
}

runtime::Task<SharedTree> StorageService::spawn_tree_job(std::filesystem::path data_file, std::uint64_t expected_size) {
  auto built = co_await build_job(std::move(data_file), expected_size);
  co_return built.tree;
}

runtime::Task<SharedTree> StorageService::finish_tree_job(std::shared_ptr<core::merkle::StreamTree> stream_tree) {
  auto job = [stream_tree = std::move(stream_tree)] {
    return SharedTree(std::make_shared<const core::merkle::MerkleTree>(stream_tree->finish()));
  };
  co_return co_await tree_job(std::move(job));
}

runtime::Task<StorageService::BuiltTree> StorageService::build_job(std::filesystem::path data_file,
                                                                   std::uint64_t expected_size) const {
  auto job = [path = std::move(data_file), expected_size] {
    const auto stamp = [&path] {
      try {
        return core::merkle::file_stamp(path);
      } catch (const std::system_error& error) {
        throw leaf_source::io_error(error);
      }
    }();
    if (stamp.length != expected_size) throw NodeError::storage("The shard size on disk is wrong.");
    const auto started = std::chrono::steady_clock::now();
    std::optional<core::merkle::MerkleTree> tree;
    try {
      tree.emplace(tree_store::build_tree(path, expected_size, core::merkle::group_height_cap));
    } catch (const std::system_error& error) {
      throw leaf_source::io_error(error);
    }
    save_built_tree(path, *tree, expected_size, elapsed_ms(started));
    return BuiltTree{std::make_shared<const core::merkle::MerkleTree>(std::move(*tree)), stamp};
  };
  co_return co_await tree_job(std::move(job));
}

std::size_t StorageService::cached_trees() const {
  std::lock_guard lock(trees_mutex_);
  return trees_.size();
}

std::size_t StorageService::cached_tree_bytes() const {
  std::lock_guard lock(trees_mutex_);
  return trees_bytes_;
}

SharedTree StorageService::cached(const ShardKey& key) const {
  std::lock_guard lock(trees_mutex_);
  const auto found = trees_.find(key);
  if (found == trees_.end()) return nullptr;
  found->second.last_use = ++uses_;
  return found->second.tree;
}

void StorageService::cache(const ShardKey& key, SharedTree tree) {
  std::size_t bytes = 32 * tree->zero_hashes().size();
  for (const auto& level : tree->levels()) bytes += 32 * level.size();
  std::lock_guard lock(trees_mutex_);
  auto& entry = trees_[key];
  trees_bytes_ = trees_bytes_ - entry.bytes + bytes;
  entry = CachedTree{std::move(tree), bytes, ++uses_};
  mismatched_.erase(key);
  // The newest tree always stays, whatever its size; the least recently used make room for it.
  while (trees_bytes_ > tree_cache_bytes_ && trees_.size() > 1) {
    auto oldest = trees_.begin();
    for (auto at = trees_.begin(); at != trees_.end(); ++at) {
      if (at->second.last_use < oldest->second.last_use) oldest = at;
    }
    trees_bytes_ -= oldest->second.bytes;
    trees_.erase(oldest);
  }
}

LeafProof multiproof_job(const std::filesystem::path& data_file, const core::merkle::MerkleTree& tree,
                         std::span<const std::uint64_t> indices) {
  const auto source = leaf_source::open(data_file);
  std::optional<core::merkle::MultiProof> proof;
  try {
    proof = tree.multiproof(*source, indices);
  } catch (const std::system_error& error) {
    throw leaf_source::io_error(error);
  }
  if (!proof) throw leaf_source::invalid_indices();
  return LeafProof{std::move(proof->leaves), std::move(proof->nodes)};
}

}  // namespace vortan::features::storage
