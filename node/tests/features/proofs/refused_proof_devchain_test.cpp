// A provider behind an endpoint that, in the middle of a check's window, refuses every transaction
// it is sent for a minute and more, each time saying "Retry-After: 30": the check's proof still
// lands in its window. The provider's clock moves with the wall clock, as the dev chain's does.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "features/offers/adapters/chain.hpp"
#include "features/proofs/adapters/chain.hpp"
#include "features/proofs/prover.hpp"
#include "features/proofs/repo.hpp"
#include "features/proofs/service.hpp"
#include "support/calldata.hpp"
#include "support/key_sender.hpp"
#include "support/matched_slot.hpp"
#include "support/rate_limited_rpc_proxy.hpp"
#include "support/test_node.hpp"

namespace vortan::features::proofs {
namespace {

using namespace std::chrono_literals;
using test_support::calldata;
using test_support::word;

// Seconds since 1970 that start at `start` and move with the wall clock.
class MovingClock final : public runtime::Clock {
 public:
  explicit MovingClock(std::uint64_t start) : start_(start), began_(std::chrono::steady_clock::now()) {}
  std::uint64_t now() const override {
    const auto moved = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began_);
    return start_ + static_cast<std::uint64_t>(moved.count());
  }
  runtime::Task<void> sleep(runtime::Duration period) const override { return wall_.sleep(period); }

 private:
  std::uint64_t start_;
  std::chrono::steady_clock::time_point began_;
  runtime::SystemClock wall_;
};

using RefusedProofDevChain = test_support::MatchedSlotDevChain;

TEST_F(RefusedProofDevChain, AProofLandsInItsWindowAfterAMinuteOfRetryAfterThirty) {
  match_a_slot(20);
  const auto row = runtime::block_on(storage->find_shard(1, 0));
  ASSERT_TRUE(row && row->first_period);
  const std::uint64_t first = *row->first_period;
  const std::uint64_t step = row->step;

  // The endpoint answers every read and, for 80 s from now, refuses every transaction: three
  // attempts of the proof would each meet a refusal.
  test_support::RateLimitedRpcProxy endpoint(chain(), 1000);
  auto settings = test_support::chain_settings(deployment());
  settings.rpc_url = endpoint.url();
  settings.requests_per_s = 1000;
  const auto client = chain::connect_provider(settings).with_sender(std::make_shared<test_support::KeySender>(
      endpoint.url(), deployment().accounts.at(2).private_key, chain::SigningOptions{std::chrono::milliseconds(20)}));

  send(0, calldata("setCurrentPeriod(uint64)", {word(first)}));
  // The period's seed is drawn: the check's first transaction is its proof.
  send(0, calldata("setPeriodSeed(uint64,bytes32)", {word(first), std::string(64, '5')}));
  const auto moving = std::make_shared<MovingClock>(chain().latest_timestamp() + 1);
  const chain::ChainAdapter paced{client, pool, moving, adapter->turns};
  auto service = std::make_shared<ProofService>(pool, storage, offers,
                                                make_proofs_chain(paced, offers::make_offers_chain(paced)),
                                                prover::new_prover(config::ProverConfig{}, dir.path() / "prover"),
                                                moving);
  const auto timing = runtime::block_on(service->timing());
  const std::uint64_t deadline = timing.deadline(first, step);
  endpoint.refuse_for(80s, 30, {"eth_sendRawTransaction"});

  // The proof loop's passes, five seconds apart, while the window is open.
  const auto started = std::chrono::steady_clock::now();
  while (accepted_proofs() == 0 && moving->now() < deadline) {
    try {
      runtime::block_on(service->run_round());
    } catch (const NodeError&) {
    }
    if (accepted_proofs() == 0) runtime::block_on(runtime::SystemClock().sleep(5s));
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  EXPECT_EQ(accepted_proofs(), 1u) << "the window closed after " << took.count() << " s";
  const auto record = runtime::block_on(pool.run([&](db::Connection& c) { return repo::get(c, row->owner, first, step); }));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, ProofState::Accepted);
  EXPECT_GE(endpoint.counts().refused, 2u);
  const auto now = moving->now();
  std::cout << (accepted_proofs() == 1 ? "proof landed " : "no proof ") << took.count() << " s into the refusals, "
            << (now < deadline ? deadline - now : 0) << " s of the window left; " << endpoint.counts().refused
            << " transactions refused\n";
}

}  // namespace
}  // namespace vortan::features::proofs
