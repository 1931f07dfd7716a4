// The retrieval-answer pass over a real database and real shard files, with a scripted chain port
// for what the dev chain cannot show (heads of a million blocks, malformed contract answers,
// deadlines judged apart from the local clock). The dev chain test covers the real port.
#include "features/retrieval_answer/service.hpp"
#include "features/retrieval_answer/task.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/runtime/race.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/retrieval_answer/repo.hpp"
#include "store/db/db.hpp"
#include "store/db/settings.hpp"
#include "support/error_of.hpp"
#include "support/merkle_reference.hpp"
#include "support/stored_shards.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::retrieval_answer {
namespace {

using test_support::error_of;

// The chain as a script: a head and its time, logs by block, the contract's challenges, and a
// record of what the pass asked and sent.
class ScriptedAnswers final : public AnswerChain {
 public:
  // Having no signer throws the Locked error that the tests without a wallet look for.
  chain::Address signer_address() const override {
    if (!signer) throw NodeError::coded("No wallet to sign the transaction: create, import or connect one first.", ErrorCode::Locked);
    return *signer;
  }
  runtime::Task<std::uint64_t> block_number() const override { co_return head; }
  runtime::Task<std::uint64_t> latest_block_time() const override { co_return head_time; }
  // Both ends of the window count, and only logs against the given provider are returned. The
  // window is recorded even when it holds no log, so tests can count the requests.
  runtime::Task<std::vector<std::uint64_t>> opened_logs(chain::Address provider, std::uint64_t from,
                                                        std::uint64_t to) const override {
    requests.emplace_back(from, to);
    std::vector<std::uint64_t> ids;
    for (const auto& [block, id, against] : logs) {
      if (block >= from && block <= to && against == provider) ids.push_back(id);
    }
    co_return ids;
  }
  runtime::Task<std::optional<ChainChallenge>> get_challenge(std::uint64_t id) const override {
    const auto found = challenges.find(id);
    if (found == challenges.end()) co_return std::nullopt;
    co_return found->second;
  }
  // Records the answer and returns a fixed hash, but leaves the scripted challenge as it was. The
  // script therefore still says open after an answer, and only the stored row can stop a second
  // one.
  runtime::Task<std::string> answer_retrieval(std::string key, std::uint64_t id, std::vector<std::uint8_t> leaves,
                                              std::vector<chain::Hash> proof) const override {
    sent.push_back({std::move(key), id, std::move(leaves), std::move(proof)});
    co_return "0x" + std::string(64, 'e');
  }

  struct Answer {
    std::string key;
    std::uint64_t id;
    std::vector<std::uint8_t> leaves;
    std::vector<chain::Hash> proof;
  };

  std::optional<chain::Address> signer = chain::Address::parse("0x" + std::string(40, '2'));
  std::uint64_t head = 100;
  std::uint64_t head_time = 5'000;
  std::vector<std::tuple<std::uint64_t, std::uint64_t, chain::Address>> logs;  // block, id, provider
  std::map<std::uint64_t, ChainChallenge> challenges;
  // Mutable because the port's methods are const, yet have to record their calls.
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> requests;
  mutable std::vector<Answer> sent;
};

using Row = std::tuple<std::int64_t, std::string, std::string>;  // id, role, state

// The members build on each other in declaration order: the pool lies in the directory, the
// storage uses the pool and clock, and the service uses all of them with the scripted chain. Tests
// change the script between passes and then compare the rows, the cursor and what was sent.
class AnswerPass : public ::testing::Test {
 protected:
  // Stores a matched shard for order 7, slot 1, with 5000 leaves of 32 bytes. The fixed seed gives
  // the same bytes on every run, and the root is kept to verify proofs against.
  void SetUp() override {
    std::mt19937 generator(3);
    data.resize(5000 * 32);
    for (auto& byte : data) byte = static_cast<char>(generator());
    root = test_support::store_test_shard(*storage, 7, 1, data, "0x" + std::string(40, 'a'),
                                          storage::ShardState::Matched)
               .root;
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // Runs the task on the fixture's virtual clock, so a pause of seconds in the service costs no
    // real time.
    return runtime::block_on(std::move(task), *clock);
  }
  void pass() { run(service->answer_pass()); }
  std::optional<std::string> cursor(const chain::Address& provider) {
    return run(db::kv_get(pool, repo::cursor_key(provider)));
  }
  // Writes the cursor of the current signer, so the script must have one; the optional is not
  // checked here.
  void set_cursor(std::string value) { run(db::kv_set(pool, repo::cursor_key(*chain->signer), std::move(value))); }
  std::vector<Row> rows() {
    return run(pool.run([](db::Connection& c) {
      return c.query_all<Row>("SELECT challenge_id, role, state FROM retrieval_challenges ORDER BY challenge_id");
    }));
  }
  // A scan finds a challenge by its log and then asks the contract for its details, so both are
  // scripted. The deadline of 6000 is after the default head time of 5000, and block 50 is below
  // the default head of 100.
  void open_challenge(std::uint64_t id, std::uint64_t start, std::uint32_t count, std::uint64_t block = 50) {
    chain->challenges[id] = ChainChallenge{7, 1, start, count, 6'000, ChallengeState::Open};
    chain->logs.emplace_back(block, id, *chain->signer);
  }

  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  // The local clock starts at 1000 and the chain's head time at 5000, so the two are never equal
  // by accident at the start.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30, clock);
  std::shared_ptr<ScriptedAnswers> chain = std::make_shared<ScriptedAnswers>();
  std::shared_ptr<AnswerService> service = std::make_shared<AnswerService>(pool, storage, chain, clock, 0);
  std::string data;
  core::Digest root{};
};

TEST_F(AnswerPass, AFirstScanLooksBackFourHundredThousandBlocksInTwentyWindows) {
  chain->head = 1'000'000;
  pass();
  ASSERT_EQ(chain->requests.size(), 20u);
  // The scan starts at 1,000,000 - 400,000 = 600,000. Twenty windows of 10,000 blocks cover
  // 200,000 of them, so it stops after 799,999 and the cursor names the next block to read, not
  // the head.
  EXPECT_EQ(chain->requests.front(), (std::pair<std::uint64_t, std::uint64_t>{600'000, 609'999}));
  EXPECT_EQ(chain->requests.back(), (std::pair<std::uint64_t, std::uint64_t>{790'000, 799'999}));
  EXPECT_EQ(cursor(*chain->signer), "800000");
}

TEST_F(AnswerPass, TheCursorStartsWhereItsRulesSay) {
  using Window = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    const char* name;
    std::uint64_t head;
    std::uint64_t start_block;
    std::optional<std::string> stored;
    std::optional<Window> first_request;
    std::size_t requests;
    std::string after;
  };
  // In the first case the lookback would reach below block 0, so start_block 250,000 wins; the
  // 50,001 blocks up to the head make five full windows and one holding only block 300,000. Text
  // that is not wholly a number, or exceeds 64 bits, is dropped for start_block: "12a" does not
  // read as 12. A cursor one above the head asks for nothing and stays as it is.
  const std::vector<Case> cases{
      {"lookback raised to start_block", 300'000, 250'000, std::nullopt, Window{250'000, 259'999}, 6, "300001"},
      {"empty text gives start_block", 20, 5, "", Window{5, 20}, 1, "21"},
      {"a leading plus", 20, 0, "+12", Window{12, 20}, 1, "21"},
      {"not a number", 20, 3, "12a", Window{3, 20}, 1, "21"},
      {"overflowing digits", 20, 4, "99999999999999999999", Window{4, 20}, 1, "21"},
      {"above the head", 20, 0, "21", std::nullopt, 0, "21"},
      {"at the head", 20, 0, "20", Window{20, 20}, 1, "21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the cursor written by the case before would decide where this one starts.
    run(pool.run([](db::Connection& conn) { conn.execute("DELETE FROM kv"); }));
    chain->requests.clear();
    chain->head = c.head;
    if (c.stored) set_cursor(*c.stored);
    // The start block is fixed at construction, so each case needs a service of its own on the
    // shared database and chain.
    AnswerService scanner(pool, storage, chain, clock, c.start_block);
    run(scanner.scan_new_challenges());
    ASSERT_EQ(chain->requests.size(), c.requests);
    if (c.first_request) {
      EXPECT_EQ(chain->requests.front(), *c.first_request);
    }
    EXPECT_EQ(cursor(*chain->signer), c.after);
  }
}

TEST_F(AnswerPass, TheCursorIsKeptPerWalletAddress) {
  chain->head = 30;
  pass();
  const auto first = *chain->signer;
  EXPECT_EQ(cursor(first), "31");
  chain->signer = chain::Address::parse("0x" + std::string(40, '3'));
  chain->requests.clear();
  pass();
  ASSERT_EQ(chain->requests.size(), 1u);
  // The new wallet scans from block 0 although the first had reached 31. With a shared cursor its
  // own challenges in blocks 0 to 30 would be passed over.
  EXPECT_EQ(chain->requests[0], (std::pair<std::uint64_t, std::uint64_t>{0, 30}));
  EXPECT_EQ(cursor(*chain->signer), "31");
}

TEST_F(AnswerPass, EachNewChallengeIsRecordedOnce) {
  // Challenge 2 is already held in the owner role, as on a node that is both owner and provider.
  // The scan must leave that row alone.
  run(pool.run([](db::Connection& c) {
    c.execute("INSERT INTO retrieval_challenges VALUES (2, 7, 1, 'owner', 0, 1, 9000, 'open', 1)");
  }));
  open_challenge(1, 0, 1);
  // A second log for challenge 1, so the same id comes up twice within one scan.
  chain->logs.emplace_back(60, 1, *chain->signer);
  chain->logs.emplace_back(61, 2, *chain->signer);
  chain->logs.emplace_back(62, 3, *chain->signer);  // the contract does not know it
  chain->challenges[4] = ChainChallenge{7, 1, 0, 1, 6'000, ChallengeState::Missed};
  chain->logs.emplace_back(63, 4, *chain->signer);
  // Log 5 is against another address and is filtered out by the scripted port itself.
  chain->logs.emplace_back(64, 5, *chain::Address::parse("0x" + std::string(40, '9')));
  logging::Capture capture;
  run(service->scan_new_challenges());
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "open"}, {2, "owner", "open"}, {4, "provider", "missed"}}));
  const auto opened = capture.find("bị mở thách thức truy xuất");
  // Only the two rows written by this scan are logged: the repeated id 1, the held id 2 and the
  // unknown id 3 add no line. Challenge 4 is logged too, although it was recorded as already
  // missed.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].field("challenge_id"), "4");
  EXPECT_EQ(opened[1].field("deadline"), "6000");
}

TEST_F(AnswerPass, AnOpenChallengeIsAnsweredWithItsLeavesAndProof) {
  open_challenge(1, 10, 128);
  logging::Capture capture;
  pass();
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "answered"}}));
  ASSERT_EQ(chain->sent.size(), 1u);
  const auto& answer = chain->sent[0];
  // The key is built from the challenge id, so every attempt at the same challenge carries the
  // same one.
  EXPECT_EQ(answer.key, "answer_retrieval:1");
  // Leaf 10 starts at byte 10 * 32 = 320, and 128 leaves take 4096 bytes, so the answer holds
  // bytes 320 to 4415.
  EXPECT_EQ(answer.leaves, std::vector<std::uint8_t>(data.begin() + 320, data.begin() + 320 + 128 * 32));
  std::vector<std::uint64_t> indices;
  std::vector<core::Digest> leaves(128);
  // Cuts the flat bytes back into digests and pairs each with its index in the shard, the form the
  // reference verifier takes. Checking against the stored root shows that leaves and proof belong
  // together.
  for (std::uint64_t i = 0; i < 128; ++i) {
    indices.push_back(10 + i);
    std::copy_n(answer.leaves.begin() + static_cast<std::ptrdiff_t>(32 * i), 32, leaves[i].begin());
  }
  EXPECT_TRUE(test_support::naive_verify(root, 5000, indices, leaves, answer.proof));
  ASSERT_EQ(capture.find("đã trả lời thách thức truy xuất").size(), 1u);
  EXPECT_EQ(capture.find("đã trả lời thách thức truy xuất")[0].field("tx"), "0x" + std::string(64, 'e'));
  // The script still reports the challenge as open, so only the row's answered state keeps this
  // pass from sending again.
  pass();
  EXPECT_EQ(chain->sent.size(), 1u);
}

TEST_F(AnswerPass, RangesOutsideTheShardOrAboveTheCapAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint32_t count;
    bool answered;
  };
  // The end of the range is exclusive: 4990 + 10 = 5000 is allowed and 4991 + 10 = 5001 is not. In
  // the overflow case the start is 2^64 - 2, and adding 5 would wrap to 3, which looks like a
  // range inside the shard unless the check avoids the sum.
  for (const Case& c : {Case{"no leaves", 0, 0, false}, Case{"up to the last leaf", 4990, 10, true},
                        Case{"one leaf past it", 4991, 10, false},
                        Case{"a sum that overflows", std::numeric_limits<std::uint64_t>::max() - 1, 5, false},
                        Case{"above the cap", 0, static_cast<std::uint32_t>(storage::kMaxProofLeaves + 1), false},
                        Case{"at the cap", 0, static_cast<std::uint32_t>(storage::kMaxProofLeaves), true}}) {
    SCOPED_TRACE(c.name);
    // The challenge is scripted without a log and answered by a direct call, so neither the scan
    // nor the stored rows play a part in these cases.
    chain->challenges[1] = ChainChallenge{7, 1, c.start, c.count, 6'000, ChallengeState::Open};
    chain->sent.clear();
    if (c.answered) {
      run(service->answer_challenge(1));
      EXPECT_EQ(chain->sent.size(), 1u);
      EXPECT_EQ(chain->sent[0].leaves.size(), std::size_t{32} * c.count);
    } else {
      logging::Capture capture;
      const auto error = error_of(service->answer_challenge(1));
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(error.text(), "The requested range is outside the shard.");
      EXPECT_TRUE(chain->sent.empty());
      // Both kinds of refusal give the same error; only a count above the cap also writes this log
      // line.
      EXPECT_EQ(capture.find("thách thức truy xuất đòi quá nhiều lá").size(),
                c.count > storage::kMaxProofLeaves ? 1u : 0u);
    }
  }
}

TEST_F(AnswerPass, DeadlinesAreJudgedByTheChainsTime) {
  struct Case {
    const char* name;
    std::uint64_t chain_time;
    std::uint64_t local_time;
    const char* state;
  };
  std::uint64_t id = 0;
  // The deadline is 6000 and already counts as missed when the chain's time equals it; 5999 is the
  // last second in which an answer is sent. The third case puts the local clock far past the
  // deadline to show that it has no say.
  for (const Case& c : {Case{"chain time at the deadline", 6'000, 1'000, "missed"},
                        Case{"chain time past it", 6'001, 1'000, "missed"},
                        Case{"local clock past it, chain before", 5'999, 9'000, "answered"}}) {
    SCOPED_TRACE(c.name);
    // The previous pass left the cursor one above the old head, so a new log must lie in a higher
    // block to be found: the first case uses 110, the next 120.
    chain->head += 10;
    open_challenge(++id, 0, 1, chain->head);
    chain->head_time = c.chain_time;
    // advance takes a distance, not a time. The first two cases move by nothing, the third from
    // 1000 to 9000.
    clock->advance(std::chrono::seconds(c.local_time) - clock->now_precise());
    chain->sent.clear();
    logging::Capture capture;
    pass();
    // Rows are sorted by id and ids grow with each case, so the last row is the current one.
    EXPECT_EQ(std::get<2>(rows().back()), c.state);
    EXPECT_EQ(chain->sent.size(), std::string(c.state) == "answered" ? 1u : 0u);
    EXPECT_EQ(capture.find("quá hạn trả lời thách thức truy xuất").size(), std::string(c.state) == "missed" ? 1u : 0u);
  }
}

TEST_F(AnswerPass, AClosedChallengeTakesTheContractsStateSilently) {
  open_challenge(1, 0, 1);
  open_challenge(2, 0, 1);
  // Both rows must first be stored as open, since the pass under test has to change them. The
  // scan's own log lines fall before the capture starts and do not disturb the check for silence.
  run(service->scan_new_challenges());
  chain->challenges[1].state = ChallengeState::Answered;
  // The chain's time of 5000 is before the deadline, so this missed state can only come from the
  // contract.
  chain->challenges[2].state = ChallengeState::Missed;
  logging::Capture capture;
  pass();
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "answered"}, {2, "provider", "missed"}}));
  EXPECT_TRUE(chain->sent.empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(AnswerPass, AFailedChallengeIsLoggedAndTheOthersAreStillAnswered) {
  open_challenge(1, 0, 1);
  chain->challenges[1].deadline = 5'500;  // answered first
  open_challenge(2, 3, 2);
  run(service->scan_new_challenges());
  // The contract no longer knows the challenge, so answering it fails with not found. As the
  // earlier deadline puts it first, the test shows that the failure does not end the loop before
  // challenge 2.
  chain->challenges.erase(1);
  logging::Capture capture;
  pass();
  // The failed challenge keeps its open state, so it is still listed for a later pass.
  EXPECT_EQ(rows(), (std::vector<Row>{{1, "provider", "open"}, {2, "provider", "answered"}}));
  const auto failed = capture.find("trả lời thách thức truy xuất lỗi");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("challenge_id"), "1");
  EXPECT_EQ(failed[0].field("error"), "not found: Retrieval challenge 1 not found.");
}

TEST_F(AnswerPass, AChallengeOnAShardNotMatchedHereStaysOpen) {
  // Only shard 7/1 is in the store. The range itself is fine, so the refusal comes from looking up
  // the shard.
  chain->challenges[1] = ChainChallenge{8, 0, 0, 1, 6'000, ChallengeState::Open};
  const auto error = error_of(service->answer_challenge(1));
  EXPECT_EQ(error.kind(), NodeError::Kind::NotFound);
  EXPECT_EQ(error.text(), "Shard 8/0 is not stored here.");
}

TEST_F(AnswerPass, WithoutAWalletEveryPassFailsAndWritesNothing) {
  chain->signer.reset();
  const auto error = error_of(service->answer_pass());
  EXPECT_EQ(error.code(), ErrorCode::Locked);
  // The signer is needed before the first log request, as the cursor and the log filter both
  // depend on its address.
  EXPECT_TRUE(chain->requests.empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(AnswerPass, TheTaskLogsEachFailedPassAndPausesFiveSeconds) {
  chain->signer.reset();
  runtime::CancelToken cancel;
  logging::Capture capture;
  // Fires the token at 12 seconds, between the pass at 10 and the one due at 15. It then sleeps
  // for an hour so that it cannot finish first: index 0 from the race means that the task ended
  // itself.
  auto stop_later = [](const runtime::Clock& c, runtime::CancelToken token) -> runtime::Task<void> {
    co_await c.sleep(std::chrono::milliseconds(12'000));
    token.cancel();
    co_await c.sleep(std::chrono::hours(1));
  };
  auto both = [&]() -> runtime::Task<std::size_t> {
    auto outcome = co_await runtime::race(retrieval_answer::run(service, cancel), stop_later(*clock, cancel));
    co_return outcome.index();
  };
  EXPECT_EQ(run(both()), 0u);  // the task ends by itself once the token fires
  const auto failed = capture.find("vòng thách thức truy xuất lỗi");
  ASSERT_EQ(failed.size(), 3u);  // at 0, 5 and 10 seconds
  EXPECT_EQ(failed[0].target, "vortan_node::features::retrieval_answer");
}

}  // namespace
}  // namespace vortan::features::retrieval_answer
