#include "features/download/service.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task_set.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "features/chain_sync/service.hpp"
#include "features/download/download_folder.hpp"
#include "features/download/parts_ledger.hpp"
#include "features/download/rebuild.hpp"
#include "features/download/staging.hpp"
#include "features/download/untar.hpp"
#include "features/public_read/ports.hpp"
#include "vortan/codec/stream/manifest.hpp"
#include "vortan/core/merkle/stream_root.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::download {
namespace {

constexpr logging::Logger kDownloadLog("vortan_node::features::download::service");

using Clock = std::chrono::steady_clock;

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw NodeError::storage("the random generator failed");
  }
  return value;
}

// Whole milliseconds since `start`, saturating.
std::uint64_t elapsed_ms(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

NodeError io_error(int code, const std::string& what) {
  return NodeError::io(std::error_code(code, std::generic_category()), what + ": " + std::strerror(code));
}

// The outcomes of a download's fetch tasks in the order they ended; each task adds its own before
// it ends, so a task the set reports ended has its outcome here.
struct Outcomes {
  std::mutex mutex;  // guards queue
  std::deque<ShardOutcome> queue;

  void push(ShardOutcome outcome) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(outcome));
  }
  std::optional<ShardOutcome> pop() {
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    ShardOutcome outcome = std::move(queue.front());
    queue.pop_front();
    return outcome;
  }
};

// A fetch the download waits on, and the last time its provider showed it was at work.
struct RunningFetch {
  std::uint32_t slot = 0;
  std::shared_ptr<std::atomic<std::int64_t>> heard;
  bool hedged = false;  // the next candidate was started beside it

  std::chrono::steady_clock::time_point hedge_at() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard->load())) + kFetchHedge;
  }
};

// The first fetch not yet helped whose provider has been quiet for kFetchHedge by `now`; none, and
// `wake` brought forward to when the next one will be, when there is none yet.
RunningFetch* first_quiet(std::vector<RunningFetch>& running, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::time_point& wake) {
  for (auto& fetch : running) {
    if (fetch.hedged) continue;
    if (fetch.hedge_at() <= now) return &fetch;
    wake = std::min(wake, fetch.hedge_at());
  }
  return nullptr;
}

void mark_heard(std::atomic<std::int64_t>& heard) {
  heard.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The staged shard as the fetch's sink, which marks the provider heard when its header comes and
// with each piece of its body.
class PulseSink final : public ShardSink {
 public:
  PulseSink(ShardSink& inner, std::atomic<std::int64_t>& heard, bool& answered)
      : inner_(inner), heard_(heard), answered_(answered) {}
  std::span<std::uint8_t> buffer() override { return inner_.buffer(); }
  runtime::Task<void> take(std::size_t length) override {
    mark_heard(heard_);
    return inner_.take(length);
  }
  void answered() override {
    answered_ = true;
    mark_heard(heard_);
  }

 private:
  ShardSink& inner_;
  std::atomic<std::int64_t>& heard_;
  bool& answered_;
};

runtime::Task<void> run_fetch(FetchState state, std::shared_ptr<Outcomes> outcomes) {
  outcomes->push(co_await fetch_verified_shard(std::move(state)));
}

runtime::Task<std::vector<FetchCandidate>> collect_candidates(const chain_sync::ChainSyncService& mirror,
                                                              const chain_sync::ChainOrder& order) {
  std::vector<FetchCandidate> candidates;
  const auto slots = co_await mirror.list_slots(static_cast<std::uint64_t>(order.order_id));
  for (const auto& row : slots) {
    if (row.status != 1 || !row.provider) continue;
    const auto offer = co_await mirror.get_offer(*row.provider);
    if (!offer) continue;
    FetchCandidate candidate;
    if (row.first_period && *row.first_period >= 0) {
      candidate.schedule = receipts::CheckSchedule{static_cast<std::uint64_t>(*row.first_period),
                                                   static_cast<std::uint64_t>(std::max<std::int64_t>(order.step, 1)),
                                                   static_cast<std::uint64_t>(std::max<std::int64_t>(order.checks, 0))};
    }
    candidate.provider = *row.provider;
    candidate.endpoint = offer->endpoint;
    candidate.root = hex::parse_hex32(row.root);
    candidate.leaf_count = static_cast<std::uint64_t>(std::max<std::int64_t>(row.leaf_count, 0));
    candidate.slot = static_cast<std::uint32_t>(row.slot);
    candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

const FetchCandidate* candidate_of(const std::vector<FetchCandidate>& candidates, std::uint32_t slot) {
  const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.slot == slot; });
  return found == candidates.end() ? nullptr : &*found;
}

std::string provider_of(const std::vector<FetchCandidate>& candidates, std::uint32_t slot) {
  const auto* candidate = candidate_of(candidates, slot);
  return candidate != nullptr ? candidate->provider : std::string();
}

void write_at(int fd, std::uint64_t offset, core::ByteSlice bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno, "cannot write the staging file");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

using StagedShards = std::vector<std::pair<std::uint32_t, std::shared_ptr<const StagedShard>>>;

// Creates the destination's folder with its missing parents.
void create_folder(const std::filesystem::path& destination) {
  std::error_code failure;
  if (destination.has_parent_path()) {
    std::filesystem::create_directories(destination.parent_path(), failure);
    if (failure) throw NodeError::io(failure, "cannot create " + destination.parent_path().string());
  }
}

// How many names beside the destination's own a download tries before it gives up.
constexpr unsigned kNameChoices = 9'999;

// Moves the finished staging file to the destination's name, or to the first "name (n).ext" that
// is free: a file the user already has there is never replaced. Answers the path it took.
std::filesystem::path place_without_replacing(const std::filesystem::path& staging,
                                              const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  for (unsigned n = 0; n <= kNameChoices; ++n) {
    auto candidate = destination.parent_path() / numbered_name(name, n);
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    int code = errno;
    if (code == EINVAL || code == ENOSYS) {
      // A file system without the no-replace rename: a hard link fails on a taken name just as well.
      if (::link(staging.c_str(), candidate.c_str()) == 0) {
        ::unlink(staging.c_str());
        return candidate;
      }
      code = errno;
    }
    if (code != EEXIST) throw io_error(code, "cannot rename " + staging.string());
  }
  throw NodeError::io(std::make_error_code(std::errc::file_exists),
                      "every name for " + name + " is taken in " + destination.parent_path().string());
}

// A descriptor closed when its scope ends.
struct ClosedAtEnd {
  int fd;
  ~ClosedAtEnd() { ::close(fd); }
};

struct WrittenFile {
  std::uint64_t length = 0;
  std::filesystem::path path;  // its place, or its staging name while `held` lives
  std::shared_ptr<HeldPart> held;  // the staging file, when it was not placed
};

// Rebuilds the file from the staged shards into its staging file, forces it to disk and moves it
// into place under a free name; with `place` false it stays the held staging file, for the caller
// to use and end. On any failure the staging file is removed, so a failed download leaves no part
// of the file behind. Leftovers of earlier downloads of the order beside the destination go first.
WrittenFile write_file(const codec::stream::Layout& layout, const StagedShards& shards,
                       std::array<std::uint8_t, 32> file_key, const std::filesystem::path& destination,
                       std::uint64_t order_id, const PartsLedger* ledger, bool place) {
  create_folder(destination);
  std::shared_ptr<HeldPart> part = HeldPart::create(destination, order_id, ledger);
  std::vector<ShardSource> sources;
  for (const auto& [index, shard] : shards) sources.push_back(shard->source(index));
  WrittenFile written;
  {
    // The plaintext is not read again here: it goes around the page cache where it can.
    const files::DirectOutput output(part->path(), [](int code, const std::string& path) {
      return io_error(code, "cannot write the staging file " + path);
    });
    const PlaintextSink sink = [&output](std::uint64_t offset, core::ByteSlice bytes) { output.write_at(offset, bytes); };
    written.length = rebuild_job(layout, sources, file_key, sink);
    output.truncate(written.length);
    output.sync();
  }
  if (!place) {
    written.path = part->path();
    written.held = std::move(part);
    return written;
  }
  written.path = place_without_replacing(part->path(), destination);
  return written;
}

}  // namespace

std::string destination_name(std::string_view manifest_name, std::uint64_t order_id) {
  const bool plain = !manifest_name.empty() && manifest_name != "." && manifest_name != ".." &&
                     manifest_name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (plain) return std::string(manifest_name);
  return "vortan-" + std::to_string(order_id) + ".bin";
}

std::optional<std::string> archived_folder(std::string_view name) {
  constexpr std::string_view kArchive = ".tar";
  if (!name.ends_with(kArchive) || name.size() == kArchive.size()) return std::nullopt;
  const std::string folder(name.substr(0, name.size() - kArchive.size()));
  if (destination_name(folder, 0) != folder) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> unpack_folder(const std::filesystem::path& archive, const std::string& folder,
                                                   std::uint64_t order_id, const PartsLedger* ledger) {
  const auto destination = archive.parent_path() / folder;
  const auto staging = staging_path(destination, order_id);
  if (ledger) ledger->record(staging);
  struct Forget {
    const std::filesystem::path& path;
    const PartsLedger* ledger;
    ~Forget() {
      if (ledger) ledger->forget(path);
    }
  } forget{staging, ledger};
  std::error_code failure;
  try {
    if (!std::filesystem::create_directory(staging, failure) || failure) throw io_error(failure ? failure.value() : EEXIST, "cannot create " + staging.string());
    const int input = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) throw io_error(errno, "cannot open " + archive.string());
    const ClosedAtEnd input_held{input};
    untar::Reader reader(
        [input](std::span<std::uint8_t> buffer) {
          std::size_t done = 0;
          while (done < buffer.size()) {
            const ssize_t got = ::read(input, buffer.data() + done, buffer.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw io_error(errno, "cannot read the archive");
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
          }
          return done;
        },
        folder);
    while (const auto entry = reader.next()) {
      // The staging folder is this download's own and holds no link: a checked path stays in it.
      const auto target = entry->path.empty() ? staging : staging / entry->path;
      std::filesystem::create_directories(entry->folder ? target : target.parent_path(), failure);
      if (failure) throw io_error(failure.value(), "cannot create " + target.string());
      if (entry->folder) continue;
      const int output = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (output < 0) throw io_error(errno, "cannot create " + target.string());
      const ClosedAtEnd output_held{output};
      std::uint64_t offset = 0;
      reader.copy_data([&](std::span<const std::uint8_t> bytes) {
        write_at(output, offset, bytes);
        offset += bytes.size();
      });
    }
    auto placed = place_without_replacing(staging, destination);
    std::filesystem::remove(archive, failure);
    return placed;
  } catch (const NodeError& error) {
    kDownloadLog.warn("không giải nén được thư mục, giữ nguyên tệp lưu trữ",
                      {{"order_id", order_id}, {"archive", archive.string()}, {"error", error.display()}});
    std::filesystem::remove_all(staging, failure);
    return std::nullopt;
  }
}

// The file and the tree of a staged shard, and the buffers its pieces arrive in: one is read into
// while the others are written and hashed.
struct StagedShard::State {
  State(int fd, std::uint64_t shard_bytes)
      : fd(fd), shard_bytes(shard_bytes), tree(shard_bytes),
        piece(static_cast<std::size_t>(std::clamp<std::uint64_t>(shard_bytes, 1, kShardPiece))) {
    // Not zero-filled: every byte of them is read into before it is used.
    for (auto& buffer : buffers) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
  }
  ~State() { ::close(fd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  core::ByteSlice bytes(std::size_t index, std::size_t length) const { return {buffers[index].get(), length}; }

  int fd;
  std::uint64_t shard_bytes;
  core::merkle::StreamingRoot tree;  // of the pieces in their order; used by the fetch's task only
  std::size_t piece;
  std::array<std::unique_ptr<std::uint8_t[]>, kStagedPieces> buffers;
  std::uint64_t written = 0;  // bytes in the tree
  bool overflowed = false;
};

std::shared_ptr<StagedShard> StagedShard::create(const std::filesystem::path& destination, std::uint64_t order_id,
                                                 std::uint64_t shard_bytes) {
  const int fd = create_unnamed_part(destination, order_id);
  return std::make_shared<StagedShard>(std::make_shared<State>(fd, shard_bytes));
}

std::span<std::uint8_t> StagedShard::buffer() { return {state_->buffers[current_].get(), state_->piece}; }

runtime::Task<void> StagedShard::take(std::size_t length) {
  length = std::min(length, state_->piece);
  if (length > state_->shard_bytes - taken_) {
    state_->overflowed = true;
    co_return;
  }
  // Each piece is written at its place and its whole groups hashed apart, so that pieces go side
  // by side; the tree takes them in their order as they settle.
  auto job = [state = state_, index = current_, offset = taken_, length] {
    const core::ByteSlice bytes = state->bytes(index, length);
    write_at(state->fd, offset, bytes);
    return core::merkle::hash_whole_groups(offset, bytes, state->tree.height());
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto written = runtime::spawn_job(executor, runtime::run_blocking(std::move(job)));
  pieces_.push_back(Piece{current_, length, std::move(written)});
  taken_ += length;
  current_ = (current_ + 1) % kStagedPieces;
  // The next buffer handed out is one no piece is using.
  if (pieces_.size() == kStagedPieces) co_await settle_oldest();
}

runtime::Task<void> StagedShard::settle_oldest() {
  Piece oldest = std::move(pieces_.front());
  pieces_.pop_front();
  try {
    const core::merkle::HashedGroups hashed = co_await oldest.job.join();
    if (!state_->tree.add_hashed(state_->bytes(oldest.buffer, oldest.length), hashed)) state_->overflowed = true;
    state_->written += oldest.length;
  } catch (const NodeError& error) {
    failure_ = error;
    throw;
  }
}

runtime::Task<void> StagedShard::settle() {
  while (!pieces_.empty()) co_await settle_oldest();
}

bool StagedShard::matches(const core::Digest& root, std::uint64_t leaves) const {
  if (state_->overflowed || state_->written != state_->shard_bytes) return false;
  const auto tree_root = state_->tree.root();
  return tree_root && *tree_root == root && state_->tree.leaves() == leaves;
}

ShardSource StagedShard::source(std::uint32_t index) const {
  return ShardSource{index, [state = state_](std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) {
                       // The scratch keeps its size from column to column: it is zero-filled once.
                       if (scratch.size() < length) scratch.resize(length);
                       std::size_t done = 0;
                       while (done < length) {
                         const ssize_t got = ::pread(state->fd, scratch.data() + done, length - done,
                                                     static_cast<off_t>(offset + done));
                         if (got < 0 && errno == EINTR) continue;
                         if (got < 0) throw io_error(errno, "cannot read a staged shard");
                         if (got == 0) throw NodeError::storage(std::string(sentence::kStagedShardShort));
                         done += static_cast<std::size_t>(got);
                       }
                       return core::ByteSlice(scratch).first(length);
                     }};
}

FetchState new_fetch_state(const DownloadRequest& request, std::shared_ptr<const ShardFetcher> fetcher,
                           std::uint64_t shard_bytes, const FetchCandidate& candidate) {
  FetchState state;
  state.destination = request.destination;
  state.endpoint = candidate.endpoint;
  state.auth = request.auth;
  state.fetcher = std::move(fetcher);
  state.order_id = request.order_id;
  state.check_leaf = random_u64() % std::max<std::uint64_t>(candidate.leaf_count, 1);
  state.shard_bytes = shard_bytes;
  state.root = candidate.root;
  state.leaf_count = candidate.leaf_count;
  state.slot = candidate.slot;
  state.heard = std::make_shared<std::atomic<std::int64_t>>();
  mark_heard(*state.heard);
  return state;
}

runtime::Task<ShardOutcome> fetch_verified_shard(FetchState state) {
  const auto started = Clock::now();
  ShardOutcome outcome;
  outcome.slot = state.slot;
  outcome.kind = ShardOutcome::Kind::Failed;
  std::shared_ptr<StagedShard> staged;
  try {
    auto create = [destination = state.destination, order_id = state.order_id, bytes = state.shard_bytes] {
      return StagedShard::create(destination, order_id, bytes);
    };
    staged = co_await runtime::run_blocking(std::move(create));
  } catch (const NodeError& error) {
    outcome.local_failure = error;
  }
  std::optional<FetchedShard> fetched;
  if (staged) {
    try {
      PulseSink pulse(*staged, *state.heard, outcome.answered);
      fetched = co_await state.fetcher->fetch_shard(state.endpoint, state.order_id, state.slot, state.check_leaf,
                                                    state.shard_bytes, std::move(state.auth), pulse);
      co_await staged->settle();
    } catch (...) {
      fetched.reset();
      outcome.local_failure = staged->failure();
      const auto failure = NodeError::from_current_exception();
      outcome.failure = failure ? failure->display() : std::string("unknown failure");
    }
  }
  if (fetched) {
    outcome.kind = ShardOutcome::Kind::Rejected;
    const std::array<std::uint64_t, 1> index{state.check_leaf};
    const std::array<core::Digest, 1> leaf{fetched->leaf};
    // Every shard of the layout is exactly shard_bytes long: a shorter one would fail the rebuild.
    const bool path_ok = fetched->length == state.shard_bytes &&
                         core::merkle::verify_multiproof(state.root, state.leaf_count, index, leaf, fetched->proof);
    // The whole tree was hashed as the pieces arrived; what is left is its last group and the
    // nodes above it.
    if (path_ok && staged->matches(state.root, state.leaf_count)) {
      outcome.kind = ShardOutcome::Kind::Delivered;
      outcome.shard = std::move(staged);
    }
  }
  outcome.ms = elapsed_ms(started);
  co_return outcome;
}

DownloadService::DownloadService(std::shared_ptr<chain_sync::ChainSyncService> mirror,
                                 std::shared_ptr<const ShardFetcher> fetcher,
                                 std::shared_ptr<receipts::ReceiptService> receipts,
                                 std::shared_ptr<const ReadPermits> permits,
                                 std::shared_ptr<const public_read::FilesKey> files_key,
                                 std::shared_ptr<const PartsLedger> parts)
    : mirror_(std::move(mirror)), fetcher_(std::move(fetcher)), receipts_(std::move(receipts)),
      permits_(std::move(permits)), files_key_(std::move(files_key)), parts_(std::move(parts)) {}

runtime::Task<DownloadResult> DownloadService::download_file(DownloadRequest request) const {
  const auto started = Clock::now();
  const auto order = co_await mirror_->get_order(request.order_id);
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  if (order->k < 0 || order->k > std::numeric_limits<std::uint32_t>::max()) {
    throw NodeError::invalid_input(std::string(sentence::kInvalidK));
  }
  if (order->shard_bytes < 0) throw NodeError::invalid_input(std::string(sentence::kInvalidShardSize));
  const auto k = static_cast<std::uint32_t>(order->k);
  const auto shard_bytes = static_cast<std::uint64_t>(order->shard_bytes);

  auto candidates = co_await collect_candidates(*mirror_, *order);
  if (candidates.size() < k) {
    throw NodeError::coded(std::string(sentence::kNotEnoughProviders), ErrorCode::ProviderUnavailable);
  }
  std::sort(candidates.begin(), candidates.end(), [k](const FetchCandidate& a, const FetchCandidate& b) {
    return std::pair(a.slot >= k, a.slot) < std::pair(b.slot >= k, b.slot);
  });

  DownloadResult result;
  result.order_id = request.order_id;
  // The shards are staged in the destination's folder as they arrive.
  auto make_folder = [destination = request.destination] { create_folder(destination); };
  co_await runtime::run_blocking(std::move(make_folder));
  StagedShards shards;
  std::size_t next = 0;
  static const runtime::SystemClock clock;
  {
    // The fetches live in this set and end with it: those still running once k shards are in hand
    // are abandoned here.
    runtime::TaskSet fetches(co_await boost::asio::this_coro::executor);
    auto outcomes = std::make_shared<Outcomes>();
    std::vector<RunningFetch> running;
    auto start = [&](const FetchCandidate& candidate) {
      FetchState state = new_fetch_state(request, fetcher_, shard_bytes, candidate);
      running.push_back(RunningFetch{state.slot, state.heard});
      fetches.spawn(run_fetch(std::move(state), outcomes));
    };
    auto start_next = [&] { start(candidates[next++]); };
    const std::uint32_t width = k + (k / 3 + (k % 3 != 0 ? 1 : 0));
    while (next < std::min<std::size_t>(width, candidates.size())) start_next();
    // Every fetch is bounded, so this only holds when one of them is not: the download ends, with
    // the providers that answered, once each candidate could have had its whole bound in turn (a
    // holder asked again adds its own).
    auto give_up = clock.monotonic() + fetcher_->longest(shard_bytes) * static_cast<int>(candidates.size());
    // The holders that answered and then failed, to be asked once more; and those asked again.
    std::deque<std::uint32_t> ask_again;
    std::set<std::uint32_t> asked_again;
    while (shards.size() < k) {
      auto outcome = outcomes->pop();
      if (!outcome) {
        // A fetch whose provider has gone quiet gets the next candidate beside it.
        const auto now = clock.monotonic();
        if (now >= give_up) break;
        auto wake = give_up;
        if (next < candidates.size()) {
          if (RunningFetch* quiet = first_quiet(running, now, wake)) {
            quiet->hedged = true;
            start_next();
            continue;
          }
        }
        const auto pause = std::chrono::ceil<runtime::Duration>(wake - now);
        const auto woke = co_await runtime::race(fetches.join_next(), clock.sleep(pause));
        // An empty set has pushed every outcome it will.
        if (woke.index() == 0 && !std::get<0>(woke) && !(outcome = outcomes->pop())) break;
        if (!outcome) continue;
      }
      std::erase_if(running, [&](const RunningFetch& fetch) { return fetch.slot == outcome->slot; });
      // This node could not keep the shard (its disk): no provider is to blame, and no other
      // would fare better.
      if (outcome->local_failure) throw *outcome->local_failure;
      std::string provider = provider_of(candidates, outcome->slot);
      // A holder asked again is told by its last fetch.
      std::erase_if(result.fastest, [&](const auto& fetch) { return fetch.slot == outcome->slot; });
      std::erase_if(result.failed, [&](const auto& fetch) { return fetch.slot == outcome->slot; });
      if (outcome->kind == ShardOutcome::Kind::Delivered) {
        result.fastest.push_back({outcome->slot, std::move(provider), outcome->ms, "ok"});
        shards.emplace_back(outcome->slot, std::move(outcome->shard));
        continue;
      }
      const std::string reason = outcome->kind == ShardOutcome::Kind::Rejected ? "bad_data" : "error";
      kDownloadLog.info("không lấy được mảnh", {{"order_id", request.order_id}, {"slot", outcome->slot},
                                                {"provider", provider}, {"reason", reason},
                                                {"error", outcome->failure}, {"ms", outcome->ms}});
      result.fastest.push_back({outcome->slot, provider, outcome->ms, reason});
      result.failed.push_back({outcome->slot, std::move(provider), reason});
      const bool failed_on_the_way = outcome->kind == ShardOutcome::Kind::Failed && outcome->answered;
      if (failed_on_the_way && !asked_again.contains(outcome->slot)) ask_again.push_back(outcome->slot);
      if (next < candidates.size()) {
        start_next();
        continue;
      }
      // Nobody is left to ask instead: the holders that were there are asked once more, as many as
      // the shards still missing beside the fetches still running.
      while (!ask_again.empty() && shards.size() + running.size() < k) {
        const std::uint32_t slot = ask_again.front();
        ask_again.pop_front();
        asked_again.insert(slot);
        give_up = std::max(give_up, clock.monotonic() + fetcher_->longest(shard_bytes));
        start(*candidate_of(candidates, slot));
      }
    }
  }
  for (std::size_t i = 0; i < next; ++i) {
    const auto slot = candidates[i].slot;
    const bool ended = std::any_of(result.fastest.begin(), result.fastest.end(), [&](const auto& f) { return f.slot == slot; });
    if (!ended) result.fastest.push_back({slot, candidates[i].provider, std::nullopt, "cancelled"});
  }
  if (request.trail) request.trail->asked = result.fastest;
  if (shards.size() < k) {
    // Shards that came but were too few or failed their checks are not the same state as no
    // provider sending one at all.
    const bool any_came = std::any_of(result.fastest.begin(), result.fastest.end(),
                                      [](const auto& fetch) { return fetch.result == "ok" || fetch.result == "bad_data"; });
    const auto text = any_came ? sentence::kTooFewValidShards : sentence::kNoShardCame;
    throw NodeError::coded(std::string(text), ErrorCode::ProviderUnavailable);
  }
  for (const auto& [slot, shard] : shards) {
    result.providers.push_back(provider_of(candidates, slot));
    if (slot >= k) result.reconstructed = true;
  }

  const codec::stream::Layout layout{k, 3 * k, shard_bytes, std::uint64_t{k} * shard_bytes};
  // A folder's archive is unpacked from its staging file, which stays locked and recorded until
  // the folder is in place: a crash on the way leaves nothing in the clear that the next start
  // does not remove.
  auto rebuild = [layout, shards = std::move(shards), key = request.file_key, destination = request.destination,
                  order_id = request.order_id, ledger = parts_, place = !request.folder]() mutable {
    return write_file(layout, shards, key, destination, order_id, ledger.get(), place);
  };
  WrittenFile written = co_await runtime::run_blocking(std::move(rebuild));
  result.bytes = written.length;
  std::filesystem::path saved = written.path;
  if (request.folder) {
    auto unpack = [archive = std::move(written), folder = *request.folder, destination = request.destination,
                   order_id = request.order_id, ledger = parts_]() mutable {
      auto placed = unpack_folder(archive.path, folder, order_id, ledger.get());
      // An archive the pack step did not write comes back as the file it is.
      if (!placed) placed = place_without_replacing(archive.path, destination);
      archive.held.reset();
      return *placed;
    };
    saved = co_await runtime::run_blocking(std::move(unpack));
  }
  // The reply is strict UTF-8 JSON; a folder name in another encoding must not break it.
  result.path = text::to_valid_utf8(saved.string());

  result.total_ms = elapsed_ms(started);
  if (request.owner && receipts_) {
    issue_receipts(co_await boost::asio::this_coro::executor, result, candidates,
                   request.trail ? request.trail->follow_ups : nullptr);
  }
  co_return result;
}

namespace {

// One speed receipt, within its time limit: a provider that never answers holds nothing but this
// task, and only for that long.
runtime::Task<void> send_receipt(std::shared_ptr<receipts::ReceiptService> receipts, std::string provider,
                                 std::string endpoint, receipts::CheckSchedule schedule) {
  static const runtime::SystemClock clock;
  std::optional<NodeError> failure;
  try {
    auto sent = co_await runtime::race(receipts->issue_receipt(provider, std::move(endpoint), schedule),
                                       clock.sleep(kReceiptTimeLimit));
    if (sent.index() == 1) failure = NodeError::network("The provider did not take the speed receipt in time.");
  } catch (const NodeError& error) {
    failure = error;
  }
  if (failure) kDownloadLog.info("chưa gửi được biên nhận tốc độ", {{"provider", provider}, {"error", failure->display()}});
}

}  // namespace

void DownloadService::issue_receipts(boost::asio::any_io_executor executor, const DownloadResult& result,
                                     const std::vector<FetchCandidate>& candidates,
                                     runtime::TaskSet* follow_ups) const {
  for (const auto& fetch : result.fastest) {
    if (fetch.result != "ok") continue;
    const auto* candidate = candidate_of(candidates, fetch.slot);
    if (candidate == nullptr || !candidate->schedule) continue;
    auto sending = send_receipt(receipts_, candidate->provider, candidate->endpoint, *candidate->schedule);
    if (follow_ups) {
      follow_ups->spawn(std::move(sending));
    } else {
      boost::asio::co_spawn(executor, std::move(sending), boost::asio::detached);
    }
  }
}

runtime::Task<DownloadResult> DownloadService::download_own_file(std::uint64_t order_id, std::filesystem::path folder,
                                                                 DownloadTrail* trail) const {
  const auto order = co_await mirror_->get_order(order_id);
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  const SecretBytes files_key = co_await files_key_->unlocked_files_key();
  if (!order->manifest) throw NodeError::not_found(std::string(sentence::kManifestNotYet));
  codec::stream::Manifest manifest;
  try {
    if (files_key.size() != 32) throw codec::Error::invalid_param("key");
    manifest = codec::stream::open_manifest(std::span<const std::uint8_t, 32>(files_key.data(), 32), *order->manifest);
  } catch (const codec::Error&) {
    throw NodeError::coded(std::string(sentence::kKeyCannotOpenManifest), ErrorCode::Unauthorized);
  }
  DownloadRequest request;
  request.file_key = hex::parse_hex32(manifest.file_key);
  request.destination = folder / destination_name(manifest.name, order_id);
  // A manifest from before uploads marked their kind names a folder's archive by its ".tar".
  if (manifest.folder.value_or(true)) request.folder = archived_folder(request.destination.filename().string());
  request.auth = co_await permits_->read_auth();
  request.order_id = order_id;
  request.owner = order->owner;
  request.trail = trail;
  co_return co_await download_file(std::move(request));
}

runtime::Task<DownloadResult> DownloadService::download_public(std::uint64_t order_id,
                                                               std::filesystem::path folder) const {
  const auto order = co_await mirror_->get_order(order_id);
  if (!order) throw NodeError::not_found(std::string(sentence::kOrderNotFound));
  if (!order->file_key) throw NodeError::coded(std::string(sentence::kNotMadePublic), ErrorCode::Unauthorized);
  DownloadRequest request;
  request.file_key = hex::parse_hex32(*order->file_key);
  request.destination = folder / destination_name("", order_id);
  request.order_id = order_id;
  co_return co_await download_file(std::move(request));
}

}  // namespace vortan::features::download
