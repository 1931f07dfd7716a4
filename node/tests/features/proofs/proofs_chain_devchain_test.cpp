// The proofs port on the dev chain: the contract's timing, seeds, datasets and proven checks, and
// its writes through the outbox: the exact call data stored, a confirmed key never sent twice, a
// revert recorded as failed with "chain: " and the sender's text, a retry counting its attempt, and no wallet.
// The provider is account 2, the market's admin account 0.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/runtime/virtual_clock.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "store/db/db.hpp"
#include "support/calldata.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/key_sender.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::proofs {
namespace {

using test_support::error_of;
using test_support::word;

const chain::SigningOptions kPortPolls{std::chrono::milliseconds(20)};

class ProofsChainDevChain : public test_support::DevChainTest {
 protected:
  std::shared_ptr<const ProofsChain> make_port(std::optional<std::size_t> wallet) const {
    auto client = chain::connect_provider(test_support::chain_settings(deployment()));
    if (wallet) {
      client = client.with_sender(std::make_shared<test_support::KeySender>(
          deployment().rpc_url, deployment().accounts.at(*wallet).private_key, kPortPolls));
    }
    chain::ChainAdapter adapter{client, pool, clock};
    return make_proofs_chain(adapter, offers::make_offers_chain(adapter));
  }
  chain::Address address(std::size_t index) const { return *chain::Address::parse(deployment().accounts.at(index).address); }
  std::uint64_t current_period() const {
    return (chain().latest_timestamp() - deployment().genesis) / deployment().period_len;
  }

  using OutboxRow = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                               std::optional<std::string>, std::int64_t, std::int64_t, std::int64_t>;
  std::vector<OutboxRow> outbox() {
    return runtime::block_on(pool.run([](db::Connection& c) {
      return c.query_all<OutboxRow>(
          "SELECT business_key, kind, payload, state, tx_hash, error, attempts, created_at, updated_at FROM outbox "
          "ORDER BY id");
    }));
  }

  vortan::testing::TempDir dir;
  db::Pool pool = runtime::block_on(db::open(dir.path() / "node.db"));
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
};

TEST_F(ProofsChainDevChain, ReadsTimingSeedsDatasetsAndProvenChecks) {
  const auto port = make_port(2);
  EXPECT_EQ(port->signer_address(), address(2));
  EXPECT_EQ(runtime::block_on(port->timing()),
            (ChainTiming{deployment().genesis, deployment().period_len, deployment().window_len}));
  EXPECT_EQ(runtime::block_on(port->period_seed(current_period() + 1000)), core::Digest{});
  EXPECT_TRUE(runtime::block_on(port->dataset_slots(address(1), address(2), 0, 1)).empty());
  EXPECT_FALSE(runtime::block_on(port->proven(address(1), address(2), 0, 1)));
  EXPECT_EQ(runtime::block_on(port->get_slot(99, 0)), std::nullopt);
  EXPECT_EQ(runtime::block_on(port->reward_pool(99, 0)), 0u);
}

TEST_F(ProofsChainDevChain, OpenPeriodThroughTheOutbox) {
  const auto port = make_port(2);
  const std::uint64_t period = current_period();
  const std::string key = "open_period:" + std::to_string(period);
  const std::string hash = runtime::block_on(port->open_period(key, period));
  EXPECT_EQ(hash.size(), 66u);
  const std::string payload = "0x" + test_support::selector("openPeriod(uint64)") + word(period);
  EXPECT_EQ(payload.size(), 74u);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0], (OutboxRow{key, "open_period", payload, "confirmed", hash, std::nullopt, 0, 1'700'000'000,
                                    1'700'000'000}));
  EXPECT_NE(runtime::block_on(port->period_seed(period)), core::Digest{});

  // A confirmed key answers its hash and sends nothing.
  const auto blocks = chain().block_number();
  EXPECT_EQ(runtime::block_on(port->open_period(key, period)), hash);
  EXPECT_EQ(chain().block_number(), blocks);
  EXPECT_EQ(std::get<6>(outbox()[0]), 0);

  // A second opening of the period reverts: the row is failed with the wallet's text; a retry
  // counts one attempt and keeps the row's first time.
  clock->advance(std::chrono::seconds(5));
  const auto refused = error_of(port->open_period("open_period:again", period));
  EXPECT_EQ(refused.kind(), NodeError::Kind::Chain);
  EXPECT_NE(refused.text().find("reverted"), std::string::npos) << refused.text();
  ASSERT_EQ(outbox().size(), 2u);
  EXPECT_EQ(std::get<3>(outbox()[1]), "failed");
  EXPECT_EQ(std::get<5>(outbox()[1]), "chain: " + refused.text());
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(error_of(port->open_period("open_period:again", period)).kind(), NodeError::Kind::Chain);
  EXPECT_EQ(std::get<6>(outbox()[1]), 1);
  EXPECT_EQ(std::get<7>(outbox()[1]), 1'700'000'005);
  EXPECT_EQ(std::get<8>(outbox()[1]), 1'700'000'010);

  // Without a wallet the row is still written, and failed.
  const auto locked = error_of(make_port(std::nullopt)->open_period("open_period:locked", period + 1));
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  EXPECT_EQ(std::get<5>(outbox()[2]), "No wallet to sign the transaction: create, import or connect one first.");
  EXPECT_EQ(std::get<3>(outbox()[2]), "failed");
}

TEST_F(ProofsChainDevChain, SubmitProofCallData) {
  // A refused proof still shows the call data as sent: six head words, the proof, an empty
  // signature as a single zero length word.
  const auto port = make_port(2);
  const chain::Bytes proof(32, 0xab);
  std::string proof_hex;
  for (int i = 0; i < 32; ++i) proof_hex += "ab";
  const auto refused = error_of(port->submit_proof("submit_proof:x:3:1", address(1), 3, 1, proof, 0, {}));
  EXPECT_EQ(refused.kind(), NodeError::Kind::Chain);
  const std::string expected = "0x" +
                               test_support::selector("submitProof(address,uint64,uint64,bytes,uint64,bytes)") +
                               test_support::address_word(deployment().accounts.at(1).address) + word(3) + word(1) +
                               word(6 * 32) + word(0) + word(6 * 32 + 64) + word(32) + proof_hex + word(0);
  EXPECT_EQ(std::get<2>(outbox().at(0)), expected);
  EXPECT_EQ(std::get<1>(outbox().at(0)), "submit_proof");
}

}  // namespace
}  // namespace vortan::features::proofs
