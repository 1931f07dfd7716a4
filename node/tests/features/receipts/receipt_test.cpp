// Speed receipts: the EIP-712 digest against ethers' TypedDataEncoder and our signature recovered
// by ethers; the receipt step over a real database with scripted chain and sender ports: which
// check a receipt names (and when none can carry one), points that grow per check, the row written
// before the send, the timing read once, and each refusal with its sentence.
#include "features/receipts/service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "base/hex.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "chain/signing_key.hpp"
#include "features/receipts/repo.hpp"
#include "features/wallet/keys.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "support/program.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::receipts {
namespace {

using runtime::block_on;
using test_support::error_of;

// Dev-chain test keys, never real funds.
const std::string kReceiptOwnerKey = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
// The address of the key above, in lower case because it is compared as text with what ethers
// answers and with what the sender was given.
const std::string kReceiptOwner = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";
const std::string kProvider = "0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc";
const std::string kMarket = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
// Goes into the digest through the scripted chain and again where the test rebuilds that digest;
// with two different values the recovered address would not be the owner.
constexpr std::uint64_t kChainId = 412346;

// Builds a fresh signer on each call, since the wallet takes one over in SetUp while the digest
// test needs its own.
wallet::LocalSigner receipt_signer() {
  const auto bytes = hex::decode(kReceiptOwnerKey);
  return wallet::LocalSigner::from_secret(SecretBytes(std::span<const std::uint8_t>(*bytes)));
}

// Compares the digest first and the recovery second, so a failure tells a wrong encoding from a
// wrong signature.
TEST(SpeedReceiptDigest, EqualsEthersTypedDataHashAndOurSignatureRecoversInEthers) {
  struct Row {
    std::uint64_t chain_id, period, step, points;
  };
  // The row of `~0` values puts 18446744073709551615 in each 64-bit field, which catches a value
  // that is narrowed or goes through a floating-point number on the way to ethers.
  for (const auto& row : {Row{kChainId, 28, 4, 5}, Row{42161, 0, 1, 1},
                          Row{1, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}}) {
    const SpeedReceipt receipt{*chain::Address::parse(kReceiptOwner), *chain::Address::parse(kProvider), row.period,
                               row.step, row.points};
    const auto digest = speed_receipt_digest(row.chain_id, *chain::Address::parse(kMarket), receipt);
    // The arguments in the order the helper program takes them, shared by both commands below;
    // numbers travel as decimal text so that 64-bit values stay exact.
    const std::vector<std::string> typed{std::to_string(row.chain_id), kMarket, kReceiptOwner, kProvider,
                                         std::to_string(row.period), std::to_string(row.step),
                                         std::to_string(row.points)};
    std::vector<std::string> asked{"receipt-digest"};
    asked.insert(asked.end(), typed.begin(), typed.end());
    EXPECT_EQ(test_support::ethers_signatures(asked)["digest"], hex::encode_prefixed(digest)) << row.period;

    asked = {"recover-receipt"};
    asked.insert(asked.end(), typed.begin(), typed.end());
    // Recovery takes the same seven arguments with the signature last. ethers computes the digest
    // from them itself, so a match also confirms our digest.
    asked.push_back(chain::signature_text(receipt_signer().sign_hash(digest)));
    EXPECT_EQ(test_support::ethers_signatures(asked)["address"], kReceiptOwner) << row.period;
  }
}

// Answers the chain questions of the receipt step from plain fields that a test may change between
// calls, and counts the timing reads so that caching can be checked.
class ScriptedReceiptsChain final : public ReceiptsChain {
 public:
  runtime::Task<std::pair<std::uint64_t, std::uint64_t>> timing() const override {
    // Counted before the failure, so a refused read shows in the total as well; the sums in the
    // refusal test depend on that.
    ++timing_reads;
    if (fail_timing) throw NodeError::chain("connection refused");
    co_return std::pair(genesis, period_len);
  }
  std::uint64_t chain_id() const override { return kChainId; }
  chain::Address market_address() const override { return *chain::Address::parse(kMarket); }

  std::uint64_t genesis = 1'000;
  std::uint64_t period_len = 300;
  bool fail_timing = false;
  // Mutable because `timing` is const in the port; the same holds for the sender's `sent` list.
  mutable int timing_reads = 0;
};

struct SentReceipt {
  std::string endpoint, owner;
  std::uint64_t period, step, points;
  std::string signature;
};

// Stands in for the network: keeps what it was asked to send and, when `refusal` is set, fails as
// an unreachable or unwilling provider would.
class ScriptedReceiptSender final : public ReceiptSender {
 public:
  runtime::Task<void> send_receipt(std::string endpoint, std::string owner, std::uint64_t period, std::uint64_t step,
                                   std::uint64_t points, std::string signature) const override {
    // Recorded before the refusal is thrown, so `sent` lists attempts, not deliveries.
    sent.push_back({std::move(endpoint), std::move(owner), period, step, points, std::move(signature)});
    if (refusal) throw NodeError::network(*refusal);
    co_return;
  }
  mutable std::vector<SentReceipt> sent;
  std::optional<std::string> refusal;
};

// A real database and wallet with scripted ports around them. The clock is manual and starts at
// 10,000; with genesis 1,000 and periods of 300 seconds that is period (10,000 - 1,000) / 300 =
// 30.
class ReceiptStep : public ::testing::Test {
 protected:
  void SetUp() override { block_on(wallet->set_signer(receipt_signer())); }

  // Moves the clock forward to the start of the period.
  void at_period(std::uint64_t period) {
    // For period 33 this is 1,000 + 33 * 300 - 10,000 = 900 seconds. The period must not start
    // before the present time: the difference is taken to be zero or more.
    clock->advance(std::chrono::seconds(chain->genesis + period * chain->period_len - clock->now()));
  }

  // Reads the row as the service left it; empty when nothing was stored under this provider text,
  // period and step.
  std::optional<std::int64_t> stored_points(const std::string& provider, std::int64_t period, std::int64_t step) {
    return block_on(pool.run([](db::Connection& c, const std::string& p, std::int64_t at, std::int64_t every) {
      return repo::signed_points(c, p, at, every);
    }, provider, period, step));
  }

  // The order of the members matters: the pool opens a file inside `dir`, the wallet needs the
  // pool, and the service needs everything above it. Destruction runs the other way, so the
  // directory outlives the database.
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(10'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  std::shared_ptr<ScriptedReceiptsChain> chain = std::make_shared<ScriptedReceiptsChain>();
  std::shared_ptr<ScriptedReceiptSender> sender = std::make_shared<ScriptedReceiptSender>();
  ReceiptService service{pool, wallet, chain, sender, clock};
  const CheckSchedule schedule{20, 4, 5};  // checks at 20, 24, 28, 32, 36; the contract ends at 40
};

TEST_F(ReceiptStep, SignsTheLatestCheckWithPointsThatGrowWithinIt) {
  block_on(service.issue_receipt(kProvider, "peer-endpoint", schedule));  // now 10,000: period 30
  ASSERT_EQ(sender->sent.size(), 1U);
  const auto& first = sender->sent[0];
  EXPECT_EQ(first.endpoint, "peer-endpoint");
  EXPECT_EQ(first.owner, kReceiptOwner);
  // In period 30 the checks at 20, 24 and 28 have come and 32 has not, so the latest is 20 + 2 * 4
  // = 28.
  EXPECT_EQ(first.period, 28U);
  EXPECT_EQ(first.step, 4U);
  EXPECT_EQ(first.points, 1U);
  // "0x" and two digits for each of 65 bytes; the last byte is v, 27 or 28, written 1b or 1c.
  ASSERT_EQ(first.signature.size(), 132U);
  EXPECT_TRUE(first.signature.ends_with("1b") || first.signature.ends_with("1c"));
  // Rebuilds the receipt from the expected values and not from what was sent, so the recovery
  // proves that exactly these values were signed.
  const SpeedReceipt signed_receipt{*chain::Address::parse(kReceiptOwner), *chain::Address::parse(kProvider), 28, 4, 1};
  const auto bytes = *hex::decode(first.signature);
  chain::Signature signature;
  std::copy_n(bytes.begin(), 32, signature.r.begin());
  std::copy_n(bytes.begin() + 32, 32, signature.s.begin());
  // Recovery takes the parity as 0 or 1, hence the 27 taken off v.
  signature.y_parity = static_cast<std::uint8_t>(bytes[64] - 27);
  EXPECT_EQ(chain::recover_address(speed_receipt_digest(kChainId, *chain::Address::parse(kMarket), signed_receipt), signature),
            chain::Address::parse(kReceiptOwner));

  // Same period and same check, so the stored count of 1 is raised to 2 and the row is updated.
  block_on(service.issue_receipt(kProvider, "peer-endpoint", schedule));
  EXPECT_EQ(sender->sent.at(1).points, 2U);
  EXPECT_EQ(stored_points(kProvider, 28, 4), 2);
  EXPECT_EQ(chain->timing_reads, 1) << "the timing is read once";

  at_period(33);  // the next check starts again at 1
  block_on(service.issue_receipt(kProvider, "peer-endpoint", schedule));
  EXPECT_EQ(sender->sent.at(2).period, 32U);
  EXPECT_EQ(sender->sent.at(2).points, 1U);
  // Moving on to check 32 leaves the count of check 28 as it was.
  EXPECT_EQ(stored_points(kProvider, 28, 4), 2);
}

TEST_F(ReceiptStep, NoCheckCanCarryAReceiptBeforeTheFirstOnTheLastOrAfterTheEnd) {
  struct Row {
    const char* name;
    std::uint64_t period;
    CheckSchedule schedule;
  };
  // With checks at 20 to 36, the last one cannot carry a receipt, so periods 20 to 35 are the ones
  // that can. A single check is the first and the last at once, and a step of 0 must be refused
  // without dividing by it.
  for (const auto& row : {Row{"before the first check", 19, schedule}, Row{"the last check", 36, schedule},
                          Row{"after the end", 50, schedule}, Row{"a single check", 20, {20, 4, 1}},
                          Row{"no checks", 25, {20, 4, 0}}, Row{"step 0", 25, {20, 0, 5}}}) {
    // A new clock for each row, as period 19 starts at 1,000 + 19 * 300 = 6,700, earlier than the
    // fixture's clock, which only moves forward.
    const auto at = std::make_shared<runtime::VirtualClock>(chain->genesis + row.period * chain->period_len,
                                                            runtime::VirtualClock::Mode::Manual);
    ReceiptService step{pool, wallet, chain, sender, at};
    const auto error = error_of(step.issue_receipt(kProvider, "peer", row.schedule));
    EXPECT_EQ(error.text(), "No check of this contract can carry a speed receipt now.") << row.name;
    EXPECT_EQ(error.code(), ErrorCode::NotReady) << row.name;
  }
  EXPECT_TRUE(sender->sent.empty());
  // The refusal comes before anything is written, so no row is left to raise the points of a later
  // receipt.
  EXPECT_EQ(block_on(pool.run([](db::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM receipts_signed"); })), 0);
}

// The clock at 500 is before genesis at 1,000, where an unsigned subtraction would wrap to a huge
// period. The schedule has checks at 0 and 1, so period 0 is a check that is not the last.
TEST_F(ReceiptStep, BeforeGenesisTheCurrentPeriodIsZero) {
  ReceiptService early{pool, wallet, chain, sender,
                       std::make_shared<runtime::VirtualClock>(500, runtime::VirtualClock::Mode::Manual)};
  block_on(early.issue_receipt(kProvider, "peer", {0, 1, 2}));
  EXPECT_EQ(sender->sent.at(0).period, 0U);
}

// The points are stored first and sent second. A provider may have received a receipt whose send
// reported an error, and the next one then still carries a higher number.
TEST_F(ReceiptStep, AFailedSendLeavesTheRowSoTheNextReceiptCarriesOneMore) {
  sender->refusal = "no contract with this owner";
  const auto refused = error_of(service.issue_receipt(kProvider, "peer", schedule));
  EXPECT_EQ(refused.display(), "network: no contract with this owner");
  EXPECT_EQ(stored_points(kProvider, 28, 4), 1);
  sender->refusal.reset();
  block_on(service.issue_receipt(kProvider, "peer", schedule));
  EXPECT_EQ(sender->sent.back().points, 2U);
}

// The address is parsed for the digest, yet the row is found by the text the caller passed, so two
// spellings of one provider count separately.
TEST_F(ReceiptStep, RowsAreKeyedByTheProviderTextAsGivenAndANegativeStoreCountsAsZero) {
  const std::string upper = "0X3C44CDDDB6A900FA2B585DD299E03D12FA4293BC";
  block_on(pool.run([](db::Connection& c, const std::string& provider) {
    // Plants a count of -7, which the service does not write itself; it is read as 0, and the next
    // receipt therefore carries 1 and not -6.
    repo::save_receipt(c, {provider, 28, 4, -7, "0x"});
  }, upper));
  block_on(service.issue_receipt(upper, "peer", schedule));
  EXPECT_EQ(sender->sent.at(0).points, 1U);
  EXPECT_EQ(stored_points(upper, 28, 4), 1);
  EXPECT_FALSE(stored_points(kProvider, 28, 4));
}

TEST_F(ReceiptStep, Refusals) {
  // The timing is read before the address is refused: this call accounts for the first of the
  // reads counted below.
  const auto bad_address = error_of(service.issue_receipt("0x1234", "peer", schedule));
  EXPECT_EQ(bad_address.display(), "invalid input: Invalid address.");

  chain->fail_timing = true;
  // A new service, because the fixture's one already holds its timing and would not notice the
  // failure.
  ReceiptService failing{pool, wallet, chain, sender, clock};
  EXPECT_EQ(error_of(failing.issue_receipt(kProvider, "peer", schedule)).display(), "chain: connection refused");
  chain->fail_timing = false;
  block_on(failing.issue_receipt(kProvider, "peer", schedule));
  // One read by the fixture's service and two by this one: the failed read and the repeat that
  // succeeded.
  EXPECT_EQ(chain->timing_reads, 1 + 2) << "a failed read is not kept";

  chain->period_len = 0;
  ReceiptService zero{pool, wallet, chain, sender, clock};
  // Two attempts with one read between them: the count goes from 3 to 4, so the second refusal
  // comes from the kept value.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(zero.issue_receipt(kProvider, "peer", schedule)).display(),
              "chain: The market reports a zero period length.");
  }
  EXPECT_EQ(chain->timing_reads, 4) << "the zero stays cached";

  // Taking the signer away locks signing. The fixture's service is used since it read its timing
  // while the period length was still 300.
  block_on(wallet->set_signer(std::nullopt));
  const auto locked = error_of(service.issue_receipt(kProvider, "peer", schedule));
  EXPECT_EQ(locked.text(), "Signing speed receipts needs an unlocked wallet.");
  EXPECT_EQ(locked.code(), ErrorCode::NotReady);
}

}  // namespace
}  // namespace vortan::features::receipts
