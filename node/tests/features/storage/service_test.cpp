// The storage service over a real SQLite file and real shard files in a temporary folder: how rows
// read back, admission at the capacity's edge, streams that end early or stall, and the row
// operations.
#include "features/storage/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/cancel.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/task_set.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/storage/repo.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/merkle_reference.hpp"
#include "support/streams.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::storage {
namespace {

using test_support::error_of;

// A peer that sends nothing and never finishes; its read ends only when the wait is cancelled.
class StalledReader final : public net::ByteReader {
 public:
  runtime::Task<std::size_t> read_some(std::span<std::uint8_t>) override {
    co_await never_.cancelled();
    co_return 0;
  }

 private:
  runtime::CancelToken never_;
};

// Gives `piece` bytes, then waits `every` before the next ones, without end: a sender that keeps a
// put alive with a trickle.
class TricklingReader final : public net::ByteReader {
 public:
  TricklingReader(std::shared_ptr<const runtime::Clock> clock, std::size_t piece, runtime::Duration every)
      : clock_(std::move(clock)), piece_(piece), every_(every) {}

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (started_) co_await clock_->sleep(every_);
    started_ = true;
    const std::size_t n = std::min(piece_, buffer.size());
    std::fill_n(buffer.begin(), n, std::uint8_t{'t'});
    given_ += n;
    co_return n;
  }
  std::size_t given() const { return given_; }

 private:
  std::shared_ptr<const runtime::Clock> clock_;
  std::size_t piece_;
  runtime::Duration every_;
  bool started_ = false;
  std::size_t given_ = 0;
};

// Gives `total` bytes in pieces of `piece`, one every `every` on the clock, then ends.
class PacedReader final : public net::ByteReader {
 public:
  PacedReader(std::shared_ptr<const runtime::Clock> clock, std::size_t total, std::size_t piece, runtime::Duration every)
      : clock_(std::move(clock)), left_(total), piece_(piece), every_(every) {}

  runtime::Task<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    if (left_ == 0) co_return 0;
    if (started_) co_await clock_->sleep(every_);
    started_ = true;
    const std::size_t n = std::min({piece_, buffer.size(), left_});
    std::fill_n(buffer.begin(), n, std::uint8_t{'p'});
    left_ -= n;
    co_return n;
  }

 private:
  std::shared_ptr<const runtime::Clock> clock_;
  std::size_t left_;
  std::size_t piece_;
  runtime::Duration every_;
  bool started_ = false;
};

std::string bytes_text(std::size_t size, char fill = 'x') { return std::string(size, fill); }

// The part files of puts in the folder (none for a folder that is not there).
std::size_t part_files(const std::filesystem::path& folder) {
  std::error_code missing;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
    if (entry.path().extension() == ".part") ++count;
  }
  return count;
}

class StorageServiceTest : public ::testing::Test {
 protected:
  void make_service(std::uint64_t capacity) {
    service = std::make_shared<StorageService>(pool, dir / "storage", capacity, clock);
  }

  // A row written as raw SQL, so that a test can store what the service never would.
  void insert_raw(const std::string& values) {
    runtime::block_on(pool.run([](db::Connection& c, const std::string& v) {
      c.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at,"
                " price, duration, step, checks, per_check, collateral, first_period, match_tx, error, updated_at) "
                "VALUES (" + v + ")");
    }, values));
  }
  // Where the service of make_service keeps the shard of the order's slot.
  std::string shard_path(std::uint64_t order, std::uint32_t slot) const {
    return (dir / "storage" / std::to_string(order) / (std::to_string(slot) + ".shard")).string();
  }
  void insert_row(std::uint64_t order, std::uint32_t slot, const std::string& state, std::int64_t size,
                  std::int64_t created_at = 1) {
    insert_raw(std::to_string(order) + ", " + std::to_string(slot) + ", '0xowner', '0x" + std::string(64, 'a') +
               "', 1, " + std::to_string(size) + ", '" + shard_path(order, slot) + "', '" + state + "', " +
               std::to_string(created_at) +
               ", '0', 0, 1, 0, '0', '0', NULL, NULL, NULL, 0");
  }

  NewStoredShard new_shard(std::uint64_t order, std::uint32_t slot) const {
    NewStoredShard shard;
    shard.order_id = order;
    shard.slot = slot;
    shard.owner = "0x" + std::string(40, 'b');
    shard.root[0] = 7;
    shard.leaf_count = 4;
    shard.size = 100;
    shard.path = service->shard_file_path(order, slot);
    shard.price = 11;
    shard.duration = 20;
    shard.step = 2;
    shard.checks = 10;
    shard.per_check = 3;
    shard.collateral = 5;
    return shard;
  }

  // A put of the order's slot from `stream` until `stop`: how it ended, or "running".
  runtime::Task<std::string> trickled_put(std::uint64_t order, std::uint32_t slot, std::uint64_t length,
                                          net::ByteReader& stream, runtime::CancelToken stop) {
    auto outcome = co_await runtime::race(store_from(order, slot, length, stream), stop.cancelled());
    co_return outcome.index() == 0 ? std::get<0>(outcome) : "running";
  }
  runtime::Task<std::string> store_from(std::uint64_t order, std::uint32_t slot, std::uint64_t length,
                                        net::ByteReader& stream) {
    try {
      auto reservation = co_await service->reserve_space(order, slot, length);
      co_await service->store_shard(reservation, stream);
      co_return "stored";
    } catch (const NodeError& error) {
      co_return error.text();
    }
  }
  // Moves the stopped clock on a second at a time, each time until every stream that is still read
  // has given its next piece: the puts' pace is then what their streams send, however the machine
  // schedules them.
  runtime::Task<void> trickle_for(runtime::Duration time, const std::vector<std::unique_ptr<TricklingReader>>& streams) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (runtime::Duration moved{0}; moved < time; moved += std::chrono::seconds(1)) {
      std::vector<std::size_t> before;
      for (const auto& stream : streams) before.push_back(stream->given());
      clock->advance(std::chrono::seconds(1));
      for (std::size_t i = 0; i < streams.size(); ++i) {
        // A put that gave way reads no more; a few hundred turns tell it from one that is busy.
        for (int turn = 0; turn < 2000 && streams[i]->given() == before[i]; ++turn) {
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
          if (turn > 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
  }
  // Returns once one of the puts has ended, or after some thousand turns when none does.
  static runtime::Task<void> until_one_ends(const std::vector<runtime::JoinHandle<std::string>>& puts) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto any = [&] { return std::any_of(puts.begin(), puts.end(), [](const auto& p) { return p.is_finished(); }); };
    for (int turn = 0; turn < 2000 && !any(); ++turn) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      if (turn > 100) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // Returns once the puts in flight have reserved `bytes` between them: every one was admitted.
  runtime::Task<void> until_reserved(std::uint64_t bytes) {
    const auto executor = co_await boost::asio::this_coro::executor;
    while ((co_await service->usage()).reserved < bytes) co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
  // Whether a put of `length` bytes is admitted now: "admitted" (and let go at once), or the refusal.
  runtime::Task<std::string> admission(std::uint64_t order, std::uint32_t slot, std::uint64_t length) {
    try {
      auto reservation = co_await service->reserve_space(order, slot, length);
      co_return "admitted";
    } catch (const NodeError& error) {
      co_return error.text();
    }
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task), *clock);
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<StorageService> service;
};

TEST_F(StorageServiceTest, RowsReadBackByTheirRules) {
  make_service(1000);
  const std::string root = std::string(64, 'c');
  struct Case {
    const char* name;
    std::string values;
    std::function<void(const StoredShard&)> check;
  };
  const std::string tail = "'0', 0, 1, 0, '0', '0', NULL, NULL, NULL, 0";
  const std::vector<Case> cases{
      {"price abc", "1, 0, 'o', '0x" + root + "', 1, 1, '/p', 'matched', 1, 'abc', 0, 1, 0, '+5', '" +
                        std::string(39, '9') + "', NULL, NULL, NULL, 0",
       [](const StoredShard& s) {
         EXPECT_EQ(s.price, 0);
         EXPECT_EQ(s.per_check, 5);
         EXPECT_EQ(s.collateral, 0);  // above 2^128 - 1
         EXPECT_EQ(s.first_period, std::nullopt);
       }},
      {"slot -1", "2, -1, 'o', '0x" + root + "', 1, 1, '/p', 'matching', -5, '-3', 0, 1, 0, '', '" +
                      "340282366920938463463374607431768211455', -2, 'tx', 'e', -1",
       [](const StoredShard& s) {
         EXPECT_EQ(s.slot, std::numeric_limits<std::uint32_t>::max());
         EXPECT_EQ(s.created_at, 0u);
         EXPECT_EQ(s.price, 0);
         EXPECT_EQ(s.per_check, 0);
         EXPECT_EQ(s.collateral, std::numeric_limits<U128>::max());
         EXPECT_EQ(s.first_period, 0u);
         EXPECT_EQ(s.match_tx, "tx");
         EXPECT_EQ(s.error, "e");
         EXPECT_EQ(s.updated_at, 0u);
       }},
      {"root after 0x twice", "3, 4294967296, 'o', '0x0x" + root + "', -1, -1, '/p', 'released', 1, " + tail,
       [&](const StoredShard& s) {
         EXPECT_EQ(s.root, repo::parse_bytes32(root));
         EXPECT_EQ(s.slot, std::numeric_limits<std::uint32_t>::max());
         EXPECT_EQ(s.leaf_count, 0u);
         EXPECT_EQ(s.size, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert_raw(c.values);
  }
  const auto rows = run(service->list_by_state(ShardState::Matched));
  ASSERT_EQ(rows.size(), 1u);
  cases[0].check(rows[0]);
  cases[1].check(run(service->list_by_state(ShardState::Matching)).at(0));
  cases[2].check(run(service->list_by_state(ShardState::Released)).at(0));
}

TEST_F(StorageServiceTest, AMalformedRowFailsItsRead) {
  make_service(1000);
  struct Case {
    const char* name;
    std::string root;
    std::string state;
    std::string message;
  };
  for (const Case& c : {Case{"63 digits", "0x" + std::string(63, 'a'), "received", "Malformed hex value in the database."},
                        Case{"62 digits", "0x" + std::string(62, 'a'), "received",
                             "A 32-byte value in the database is malformed."},
                        Case{"not hex", "0x" + std::string(63, 'a') + "g", "received", "Malformed hex value in the database."},
                        Case{"0X", "0X" + std::string(64, 'a'), "received", "Malformed hex value in the database."},
                        Case{"unknown state", "0x" + std::string(64, 'a'), "Matched", "Unknown shard state: Matched."}}) {
    SCOPED_TRACE(c.name);
    // The state's CHECK constraint keeps unknown texts out, so that case goes in around it.
    runtime::block_on(pool.run([](db::Connection& conn, const std::string& r, const std::string& s) {
      conn.execute("PRAGMA ignore_check_constraints = ON");
      conn.execute("DELETE FROM stored_shards");
      conn.execute("INSERT INTO stored_shards (order_id, slot, owner, root, leaf_count, size, path, state, created_at)"
                   " VALUES (1, 0, 'o', ?, 1, 1, '/p', ?, 1)", r, s);
      conn.execute("PRAGMA ignore_check_constraints = OFF");
    }, c.root, c.state));
    const auto error = error_of(service->find_shard(1, 0));
    EXPECT_EQ(error.kind(), NodeError::Kind::Storage);
    EXPECT_EQ(error.text(), c.message);
    EXPECT_EQ(error_of(service->list_shards()).text(), c.message);
  }
}

TEST_F(StorageServiceTest, AdmissionCountsStoredAndReservedBytesAgainstTheCapacity) {
  make_service(1000);
  insert_row(1, 0, "matched", 600);
  insert_row(2, 0, "released", 5000);  // not held: neither counted nor blocking
  auto other = run(service->reserve_space(3, 0, 300));
  EXPECT_EQ(run(service->usage()), (SpaceUsage{1000, 600, 300, 100}));

  const auto too_much = error_of(service->reserve_space(4, 0, 101));
  EXPECT_EQ(too_much.code(), ErrorCode::Conflict);
  EXPECT_EQ(too_much.text(), "Not enough storage space.");
  {
    auto exact = run(service->reserve_space(4, 0, 100));
    EXPECT_EQ(run(service->usage()).free, 0u);
  }
  EXPECT_EQ(run(service->usage()).reserved, 300u);

  struct Refusal {
    std::uint64_t order;
    std::uint32_t slot;
    const char* text;
  };
  {
    // Puts of order 3 beside the first, up to the order's share of puts in flight.
    std::vector<ShardReservation> beside;
    for (std::uint32_t slot = 1; slot < kPutsPerOrder; ++slot) {
      beside.push_back(run(service->reserve_space(3, slot, 1)));
    }
    for (const Refusal& r : {Refusal{3, 1, "Another shard of this order is being received."},
                             Refusal{3, 0, "Another shard of this order is being received."},
                             Refusal{1, 0, "This provider already holds a slot of this order."},
                             Refusal{1, 5, "This provider already holds a slot of this order."}}) {
      const auto error = error_of(service->reserve_space(r.order, r.slot, 1));
      EXPECT_EQ(error.code(), ErrorCode::Conflict);
      EXPECT_EQ(error.text(), r.text);
    }
  }
  EXPECT_NO_THROW(run(service->reserve_space(2, 0, 1)));

  const auto large = error_of(service->reserve_space(std::uint64_t{1} << 63, 0, 1));
  EXPECT_EQ(large.kind(), NodeError::Kind::InvalidInput);
  EXPECT_EQ(large.text(), "The number is too large.");
  EXPECT_EQ(run(service->usage()).reserved, 300u);
}

TEST_F(StorageServiceTest, ANegativeSumIsNoStoredBytesAndOverfullLeavesNothingFree) {
  make_service(1000);
  insert_row(1, 0, "matched", -5000);
  EXPECT_EQ(run(service->usage()), (SpaceUsage{1000, 0, 0, 1000}));
  EXPECT_NO_THROW(run(service->reserve_space(2, 0, 1000)));
  insert_row(3, 0, "matching", 7000);
  EXPECT_EQ(run(service->usage()), (SpaceUsage{1000, 2000, 0, 0}));
}

TEST_F(StorageServiceTest, AStoredShardHasItsFileItsTreeAndNoRow) {
  make_service(1 << 20);
  const std::string data = bytes_text(5000, 'q');
  auto reservation = run(service->reserve_space(12, 3, data.size()));
  testing::TextReader stream(data + "trailing bytes", 700);
  const auto stored = run(service->store_shard(reservation, stream));
  EXPECT_EQ(stream.given(), data.size());
  const auto folder = dir / "storage" / "12";
  EXPECT_EQ(stored.path, folder / "3.shard");
  EXPECT_EQ(stored.size, 5000u);
  EXPECT_EQ(stored.leaf_count, 157u);
  EXPECT_EQ(stored.root, test_support::naive_root(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  EXPECT_EQ(std::filesystem::file_size(stored.path), 5000u);
  EXPECT_TRUE(std::filesystem::exists(folder / "3.tree"));
  EXPECT_EQ(part_files(folder), 0u);
  EXPECT_EQ(service->cached_trees(), 1u);
  EXPECT_EQ(run(service->find_shard(12, 3)), std::nullopt);
  EXPECT_EQ(run(service->usage()).reserved, 5000u);
}

TEST_F(StorageServiceTest, AShortStreamLeavesNoFile) {
  make_service(1000);
  auto reservation = run(service->reserve_space(12, 3, 64));
  testing::TextReader stream(bytes_text(10));
  const auto error = error_of(service->store_shard(reservation, stream));
  EXPECT_EQ(error.kind(), NodeError::Kind::Network);
  EXPECT_EQ(error.text(), "The shard is shorter than declared.");
  EXPECT_EQ(part_files(dir / "storage" / "12"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "12" / "3.shard"));
}

TEST_F(StorageServiceTest, AStalledStreamEndsAtTheFirstRateWindowAndLeavesNoFile) {
  make_service(1000);
  std::optional<ShardReservation> reservation = run(service->reserve_space(12, 3, 64));
  StalledReader stream;
  const auto started = clock->now_precise();
  const auto error = testing::error_of<NodeError>([&] { run(service->store_shard(*reservation, stream)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), NodeError::Kind::Network);
  EXPECT_EQ(error->text(), "The shard stream stalled.");
  EXPECT_EQ(clock->now_precise() - started, kPutRateWindow);
  EXPECT_EQ(part_files(dir / "storage" / "12"), 0u);
  reservation.reset();
  EXPECT_EQ(run(service->usage()).reserved, 0u);
  EXPECT_NO_THROW(run(service->reserve_space(12, 3, 64)));
}

// Puts that declare large shards and trickle their bytes hold only the space of what they sent
// (a step ahead of it), so an honest put still fits; each is dropped at the end of its first rate
// window, and its space is free again.
TEST_F(StorageServiceTest, TricklingPutsHoldLittleSpaceAndAreDroppedBelowTheRateFloor) {
  constexpr std::uint64_t kShard = 3 * kReserveStep;
  make_service(4 * kReserveStep);
  struct Trickle {
    runtime::Duration every;
    std::size_t piece;
    const char* text;
  };
  for (const Trickle& t : {Trickle{std::chrono::seconds(5), 11, "The shard stream is too slow."},
                           Trickle{std::chrono::milliseconds(500), 4096, "The shard stream is too slow."}}) {
    auto trickled = run(service->reserve_space(12, 3, kShard));
    EXPECT_EQ(run(service->usage()).reserved, kReserveStep);
    {
      // The honest put of another order is admitted beside it.
      auto honest = run(service->reserve_space(13, 0, kShard));
      EXPECT_EQ(run(service->usage()).reserved, 2 * kReserveStep);
    }
    TricklingReader stream(clock, t.piece, t.every);
    const auto started = clock->now_precise();
    const auto error = testing::error_of<NodeError>([&] { run(service->store_shard(trickled, stream)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), t.text);
    EXPECT_LE(clock->now_precise() - started, kPutRateWindow + t.every);
    EXPECT_EQ(part_files(dir / "storage" / "12"), 0u);
  }
  EXPECT_EQ(run(service->usage()).reserved, 0u);
}

// A sender whose pieces come just as the rate window ends, so that each one and the watch on the
// pace are due at the same moment, loses none of them: the shard is stored whole.
TEST_F(StorageServiceTest, APieceThatComesAsTheRateWindowEndsIsKept) {
  constexpr std::uint64_t kShard = 24 * kPutRateFloor;
  make_service(4 * kShard);
  auto reservation = run(service->reserve_space(14, 0, kShard));
  PacedReader stream(clock, kShard, 2 * kPutRateFloor, kPutRateWindow / 2);
  const auto stored = run(service->store_shard(reservation, stream));
  EXPECT_EQ(stored.size, kShard);
  EXPECT_EQ(std::filesystem::file_size(stored.path), kShard);
}

// A sender that keeps to the floor but not to the average is cut at the put's deadline.
TEST_F(StorageServiceTest, APutPastItsDeadlineIsDropped) {
  constexpr std::uint64_t kShard = 64 << 20;
  make_service(kShard);
  auto reservation = run(service->reserve_space(12, 3, kShard));
  // Above the floor: an eighth of it every second, some 20 KiB/s.
  TricklingReader stream(clock, kPutRateFloor / 8, std::chrono::seconds(1));
  const auto started = clock->now_precise();
  const auto error = testing::error_of<NodeError>([&] { run(service->store_shard(reservation, stream)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(), "The shard took too long to arrive.");
  EXPECT_LE(clock->now_precise() - started, put_deadline(kShard) + std::chrono::seconds(1));
  EXPECT_LT(stream.given(), kShard);
}

// Puts of one order are taken beside each other, up to kPutsPerOrder at once, so that a stranger's
// put of an order does not keep its owner's out. With that many in flight a newcomer is refused
// until they have had kPutGrace to show their pace; then the slowest of them gives way to it.
TEST_F(StorageServiceTest, PutsOfOneOrderAreTakenBesideEachOtherAndTheSlowestGivesWay) {
  constexpr std::uint64_t kShard = 8 << 20;
  make_service(1 << 30);
  runtime::CancelToken stop;
  // Each sends a piece a second: 40 KiB, but for the third one, 20 KiB.
  std::vector<std::unique_ptr<TricklingReader>> streams;
  for (std::uint32_t slot = 0; slot < kPutsPerOrder; ++slot) {
    streams.push_back(std::make_unique<TricklingReader>(clock, slot == 2 ? 20 << 10 : 40 << 10, std::chrono::seconds(1)));
  }
  auto scenario = [&]() -> runtime::Task<std::vector<std::string>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<runtime::JoinHandle<std::string>> puts;
    for (std::uint32_t slot = 0; slot < kPutsPerOrder; ++slot) {
      puts.push_back(runtime::spawn_job(executor, trickled_put(3, slot, kShard, *streams[slot], stop)));
    }
    co_await until_reserved(kPutsPerOrder * kReserveStep);
    std::vector<std::string> seen;
    seen.push_back(co_await admission(3, 0, kShard));
    co_await trickle_for(kPutGrace + std::chrono::seconds(2), streams);
    seen.push_back(co_await admission(3, 0, kShard));
    co_await trickle_for(std::chrono::seconds(1), streams);
    co_await until_one_ends(puts);
    stop.cancel();
    for (auto& one : puts) seen.push_back(co_await one.join());
    co_return seen;
  };
  const std::string busy = "Another shard of this order is being received.";
  EXPECT_EQ(runtime::block_on(scenario()),
            (std::vector<std::string>{busy, "admitted", "running", "running", busy, "running"}));
  EXPECT_EQ(run(service->usage()).reserved, 0u);
}

// Which put of an order gives way to a newcomer is told by what each brought against the pace
// floor, never by its age alone. Puts that sent only their header are behind it from their first
// second: they give way, young as they are, to the owner's put. And the owner's put, past
// kPutGrace at a good pace, is not the one to go when young header-only puts stand beside it.
TEST_F(StorageServiceTest, PutsThatBringNothingGiveWayBeforeOneThatKeepsItsPaceYoungOrNot) {
  constexpr std::uint64_t kShard = 8 << 20;
  const std::string busy = "Another shard of this order is being received.";
  struct Case {
    const char* name;
    std::optional<runtime::Duration> owner_ahead;  // none: the owner's put comes after the others
    std::vector<std::string> seen;                 // the owner's put, then the header-only ones
  };
  const std::vector<Case> table{
      {"the owner's after four young header-only puts", std::nullopt, {"running", busy, "running", "running", "running"}},
      {"a newcomer beside the owner's past its grace and three young header-only puts",
       kPutGrace + std::chrono::seconds(2), {"running", busy, "running", "running"}},
  };
  for (const Case& c : table) {
    make_service(1 << 30);
    runtime::CancelToken stop;
    std::vector<std::unique_ptr<TricklingReader>> owner_stream;
    owner_stream.push_back(std::make_unique<TricklingReader>(clock, 40 << 10, std::chrono::seconds(1)));
    const std::size_t header_only = c.owner_ahead ? kPutsPerOrder - 1 : kPutsPerOrder;
    std::vector<StalledReader> silent(header_only);
    auto scenario = [&]() -> runtime::Task<std::vector<std::string>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      std::vector<runtime::JoinHandle<std::string>> puts;
      const auto owners_put = [&] { return runtime::spawn_job(executor, trickled_put(9, 0, kShard, *owner_stream.front(), stop)); };
      if (c.owner_ahead) {
        puts.push_back(owners_put());
        co_await until_reserved(kReserveStep);
        co_await trickle_for(*c.owner_ahead, owner_stream);
      }
      for (std::uint32_t i = 0; i < header_only; ++i) {
        puts.push_back(runtime::spawn_job(executor, trickled_put(9, i + 1, kShard, silent[i], stop)));
      }
      co_await until_reserved(kPutsPerOrder * kReserveStep);
      // A second on: the owner's put, if it runs, brings its 40 KiB, the others nothing.
      const std::vector<std::unique_ptr<TricklingReader>> none;
      co_await trickle_for(std::chrono::seconds(1), c.owner_ahead ? owner_stream : none);
      if (c.owner_ahead) {
        EXPECT_EQ(co_await admission(9, 0, kShard), "admitted") << c.name;
      } else {
        puts.insert(puts.begin(), owners_put());
      }
      while (std::none_of(puts.begin(), puts.end(), [](const auto& p) { return p.is_finished(); })) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      }
      stop.cancel();
      std::vector<std::string> seen;
      for (auto& one : puts) seen.push_back(co_await one.join());
      co_return seen;
    };
    EXPECT_EQ(runtime::block_on(scenario()), c.seen) << c.name;
    EXPECT_EQ(run(service->usage()).reserved, 0u) << c.name;
  }
}

// A put below the pace of an honest sender holds its space only until another shard needs it: once
// it has had kPutGrace, a newcomer that would not fit beside it takes its place. A put at that pace
// keeps its space, and the newcomer is refused.
TEST_F(StorageServiceTest, APutBelowTheHonestPaceGivesItsSpaceToAShardThatNeedsIt) {
  struct Case {
    const char* name;
    std::size_t piece;  // a second
    std::vector<std::string> seen;
  };
  const std::string full = "Not enough storage space.";
  for (const Case& c : {Case{"20 KiB/s", 20 << 10, {full, "admitted", full}},
                        Case{"128 KiB/s", 128 << 10, {full, full, "running"}}}) {
    make_service(12 << 20);
    runtime::CancelToken stop;
    std::vector<std::unique_ptr<TricklingReader>> streams;
    streams.push_back(std::make_unique<TricklingReader>(clock, c.piece, std::chrono::seconds(1)));
    auto scenario = [&]() -> runtime::Task<std::vector<std::string>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      auto put = runtime::spawn_job(executor, trickled_put(5, 0, 8 << 20, *streams.front(), stop));
      co_await until_reserved(kReserveStep);
      std::vector<std::string> seen;
      seen.push_back(co_await admission(6, 0, 10 << 20));
      co_await trickle_for(kPutGrace + std::chrono::seconds(2), streams);
      seen.push_back(co_await admission(6, 0, 10 << 20));
      co_await trickle_for(std::chrono::seconds(1), streams);
      std::vector<runtime::JoinHandle<std::string>> puts;
      puts.push_back(std::move(put));
      co_await until_one_ends(puts);
      stop.cancel();
      seen.push_back(co_await puts.front().join());
      co_return seen;
    };
    EXPECT_EQ(runtime::block_on(scenario()), c.seen) << c.name;
    EXPECT_EQ(run(service->usage()).reserved, 0u) << c.name;
  }
}

TEST_F(StorageServiceTest, APutDroppedMidStreamReleasesItsReservation) {
  make_service(1000);
  StalledReader stream;
  auto put = [](std::shared_ptr<StorageService> storage, net::ByteReader& body) -> runtime::Task<void> {
    auto reservation = co_await storage->reserve_space(12, 3, 64);
    co_await storage->store_shard(reservation, body);
  };
  auto dropped = [&]() -> runtime::Task<bool> {
    auto outcome = co_await runtime::race(put(service, stream), clock->sleep(std::chrono::seconds(10)));
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(run(dropped()));
  EXPECT_EQ(run(service->usage()).reserved, 0u);
  EXPECT_EQ(part_files(dir / "storage" / "12"), 0u);
}

TEST_F(StorageServiceTest, RowsAreRecordedMatchedListedAndDiscarded) {
  make_service(1 << 20);
  run(service->record_shard(new_shard(5, 1), ShardState::Matching));
  clock->advance(std::chrono::seconds(10));
  run(service->record_shard(new_shard(4, 2), ShardState::Matching));
  run(service->record_shard(new_shard(4, 0), ShardState::Matching));

  auto row = run(service->find_shard(5, 1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->owner, "0x" + std::string(40, 'b'));
  EXPECT_EQ(row->price, 11);
  EXPECT_EQ(row->per_check, 3);
  EXPECT_EQ(row->collateral, 5);
  EXPECT_EQ(row->duration, 20u);
  EXPECT_EQ(row->step, 2u);
  EXPECT_EQ(row->checks, 10u);
  EXPECT_EQ(row->created_at, 1'700'000'000u);

  const auto not_here = error_of(service->get_shard(5, 1));
  EXPECT_EQ(not_here.kind(), NodeError::Kind::NotFound);
  EXPECT_EQ(not_here.text(), "Shard 5/1 is not stored here.");
  EXPECT_EQ(error_of(service->get_shard(9, 9)).text(), "Shard 9/9 is not stored here.");

  run(service->mark_matched(5, 1, "0xabc", 7));
  const auto matched = run(service->get_shard(5, 1));
  EXPECT_EQ(matched.match_tx, "0xabc");
  EXPECT_EQ(matched.first_period, 7u);
  EXPECT_TRUE(run(service->has_matched_shard("0x" + std::string(40, 'b'))));
  EXPECT_FALSE(run(service->has_matched_shard("0x" + std::string(40, 'B'))));

  auto order_of = [](const std::vector<StoredShard>& rows) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keys;
    for (const auto& r : rows) keys.emplace_back(r.order_id, r.slot);
    return keys;
  };
  using Keys = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  EXPECT_EQ(order_of(run(service->list_by_state(ShardState::Matching))), (Keys{{4, 0}, {4, 2}}));
  EXPECT_EQ(order_of(run(service->list_shards())), (Keys{{4, 0}, {4, 2}, {5, 1}}));

  run(service->discard_shard(4, 2, "Fingerprint mismatch."));
  auto rejected = run(service->find_shard(4, 2));
  EXPECT_EQ(rejected->state, ShardState::Rejected);
  EXPECT_EQ(rejected->error, "Fingerprint mismatch.");
  run(service->mark_matched(4, 2, "", std::nullopt));
  EXPECT_EQ(run(service->find_shard(4, 2))->state, ShardState::Matched);
  run(service->discard_shard(4, 2, "again"));

  clock->advance(std::chrono::seconds(5));
  run(service->record_shard(new_shard(4, 2), ShardState::Matching));
  rejected = run(service->find_shard(4, 2));
  EXPECT_EQ(rejected->state, ShardState::Matching);
  EXPECT_EQ(rejected->error, std::nullopt);
  EXPECT_EQ(rejected->match_tx, std::nullopt);
  EXPECT_EQ(rejected->first_period, std::nullopt);
  EXPECT_EQ(rejected->created_at, 1'700'000'015u);

  // No row and no files: nothing to do, nothing written.
  run(service->discard_shard(8, 0, "gone"));
  EXPECT_EQ(run(service->find_shard(8, 0)), std::nullopt);
  run(service->delete_shard_files(8, 0));
}

TEST_F(StorageServiceTest, TooLargeNumbersRunNoStatement) {
  make_service(1000);
  const std::uint64_t large = std::uint64_t{1} << 63;
  auto shard = new_shard(large, 0);
  for (auto error : {error_of(service->record_shard(shard, ShardState::Matching)), error_of(service->find_shard(large, 0)),
                     error_of(service->mark_matched(large, 0, "", std::nullopt)),
                     error_of(service->mark_matched(1, 0, "", large)),
                     error_of(service->set_state(1, 0, ShardState::Released, std::nullopt, large))}) {
    EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
    EXPECT_EQ(error.text(), "The number is too large.");
  }
  EXPECT_TRUE(run(service->list_shards()).empty());
}

TEST_F(StorageServiceTest, ShardFilesLieInTheOrdersFolder) {
  make_service(1000);
  EXPECT_EQ(service->shard_file_path(12, 3), dir / "storage" / "12" / "3.shard");
}

TEST_F(StorageServiceTest, DeletingFilesDropsTheTreeAndKeepsTheFolder) {
  make_service(1 << 20);
  auto reservation = run(service->reserve_space(12, 3, 100));
  testing::TextReader stream(bytes_text(100));
  run(service->store_shard(reservation, stream));
  run(service->delete_shard_files(12, 3));
  EXPECT_EQ(service->cached_trees(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "12" / "3.shard"));
  EXPECT_FALSE(std::filesystem::exists(dir / "storage" / "12" / "3.tree"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "storage" / "12"));
  run(service->delete_shard_files(12, 3));
}

}  // namespace
}  // namespace vortan::features::storage
