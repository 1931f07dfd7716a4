// The owner's retrieval checks over a real mirror database, with scripted provider and market
// ports and virtual time: the leaf run and the attempt plan, direct attempts and their waits, the
// opening on chain with its row, a cooldown refusal, and the sweep over every challenge state.
#include "features/retrieval_challenge/service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/chain_sync/service.hpp"
#include "store/db/db.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/tree.hpp"

namespace vortan::features::retrieval_challenge {
namespace {

// These tests drive one retrieval service through three fake ports whose const methods log what
// they were asked in mutable fields. A check started with open() first asks the peer for a run of
// leaves, as often as the attempt plan allows, and turns to the market only when no answer was
// right; an accepted opening then becomes a row that rows() reads back. The sweep tests start from
// rows inserted by hand and compare their final states with the statuses scripted in the market.
// Fakes and service share one virtual clock, so waits and deadlines can be checked to the second.
constexpr std::uint64_t kOrderId = 5;

// The expected runs fit count = min(leaves, 4), at least 1, and start = random % (leaves - count +
// 1). With 1000 leaves there are 997 possible starts: 996 is the last, covering leaves 996 to 999,
// and 997 wraps to 0.
TEST(LeafRunAndPlan, Tables) {
  struct Run {
    std::uint64_t leaves, random;
    LeafRun run;
  };
  for (const auto& c : {Run{0, 99, {0, 1}}, Run{3, 99, {0, 3}}, Run{5, 0, {0, 4}}, Run{5, 3, {1, 4}},
                        Run{1000, 996, {996, 4}}, Run{1000, 997, {0, 4}}, Run{1, ~0ull, {0, 1}}}) {
    EXPECT_EQ(choose_leaf_run(c.leaves, c.random), c.run) << c.leaves << " " << c.random;
  }
  struct Plan {
    std::uint64_t period, step;
    AttemptPlan plan;
  };
  // A plan is the number of attempts and the wait between them. The cases put the border at period
  // * step = 3600 seconds: 3599 * 1 is short, while 3600 * 1 and 1800 * 2 are long.
  const AttemptPlan short_plan{2, std::chrono::seconds(10)}, long_plan{3, std::chrono::seconds(30)};
  for (const auto& c : {Plan{3599, 1, short_plan}, Plan{3600, 1, long_plan}, Plan{1800, 2, long_plan},
                        Plan{1, 3599, short_plan}, Plan{~0ull, 2, long_plan}, Plan{0, 5, short_plan}}) {
    EXPECT_EQ(attempt_plan(c.period, c.step), c.plan) << c.period << " " << c.step;
  }
}

// How the provider answers one attempt.
enum class Reply { Refuses, WrongLeaves, OneLeafShort, Right };

// Each request takes the next entry of the reply script. The proof is built from the real shard,
// so Right carries genuine leaves and the wrong variants differ from it only by the damage done at
// the end.
class ScriptedPeer final : public RetrievalPeer {
 public:
  ScriptedPeer(std::vector<std::uint8_t> shard, const runtime::Clock& clock) : shard_(std::move(shard)), clock_(clock) {}

  runtime::Task<SegmentReply> request(std::string endpoint, std::uint64_t, std::uint32_t, std::uint64_t start,
                                      std::uint32_t count, std::optional<net::wire::ReadAuth> auth) const override {
    // An empty script leaves this default in place, so a test that scripts nothing gets a provider
    // that refuses each attempt.
    Reply reply = Reply::Refuses;
    {
      std::lock_guard lock(mutex);
      // The call is recorded before the reply is acted on, so refused attempts count in the times
      // and runs too.
      times.push_back(clock_.now());
      endpoints.push_back(endpoint);
      auths.push_back(auth.has_value());
      runs.push_back({start, count});
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
    }
    if (reply == Reply::Refuses) throw NodeError::network("UNAUTHORIZED");
    const auto tree = core::merkle::MerkleTree::build(shard_);
    core::merkle::BufferLeafSource source(shard_);
    std::vector<std::uint64_t> indices;
    for (std::uint32_t i = 0; i < count; ++i) indices.push_back(start + i);
    const auto proof = tree.multiproof(source, indices);
    SegmentReply answer;
    for (const auto& leaf : proof->leaves) answer.data.insert(answer.data.end(), leaf.begin(), leaf.end());
    answer.proof = proof->nodes;
    // One flipped bit keeps the length and the proof nodes intact, so only checking the leaves
    // against the root can reveal it.
    if (reply == Reply::WrongLeaves) answer.data[0] ^= 1;
    // Cuts the last 32-byte leaf: a run of 4 leaves comes back as 96 bytes instead of 128, still
    // with the proof for all four.
    if (reply == Reply::OneLeafShort) answer.data.resize(answer.data.size() - 32);
    co_return answer;
  }

  mutable std::mutex mutex;  // guards the records and replies
  mutable std::vector<std::uint64_t> times;
  mutable std::vector<std::string> endpoints;
  mutable std::vector<bool> auths;
  mutable std::vector<LeafRun> runs;
  mutable std::vector<Reply> replies;

 private:
  std::vector<std::uint8_t> shard_;
  const runtime::Clock& clock_;
};

class ScriptedMarket final : public RetrievalChain {
 public:
  runtime::Task<std::uint64_t> period_len() const override { co_return period; }
  runtime::Task<OpenedChallenge> open_retrieval(std::uint64_t, std::uint32_t, std::uint64_t start,
                                                std::uint32_t count) const override {
    // Logged ahead of the refusal, so a refused opening shows up here as well, but it uses up no
    // challenge id.
    opened.push_back({start, count});
    if (refusal) throw *refusal;
    co_return OpenedChallenge{next_id++, 1'700'000'500};
  }
  runtime::Task<ChallengeStatus> get_challenge(std::uint64_t id) const override {
    // at() throws for an id without a scripted status, so a sweep that asks about an unexpected
    // row fails instead of reading a default.
    co_return ChallengeStatus{0, statuses.at(id)};
  }
  runtime::Task<std::string> report_missed_retrieval(std::uint64_t id) const override {
    reported.push_back(id);
    // An empty optional equals no id, so reports succeed unless a test names one. The id is
    // already in the reported list when this throws.
    if (id == failing_report) throw NodeError::chain("nonce too low");
    co_return "0x" + std::string(64, '1');
  }

  std::uint64_t period = 600;
  std::optional<NodeError> refusal;
  std::map<std::uint64_t, std::uint8_t> statuses;
  std::optional<std::uint64_t> failing_report;
  mutable std::uint64_t next_id = 40;
  mutable std::vector<LeafRun> opened;
  mutable std::vector<std::uint64_t> reported;
};

// Hands out a fixed permit unless locked is set; then it fails with the Locked code, as a wallet
// without its password would.
class NoPermits final : public download::ReadPermits {
 public:
  runtime::Task<net::wire::ReadAuth> read_auth() const override {
    if (locked) throw NodeError::coded("The wallet is locked. Enter your password to unlock it.", ErrorCode::Locked);
    co_return net::wire::ReadAuth{"0xowner", 1, "0xsig"};
  }
  bool locked = false;
};

class RetrievalChecks : public ::testing::Test {
 protected:
  // Slot 0 is matched and has an endpoint; slot 1 is mirrored with an empty endpoint and a
  // trailing 0, which leaves it unmatched.
  void SetUp() override {
    test_support::mirror_order(pool, kOrderId, "0x" + std::string(40, 'a'), order,
                               {{"0x" + std::string(40, 'b'), "provider-endpoint"}, {"0x" + std::string(40, 'c'), "", 0}});
  }

  ChallengeOutcome open(std::uint32_t slot = 0) {
    return runtime::block_on(service->open_challenge(kOrderId, slot), *clock);
  }

  using Row = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::int64_t, std::int64_t,
                         std::int64_t, std::string, std::int64_t>;
  // Sorted by challenge id, so the tests can index the result: position 3 holds id 4 once ids 1 to
  // 4 exist. In each tuple, field 3 is the role, 6 the deadline, 7 the state and 8 the update
  // time.
  std::vector<Row> rows() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<Row>(
          "SELECT challenge_id, order_id, slot, role, leaf_start, leaf_count, deadline, state, updated_at "
          "FROM retrieval_challenges ORDER BY challenge_id");
    }));
  }
  // The values are positional and must follow the table's column order. The row belongs to order
  // 5, the same as kOrderId, and starts with updated_at 0, so a later settlement time stands out.
  void insert_row(std::int64_t id, std::int64_t deadline, const std::string& state = "open") {
    runtime::block_on(pool.run(
        [](db::Connection& c, std::int64_t challenge, std::int64_t at, const std::string& s) {
          c.execute("INSERT INTO retrieval_challenges VALUES (?, 5, 0, 'owner', 0, 1, ?, ?, 0)", challenge, at, s);
        },
        id, deadline, state));
  }

  // Members are initialised in declaration order, and later ones use earlier ones: the order and
  // the pool need the directory, the peer needs the shard and the clock, and the service needs
  // them all. Keep this order.
  testing::TempDir dir;
  test_support::PreparedOrder order = test_support::prepare_order(dir.path(), "f.bin", testing::random_bytes(9000, 4), 1);
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(1'700'000'000);
  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>(order.shards[0], *clock);
  std::shared_ptr<ScriptedMarket> market = std::make_shared<ScriptedMarket>();
  std::shared_ptr<NoPermits> permits = std::make_shared<NoPermits>();
  std::shared_ptr<RetrievalChallengeService> service = std::make_shared<RetrievalChallengeService>(
      pool, std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0), market, peer, permits, clock);
};

TEST_F(RetrievalChecks, DirectAttemptsWaitBetweenThemAndARightAnswerEndsTheCheck) {
  struct Case {
    const char* name;
    std::uint64_t period;
    std::vector<Reply> replies;
    std::string outcome;
    std::vector<std::uint64_t> waits;  // seconds from the first attempt to each attempt
  };
  const Case cases[] = {
      {"right at once", 600, {Reply::Right}, "answered_offchain", {0}},
      {"right at the second of two", 600, {Reply::WrongLeaves, Reply::Right}, "answered_offchain", {0, 10}},
      {"two wrong answers, then the chain", 600, {Reply::OneLeafShort, Reply::WrongLeaves}, "opened", {0, 10}},
      {"long interval: three attempts", 3600, {Reply::Refuses, Reply::Refuses, Reply::Right}, "answered_offchain",
       {0, 30, 60}},
  };
  // Matches the market's first next_id. It moves on only for cases that open a challenge, which
  // shows that answered checks consume no id.
  std::uint64_t expected_id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    market->period = c.period;
    {
      // The fixture is shared by all cases, so the script and the records compared per case are
      // reset here. The endpoints are left to pile up, as only the last one is looked at.
      std::lock_guard lock(peer->mutex);
      peer->replies = c.replies;
      peer->times.clear();
      peer->runs.clear();
    }
    const auto outcome = open();
    EXPECT_EQ(outcome.outcome, c.outcome);
    EXPECT_EQ(outcome.leaf_count, 4u);
    EXPECT_LE(outcome.leaf_start + 4, order.prepared.shards[0].leaf_count);
    std::vector<std::uint64_t> waits;
    // Measured from the case's own first attempt, because the virtual clock keeps the time that
    // earlier cases spent waiting.
    for (auto time : peer->times) waits.push_back(time - peer->times.front());
    EXPECT_EQ(waits, c.waits);
    // The random run is drawn once per check: each attempt must ask for the same leaves that the
    // outcome reports.
    for (const auto& run : peer->runs) EXPECT_EQ(run, (LeafRun{outcome.leaf_start, outcome.leaf_count}));
    if (c.outcome == "opened") {
      EXPECT_EQ(outcome.challenge_id, expected_id++);
    } else {
      EXPECT_FALSE(outcome.challenge_id);
    }
  }
  const auto written = rows();
  // Four checks ran but only the one that reached the chain left a row; answers given directly are
  // not stored.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<3>(written[0]), "owner");
  EXPECT_EQ(std::get<6>(written[0]), 1'700'000'500);
  EXPECT_EQ(std::get<7>(written[0]), "open");
  EXPECT_EQ(peer->endpoints.back(), "provider-endpoint");
}

TEST_F(RetrievalChecks, RefusalsOfTheOpening) {
  // A locked wallet: the requests go bare, and the chain's refusal names the cooldown.
  permits->locked = true;
  market->refusal = NodeError::chain("execution reverted: RetrievalCooldown()");
  const auto cooled = open();
  // The start is random, so it is copied from the result itself; the other fields are fixed. No
  // challenge id is present, since nothing was opened.
  EXPECT_EQ(cooled, (ChallengeOutcome{"cooldown", std::nullopt, cooled.leaf_start, 4}));
  for (bool auth : peer->auths) EXPECT_FALSE(auth);

  // Only the cooldown is turned into an outcome. Another revert reason must reach the caller as an
  // error, and neither refusal may leave a row behind.
  market->refusal = NodeError::chain("execution reverted: SlotNotMatched()");
  EXPECT_THROW(open(), NodeError);
  EXPECT_TRUE(rows().empty());

  try {
    open(1);  // mirrored, but not matched
    ADD_FAILURE() << "slot 1 was checked";
  } catch (const NodeError& error) {
    EXPECT_EQ(error.text(), "This slot is not matched.");
  }
}

TEST_F(RetrievalChecks, TheSweepSettlesExpiredRowsByTheirContractState) {
  const auto now = static_cast<std::int64_t>(clock->now());
  // Contract statuses by challenge id: 1 settles a row as answered, 2 as missed, and 0 means still
  // open, so the owner has to report the miss. Id 5 is left out because its row is already
  // answered and must not be asked about.
  market->statuses = {{1, 1}, {2, 2}, {3, 0}, {4, 0}};
  insert_row(1, now - 1);
  insert_row(2, now - 100);
  insert_row(3, now - 5);
  insert_row(4, now);  // due exactly now: not yet
  insert_row(5, now - 9, "answered");
  // The count covers reports sent, not rows settled: three rows change state, but only row 3
  // needed a transaction.
  EXPECT_EQ(runtime::block_on(service->sweep_expired(), *clock), 1u);
  std::map<std::int64_t, std::string> states;
  for (const auto& row : rows()) states[std::get<0>(row)] = std::get<7>(row);
  EXPECT_EQ(states, (std::map<std::int64_t, std::string>{{1, "answered"}, {2, "missed"}, {3, "missed"}, {4, "open"}, {5, "answered"}}));
  EXPECT_EQ(market->reported, std::vector<std::uint64_t>{3});

  // A report that fails stops the sweep at its row, after the reports of the rows before it, whose
  // hashes are kept; the next sweep takes the failed row again.
  clock->advance(std::chrono::seconds(1));
  market->statuses[6] = 0;
  // The clock has moved one second, so row 4, due at now, is overdue too. It is handled before row
  // 6 although row 6 has the earlier deadline.
  insert_row(6, now - 2);
  market->failing_report = 6;
  std::vector<std::string> sent;
  // The hashes go into the caller's vector as they are produced, so row 4's hash survives the
  // exception thrown for row 6.
  EXPECT_THROW(runtime::block_on(service->sweep_expired(sent), *clock), NodeError);
  EXPECT_EQ(sent, std::vector<std::string>{"0x" + std::string(64, '1')});
  EXPECT_EQ(std::get<7>(rows()[3]), "missed");
  EXPECT_EQ(std::get<7>(rows()[5]), "open");
  market->failing_report.reset();
  EXPECT_EQ(runtime::block_on(service->sweep_expired(), *clock), 1u);
  EXPECT_EQ(std::get<7>(rows()[5]), "missed");
  // Settled rows are not picked up again, so a repeated sweep sends nothing.
  EXPECT_EQ(runtime::block_on(service->sweep_expired(), *clock), 0u);

  const auto listed = runtime::block_on(service->list_challenges());
  ASSERT_EQ(listed.size(), 6u);
  // The list runs newest first, the reverse of rows().
  EXPECT_EQ(listed.front().challenge_id, 6);
  EXPECT_EQ(listed.front().updated_at, now + 1) << "the settlement's time";
  EXPECT_EQ(listed.back().challenge_id, 1);
}

}  // namespace
}  // namespace vortan::features::retrieval_challenge
