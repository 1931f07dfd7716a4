// Retrieval answers against the dev chain: a provider (account 2) stores a shard and matches its
// slot with a proof from the storage service, the owner (account 1) opens a challenge with
// openRetrieval, and the answer pass answers it through the real chain port and the outbox, or marks
// it missed once the chain's time has passed the deadline.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "features/retrieval_answer/adapters/chain.hpp"
#include "features/retrieval_answer/repo.hpp"
#include "features/retrieval_answer/service.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/key_sender.hpp"
#include "support/stored_shards.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::retrieval_answer {
namespace {

using nlohmann::json;
using test_support::address_word;
using test_support::calldata;
using test_support::word;

// 300 leaves of 32 bytes make a shard of 9,600 bytes, enough for the 128-leaf challenge that
// starts at leaf 100.
constexpr std::uint64_t kLeaves = 300;
const chain::SigningOptions kQuickReceipts{std::chrono::milliseconds(20)};

// Encodes a dynamic `bytes32[]` as the contract ABI lays it out: a word with the length, then the
// elements, which fill a word each and need no padding.
std::string hex_words(const std::vector<core::Digest>& words) {
  std::string text = word(words.size());
  for (const auto& w : words) text += hex::encode(w);
  return text;
}

// The slot's check leaves for a block hash, as the contract draws them.
std::vector<std::uint64_t> check_leaves(const std::vector<std::uint8_t>& seed, std::uint64_t order, std::uint32_t slot,
                                        std::uint64_t leaf_count) {
  // Each of the eight draws hashes the seed, the order in 8 bytes, the slot in 4 and the draw
  // number in 4, all big-endian, and takes the hash modulo the leaf count. Any change in width or
  // byte order gives other leaves, and the contract would refuse the proof.
  std::vector<std::uint64_t> indices;
  for (std::uint32_t draw = 0; draw < 8; ++draw) {
    std::vector<std::uint8_t> input = seed;
    for (int i = 7; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(order >> (8 * i)));
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(slot >> (8 * i)));
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(draw >> (8 * i)));
    const auto digest = core::merkle::keccak256(core::ByteSlice(input.data(), input.size()));
    chain::U256 value;
    // Reads the digest with its first byte as the highest, the way the contract sees a hash as a
    // uint256.
    boost::multiprecision::import_bits(value, digest.begin(), digest.end());
    const auto index = static_cast<std::uint64_t>(value % leaf_count);
    // Two draws may hit the same leaf, which is then proved once, so the result can hold fewer
    // than eight indices.
    if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
  }
  std::sort(indices.begin(), indices.end());
  return indices;
}

// Starts each test with a slot that the provider has matched on the chain and in its own store, so
// a challenge can be opened at once.
class AnswersOnDevChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    // Comes before the port and the service are built: it works through the chain helper and
    // `storage` alone, and the service should find the shard already matched.
    store_and_match();
    port = make_port(true);
    service = std::make_shared<AnswerService>(pool, storage, port, clock, deployment().start_block);
  }

  const std::string& account(std::size_t index) const { return deployment().accounts.at(index).address; }
  json send(std::size_t from, const std::string& data) const {
    return chain().send_transaction(account(from), deployment().market, data);
  }

  // Without a wallet the client can still read the chain but has nothing to sign with. With one,
  // it signs as account 2, the provider that matched the slot.
  std::shared_ptr<const AnswerChain> make_port(bool with_wallet) const {
    auto client = chain::connect_provider(test_support::chain_settings(deployment()));
    if (with_wallet) {
      client = client.with_sender(std::make_shared<test_support::KeySender>(
          deployment().rpc_url, deployment().accounts.at(2).private_key, kQuickReceipts));
    }
    return make_answer_chain(chain::ChainAdapter{client, pool, clock});
  }

  // Order 1 of the owner: slot 0 holds our shard, matched by the provider with its check leaves.
  void store_and_match() {
    // A fixed seed, so the shard, its root and its proofs are the same in each run.
    std::mt19937 generator(5);
    std::string data(kLeaves * 32, '\0');
    for (auto& byte : data) byte = static_cast<char>(generator());
    // Stored under order 1, slot 0, the order placed below; on a new deployment it is the first
    // and gets that number.
    const auto shard =
        test_support::store_test_shard(*storage, 1, 0, data, account(1), storage::ShardState::Matching);

    // Owner and provider both let the market move their tokens. Sixty-four f digits are the
    // largest uint256, so the allowance does not run out.
    for (std::size_t from : {1, 2}) {
      chain().send_transaction(account(from), deployment().usdg,
                               calldata("approve(address,uint256)", {address_word(deployment().market), std::string(64, 'f')}));
    }
    // Six head words come first, so the string starts at byte 6 * 32 = 192: its length of 1, then
    // one byte padded to a full word.
    send(2, calldata("postOffer(uint256,uint64,uint64,uint32,bool,string)",
                     {word(1'000'000), word(1 << 20), word(1000), word(0), word(1), word(6 * 32), word(1),
                      "71" + std::string(62, '0')}));
    // The order has three slots and only the first is backed by real data; the other roots are
    // filler that no test here proves against.
    const std::string other_root(64, '7');
    const std::string roots = word(3) + hex::encode(shard.root) + other_root + other_root;
    const std::string leaf_counts = word(3) + word(kLeaves) + word(1) + word(1);
    // Seven head words put the roots at byte 224. They take four words, a length and three
    // entries, so the leaf counts start at 352 and, being as long, put the final bytes at 480.
    send(1, calldata("placeOrder(uint256,uint64,uint64,uint32,bytes32[],uint64[],bytes)",
                     {word(1'000'000), word(20), word(data.size()), word(1), word(7 * 32), word(7 * 32 + 4 * 32),
                      word(7 * 32 + 8 * 32), roots, leaf_counts, word(1) + "c0" + std::string(62, '0')}));


    // The call below passes the block's number, while the leaves are drawn from its hash, so both
    // must belong to the same block; no transaction is sent between the two reads.
    const std::uint64_t block = chain().block_number();
    const auto seed = *hex::decode(chain().rpc("eth_getBlockByNumber", json::array({"latest", false}))["hash"].get<std::string>());
    const auto proof = runtime::block_on(storage->prove_leaves(shard, check_leaves(seed, 1, 0, kLeaves)));
    // The leaves follow six head words, at byte 192. The nodes come after the length word and the
    // leaves: with eight leaves that is 192 + 32 + 256 = 480. The count is taken from the proof
    // because repeated draws make it smaller.
    const std::size_t leaves_offset = 6 * 32;
    const std::size_t proof_offset = leaves_offset + 32 + 32 * proof.leaves.size();
    send(2, calldata("matchSlot(uint64,uint32,uint256,uint64,bytes32[],bytes32[])",
                     {word(1), word(0), word(1'000'000), word(block), word(leaves_offset), word(proof_offset),
                      hex_words(proof.leaves), hex_words(proof.nodes)}));
    // The chain knows of the match, but the local store learns of it only here; until then the
    // shard stays in the Matching state.
    runtime::block_on(storage->mark_matched(1, 0, "", std::nullopt));
  }

  // Sent by account 1, the owner, so it does not change the provider's nonce that some tests
  // compare.
  std::uint64_t open_retrieval(std::uint64_t start, std::uint32_t count) const {
    const auto receipt =
        send(1, calldata("openRetrieval(uint64,uint32,uint64,uint32)", {word(1), word(0), word(start), word(count)}));
    // The first topic of an event is the hash of its signature, so the text must match the
    // contract's declaration exactly, with no spaces or parameter names.
    const std::string opened = hex::encode_prefixed(core::merkle::keccak256(
        std::string_view("RetrievalOpened(uint64,uint64,address,uint32,uint64,uint32,uint64,uint256)")));
    for (const auto& log : receipt["logs"]) {
      // The first indexed parameter, the challenge id, is in the second topic as a hex word; the
      // "0x" in front is accepted in base 16.
      if (log["topics"][0] == opened) return std::stoull(log["topics"][1].get<std::string>(), nullptr, 16);
    }
    // Records the failure without leaving the test, so the caller goes on with id 0 and later
    // checks may fail too.
    ADD_FAILURE() << "no RetrievalOpened log";
    return 0;
  }

  std::string challenge_state(std::uint64_t id) {
    return runtime::block_on(pool.run([](db::Connection& c, std::int64_t challenge) {
      return c.query_one<std::string>("SELECT state FROM retrieval_challenges WHERE challenge_id = ?", challenge);
    }, static_cast<std::int64_t>(id)));
  }
  using OutboxRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>, std::int64_t>;
  // The columns are in the order of the OutboxRow tuple, and ordering by id keeps the rows as they
  // were inserted.
  std::vector<OutboxRow> outbox() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<OutboxRow>("SELECT business_key, kind, state, error, attempts FROM outbox ORDER BY id");
    }));
  }
  // Counts the provider's mined transactions. The same number before and after a pass shows that
  // none was added, whatever the outbox says.
  std::uint64_t provider_nonce() const {
    const auto count = chain().rpc("eth_getTransactionCount", json::array({account(2), "latest"})).get<std::string>();
    return std::stoull(count, nullptr, 16);
  }

  // Declared in the order of use: the pool and the storage live in `dir`. `port` and `service`
  // stay empty until SetUp, because they need the deployment.
  testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::SystemClock> clock = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<storage::StorageService> storage =
      std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30, clock);
  std::shared_ptr<const AnswerChain> port;
  std::shared_ptr<AnswerService> service;
};

// Asks for leaves 100 to 227 of 300. After one pass the local row, the contract and the outbox
// must agree, and the attempts are 0 because that column counts failures before a repeat, not
// sends.
TEST_F(AnswersOnDevChain, AnOpenedChallengeIsAnsweredAndTheContractReportsIt) {
  const auto id = open_retrieval(100, 128);
  runtime::block_on(service->answer_pass());
  EXPECT_EQ(challenge_state(id), "answered");
  const auto contract = runtime::block_on(port->get_challenge(id));
  ASSERT_TRUE(contract);
  EXPECT_EQ(contract->state, ChallengeState::Answered);
  EXPECT_EQ(contract->leaf_start, 100u);
  EXPECT_EQ(contract->leaf_count, 128u);
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (OutboxRow{"answer_retrieval:" + std::to_string(id), "answer_retrieval", "confirmed", std::nullopt, 0}));
}

TEST_F(AnswersOnDevChain, PastTheChainsDeadlineTheChallengeIsMissedAndNothingIsSent) {
  const auto id = open_retrieval(0, 1);
  // One second past the deadline on the chain alone. The node's own clock is not moved, so a pass
  // that judged by local time would still try to answer.
  chain().increase_time(deployment().retrieval_deadline + 1);
  // The shift takes effect with the next block, so one is mined for the pass to read.
  chain().mine();
  const auto nonce = provider_nonce();
  runtime::block_on(service->answer_pass());
  EXPECT_EQ(challenge_state(id), "missed");
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(provider_nonce(), nonce);
}

// Sets the local row back after the answer was confirmed. The outbox row, found by its business
// key, is what keeps the answer from being paid for twice.
TEST_F(AnswersOnDevChain, AConfirmedAnswerIsNeverSentAgainAfterARestart) {
  const auto id = open_retrieval(7, 3);
  runtime::block_on(service->answer_pass());
  ASSERT_EQ(challenge_state(id), "answered");
  const auto nonce = provider_nonce();
  const auto key = "answer_retrieval:" + std::to_string(id);
  const auto hash = runtime::block_on(pool.run([](db::Connection& c, const std::string& k) {
    return c.query_one<std::string>("SELECT tx_hash FROM outbox WHERE business_key = ?", k);
  }, key));

  // A restart that finds the row open again, as if its last update had been lost.
  pool = runtime::block_on(db::open(dir / "node.db"));
  runtime::block_on(pool.run([](db::Connection& c) { c.execute("UPDATE retrieval_challenges SET state = 'open'"); }));
  // The port, the storage and the service were built with the old pool, so they are made again to
  // work on the reopened one, as after a real start.
  port = make_port(true);
  storage = std::make_shared<storage::StorageService>(pool, dir / "storage", 1 << 30, clock);
  service = std::make_shared<AnswerService>(pool, storage, port, clock, deployment().start_block);
  runtime::block_on(service->answer_pass());
  EXPECT_EQ(challenge_state(id), "answered");
  // Called with no leaves and no proof, which the contract would refuse; getting the earlier hash
  // back shows that a confirmed key returns its result without sending.
  EXPECT_EQ(runtime::block_on(port->answer_retrieval(key, id, {}, {})), hash);
  EXPECT_EQ(provider_nonce(), nonce);
  EXPECT_EQ(std::get<4>(outbox().at(0)), 0);
}

TEST_F(AnswersOnDevChain, AFailedAnswerIsSentAgainUnderItsKeepingItsFirstPayload) {
  const auto id = open_retrieval(0, 2);
  const auto key = "answer_retrieval:" + std::to_string(id);
  // Two leaves of 32 zero bytes and no proof: the right size for the challenge but the wrong
  // content, so the contract refuses it and the row is kept as failed.
  const auto refused = test_support::error_of(port->answer_retrieval(key, id, std::vector<std::uint8_t>(64, 0), {}));
  EXPECT_EQ(refused.kind(), NodeError::Kind::Chain);
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<2>(rows[0]), "failed");
  EXPECT_EQ(std::get<3>(rows[0]), refused.display());
  const auto first_payload = runtime::block_on(pool.run([](db::Connection& c) {
    return c.query_one<std::string>("SELECT payload FROM outbox");
  }));
  EXPECT_TRUE(first_payload.starts_with("0xe6816d33"));

  // The pass builds the proper answer under the same business key, so the failed row is used
  // again: its error is cleared and its attempts go to 1.
  runtime::block_on(service->answer_pass());
  EXPECT_EQ(challenge_state(id), "answered");
  rows = outbox();
  EXPECT_EQ(rows[0], (OutboxRow{key, "answer_retrieval", "confirmed", std::nullopt, 1}));
  // The payload column still holds the refused call, although the confirmed answer carried real
  // leaves, so it does not tell what was sent last.
  EXPECT_EQ(runtime::block_on(pool.run([](db::Connection& c) { return c.query_one<std::string>("SELECT payload FROM outbox"); })),
            first_payload);
}

TEST_F(AnswersOnDevChain, WithoutAWalletTheAnswerRowFailsWithTheLockedError) {
  const auto id = open_retrieval(0, 1);
  const auto locked = make_port(false);
  // This lookup throws at once, while the answer below fails through its task, hence the two
  // different `error_of` helpers.
  const auto no_signer = testing::error_of<NodeError>([&] { locked->signer_address(); });
  ASSERT_TRUE(no_signer);
  EXPECT_EQ(no_signer->code(), ErrorCode::Locked);
  const auto key = "answer_retrieval:" + std::to_string(id);
  const auto error = test_support::error_of(locked->answer_retrieval(key, id, std::vector<std::uint8_t>(32, 0), {}));
  EXPECT_EQ(error.code(), ErrorCode::Locked);
  const std::string text = "No wallet to sign the transaction: create, import or connect one first.";
  EXPECT_EQ(error.text(), text);
  // The row is written before signing is tried, so the failure leaves a trace under the key. It
  // holds the plain text of the error, and the attempts stay at 0.
  EXPECT_EQ(outbox(), (std::vector<OutboxRow>{{key, "answer_retrieval", "failed", text, 0}}));
}

TEST_F(AnswersOnDevChain, TheLogsNameTheChallengesAgainstTheProviderOnly) {
  const auto id = open_retrieval(0, 1);
  const auto provider = *chain::Address::parse(account(2));
  // Read after the challenge was opened, so the range from block 0 to the head includes its log.
  const auto head = chain().block_number();
  EXPECT_EQ(runtime::block_on(port->opened_logs(provider, 0, head)), std::vector<std::uint64_t>{id});
  // Account 3 has no part in the order, so the same range gives it an empty list; the filter is by
  // provider, not by market.
  EXPECT_TRUE(runtime::block_on(port->opened_logs(*chain::Address::parse(account(3)), 0, head)).empty());
  // An id the contract has not given out yet comes back as empty and not as an error, so a caller
  // has to test the result before using it.
  EXPECT_EQ(runtime::block_on(port->get_challenge(id + 1)), std::nullopt);
  EXPECT_EQ(port->signer_address(), provider);
}

}  // namespace
}  // namespace vortan::features::retrieval_answer
