// The owner's road on the dev chain with provider harnesses over loopback QUIC: the chain port's
// calls as the test market takes them (placement, its status while pending and once mined, the
// fee estimate, the wallet's balances), the whole road from start_upload to every slot matched (a
// provider that never answers is cut off and its slot goes to another), providers that matched
// their slot after a slow send, a CONFLICT answer or no answer, each ending matched once, a
// stop at each step of the placement followed by a restart that neither pays twice nor loses the
// order, a cancellation that refunds the open slots, an order the endpoint took but answered late
// waiting in the pool while blocks wait, and a placement the endpoint lost, sent again under its
// nonce, or kept with its shards until its nonce is taken.
#include <gtest/gtest.h>

#include <future>

#include "api/error.hpp"
#include "base/sentences.hpp"
#include "features/orders/orders_devchain.hpp"

namespace vortan::features::orders {
namespace {

TEST_F(OrdersOnDevChain, ThePortsPlacementIsTakenByTheMarketAndFollowedToItsReceipt) {
  const auto params = prepared_params();
  const auto port = port_of(client_of(kOwnerAccount));
  run(port->ensure_allowance(1'000'000'000));

  chain().rpc("evm_setAutomine", json::array({false}));
  const std::string hash = run(port->send_place_order(params));
  EXPECT_EQ(hash.size(), 66U);
  EXPECT_EQ(run(port->placement_status(hash)), PlacementStatus(PlacementPending{}));
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  EXPECT_EQ(run(port->placement_status(hash)), PlacementStatus(PlacementPlaced{1}));
  std::string upper = hash;
  upper[1] = 'X';
  EXPECT_EQ(run(port->placement_status(upper)), PlacementStatus(PlacementPlaced{1}));
  EXPECT_EQ(orders_placed(), 1U);
  const auto placed = run(port->place_order(params));
  EXPECT_EQ(placed.order_id, 2U);

  EXPECT_EQ(test_support::error_of(port->placement_status(hash.substr(0, 65))).display(),
            "invalid input: Invalid transaction hash.");
  EXPECT_EQ(run(port->placement_status("0x" + std::string(64, 'e'))), PlacementStatus(PlacementPending{}));

  const auto no_wallet = port_of(chain::connect_provider(test_support::chain_settings(deployment())));
  EXPECT_EQ(test_support::error_of(no_wallet->send_place_order(params)).code(), ErrorCode::Locked);
  EXPECT_EQ(test_support::error_of(no_wallet->wallet_balances()).code(), ErrorCode::Locked);
  EXPECT_FALSE(run(no_wallet->confirms_in_browser()));
  const auto balances = run(port->wallet_balances());
  EXPECT_EQ(chain::U256(balances.usdg), usdg_of(kOwnerAccount));
  EXPECT_GT(balances.eth, 0);
}

TEST_F(OrdersOnDevChain, TheFeeEstimateFollowsTheAllowanceAndTheWallet) {
  auto params = prepared_params();
  const auto gas_price =
      chain::rpc_values::read_u64(chain().rpc("eth_gasPrice"), "gas price");
  const auto no_wallet = port_of(chain::connect_provider(test_support::chain_settings(deployment())));
  params.roots.resize(6, params.roots[0]);
  params.leaf_counts.resize(6, params.leaf_counts[0]);
  const auto without = run(no_wallet->estimate_placement(params, 1));
  EXPECT_EQ(without.placement_gas, 6U * 68'000 + 258'000);
  EXPECT_EQ(without.fee, chain::U128(728'000) * gas_price);

  params = prepared_params();
  const auto port = port_of(client_of(kOwnerAccount));
  run(port->ensure_allowance(5'000'000));
  const auto covered = run(port->estimate_placement(params, 5'000'000));
  EXPECT_LT(covered.placement_gas, 3U * 68'000 + 258'000) << "the chain's own estimate";
  EXPECT_EQ(covered.fee, chain::U128(covered.placement_gas) * gas_price);
}

TEST_F(OrdersOnDevChain, StartUploadEndsWithEverySlotMatchedByTheProviders) {
  // The dearest of the first three offers never answers: its send is cut off at the deadline, and
  // its slot goes to a provider that posts a cheaper offer afterwards.
  add_provider(2, "500000", ProviderHarness::Behaviour::Match);
  add_provider(3, "600000", ProviderHarness::Behaviour::Match);
  auto& silent = add_provider(5, "700000", ProviderHarness::Behaviour::Silent);
  const auto virtual_clock = std::make_shared<runtime::VirtualClock>(clock->now(), runtime::VirtualClock::Mode::Manual);
  const auto sends = std::make_shared<AnsweredSends>(make_shard_sender(owner_net));
  auto service = OrderService::make_shared({dir / "staging", pool, mirror, keys, port_of(client_of(kOwnerAccount)),
                                            virtual_clock, sends, {}});
  sync();
  const chain::U256 before = usdg_of(kOwnerAccount);

  const auto view = run(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  EXPECT_EQ(view.status, "waiting");
  // A receipt not there at the first look is looked for again after a pause on the service's
  // clock: let that time pass while the placement waits.
  auto upload = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
  while (!upload.is_finished()) {
    virtual_clock->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(run(upload.join()));
  EXPECT_EQ(orders_placed(), 1U);
  EXPECT_LT(usdg_of(kOwnerAccount), before);
  sync();

  auto pass = runtime::spawn_job(runtime_.executor(), service->send_shards());
  ASSERT_TRUE(testing::eventually([&] { return sends->answered == 2; }, std::chrono::seconds(60)));
  EXPECT_EQ(providers[0]->matched() + providers[1]->matched(), 2);
  ASSERT_TRUE(testing::eventually([&] { return silent.puts() == 1; }));
  EXPECT_FALSE(pass.is_finished()) << "the pass waits for the silent provider up to the deadline";
  std::int64_t deadline = 0;
  for (const auto& row : run(repo::list_assignments(pool, 1))) {
    if (row.provider == silent.address()) deadline = row.deadline;
  }
  virtual_clock->advance(std::chrono::seconds(deadline - service->now()));
  run(pass.join());
  std::map<std::string, std::string> states;
  for (const auto& row : run(repo::list_assignments(pool, 1))) states[row.provider] = row.state;
  EXPECT_EQ(states[silent.address()], "retry");
  EXPECT_EQ(states[providers[0]->address()], "sent");

  add_provider(4, "650000", ProviderHarness::Behaviour::Match);
  sync();
  run(service->send_shards());
  EXPECT_EQ(providers[3]->matched(), 1);
  sync();
  run(service->send_shards());
  for (std::uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(slot_status(1, slot), 1) << slot;
  for (const auto& row : run(repo::list_assignments(pool, 1))) states[row.provider] = row.state;
  EXPECT_EQ(states[providers[0]->address()], "matched");
  EXPECT_EQ(states[providers[3]->address()], "matched");
  EXPECT_EQ(run(repo::get_local_file(pool, 1))->staging_dir, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(service->staging_dir(std::stoll(view.upload_id))));
  EXPECT_EQ(orders_placed(), 1U);
}

// What the upload dialog weighs a file against: the quote tells the seconds a provider has to take
// its shard, and the rate the node's sends reached in its last pass with a shard large enough to
// measure, which a restarted service still knows.
TEST_F(OrdersOnDevChain, TheQuoteTellsTheSendWindowAndTheRateOfTheLastLargeSends) {
  for (std::size_t account : {2, 3, 4}) add_provider(account, "500000", ProviderHarness::Behaviour::Match);
  std::ofstream(dir / "large.bin", std::ios::binary) << std::string(12 << 20, 'l');
  auto service = service_over(port_of(client_of(kOwnerAccount)));
  sync();
  const auto quote = [&] { return run(service->quote(pricing::Manual{1'000'000}, 12 << 20, 20, 1)); };
  const std::uint64_t period_len = run(port_of(client_of(kOwnerAccount))->period_len());
  const auto first = quote();
  EXPECT_EQ(first.send_window, core::send_deadline_secs(std::max<std::uint64_t>(first.step, 1), period_len));
  EXPECT_EQ(first.send_rate, std::nullopt) << "nothing sent yet";

  const auto upload_and_send = [&](const std::string& name) {
    run(service->start_upload({(dir / name).string(), 1, "1000000", 20}));
    ASSERT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
    sync();
    run(service->send_shards());
  };
  upload_and_send("notes.txt");
  EXPECT_EQ(quote().send_rate, std::nullopt) << "a shard of 5,000 bytes measures round trips, not a rate";
  upload_and_send("large.bin");
  int matched = 0;
  for (const auto& provider : providers) matched += provider->matched();
  EXPECT_EQ(matched, 6) << "both orders' slots";
  const auto rate = quote().send_rate;
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 1u << 20) << "loopback moves more than a MiB a second";
  EXPECT_EQ(run(service_over(port_of(client_of(kOwnerAccount)))->quote(pricing::Manual{1'000'000}, 1, 20, 1)).send_rate,
            rate)
      << "kept across a restart";
}

TEST_F(OrdersOnDevChain, AStopAtEachStepOfThePlacementNeitherPaysTwiceNorLosesTheOrder) {
  for (const std::string step : {"allowance", "receipt"}) {
    SCOPED_TRACE(step);
    const auto placed_before = orders_placed();
    const chain::U256 usdg_before = usdg_of(kOwnerAccount);
    runtime::CancelToken stop;
    auto stopping = service_over(std::make_shared<StoppingChain>(port_of(client_of(kOwnerAccount)), stop, step));
    run(stopping->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
    EXPECT_TRUE(run(stopping->process_next_upload(stop)));

    // The restart: a new service over the same database, marking and settling before the worker.
    auto restarted = service_over(port_of(client_of(kOwnerAccount)));
    run(restarted->interrupt_unfinished());
    run(restarted->resume_placing(runtime::CancelToken(), 60));
    for (const auto& row : run(repo::list_pending_uploads(pool))) {
      EXPECT_EQ(row.status, "interrupted");
      run(restarted->retry_upload(row.id));
      EXPECT_TRUE(run(restarted->process_next_upload(runtime::CancelToken())));
    }
    EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
    EXPECT_EQ(orders_placed(), placed_before + 1);
    const auto order_id = orders_placed();
    const auto order = run(mirror->get_order(order_id));
    ASSERT_TRUE(order);
    const chain::U256 moved = usdg_before - usdg_of(kOwnerAccount);
    EXPECT_EQ(moved, chain::U256(order->per_check) * order->checks * order->n) << "paid once, for this order";
    EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(order_id))));
  }
}

TEST_F(OrdersOnDevChain, CancellingAnOrderRefundsItsOpenSlots) {
  add_provider(2, "600000", ProviderHarness::Behaviour::Match);
  auto service = service_over(port_of(client_of(kOwnerAccount)));
  sync();
  const chain::U256 before = usdg_of(kOwnerAccount);
  run(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  run(service->process_next_upload(runtime::CancelToken()));
  sync();
  run(service->send_shards());  // one slot matched, two left open
  ASSERT_EQ(providers[0]->matched(), 1);
  sync();
  const chain::U256 paid = before - usdg_of(kOwnerAccount);

  const auto stranger = service_over(port_of(client_of(3)));
  EXPECT_EQ(test_support::error_of(stranger->cancel_order(1)).code(), ErrorCode::Unauthorized);
  const std::string hash = run(service->cancel_order(1));
  EXPECT_EQ(hash.size(), 66U);
  EXPECT_EQ(before - usdg_of(kOwnerAccount), paid / 3) << "the two open slots' escrow came back";
  EXPECT_EQ(slot_status(1, 0) + slot_status(1, 1) + slot_status(1, 2), 1 + 3 + 3);
  std::uint64_t closed = 0;
  for (const auto& slot : run(mirror->list_slots(1))) closed += slot.status == 3 ? 1 : 0;
  EXPECT_EQ(closed, 2U);
  EXPECT_EQ(run(repo::get_local_file(pool, 1))->staging_dir, std::nullopt);
}

TEST_F(OrdersOnDevChain, AnOrderTheEndpointTookButAnsweredLateWaitsInThePoolAndIsRecordedOncePaid) {
  // A busy chain: blocks wait, and the endpoint takes the order transaction into its pool but
  // answers after the sender's time-out (three seconds: the reads before the send must not run
  // into it on a loaded machine).
  test_support::HoldingRpcProxy proxy(chain());
  const auto slow = chain::connect_provider(test_support::chain_settings(deployment()))
                        .with_sender(std::make_shared<test_support::KeySender>(
                            proxy.url(), deployment().accounts.at(kOwnerAccount).private_key, kOwnerPolls,
                            chain::RpcOptions{std::chrono::seconds(3)}));
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  auto service = OrderService::make_shared({dir / "staging", pool, mirror, keys, port_of(slow), clock,
                                            make_shard_sender(owner_net), api::error::user_message});
  auto progress = service->subscribe_progress();
  const auto placed_before = orders_placed();
  const chain::U256 usdg_before = usdg_of(kOwnerAccount);
  run(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  const auto upload_id = run(repo::list_pending_uploads(pool)).at(0).id;

  struct MiningHeld {
    const test_support::DevChain& chain;
    ~MiningHeld() { chain.rpc("evm_setAutomine", json::array({true})); }
  } held{chain()};
  chain().rpc("evm_setAutomine", json::array({false}));
  proxy.hold("eth_sendRawTransaction", 1, std::chrono::seconds(6));
  auto pass = std::async(std::launch::async, [&] { return run(service->process_next_upload(runtime::CancelToken())); });
  const auto row_now = [&] { return run(repo::get_pending_upload(pool, upload_id)); };
  ASSERT_TRUE(vortan::testing::eventually(
      [&] {
        const auto row = row_now();
        return !row || row->status == "failed" || row->error == std::string(sentence::kOrderInPool);
      },
      std::chrono::seconds(60)));
  const auto waiting = row_now();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, "placing");
  EXPECT_EQ(waiting->error, std::string(sentence::kOrderInPool)) << "not a reach error: the endpoint holds it";
  ASSERT_TRUE(waiting->tx_hash) << "the hash is noted before the endpoint sees the transaction";
  EXPECT_EQ(proxy.held(), 1);

  // A block takes it: the same pass records the order, paid once.
  chain().mine();
  EXPECT_TRUE(pass.get());
  EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
  EXPECT_EQ(orders_placed(), placed_before + 1);
  const auto order = run(mirror->get_order(orders_placed()));
  ASSERT_TRUE(order);
  EXPECT_EQ(usdg_before - usdg_of(kOwnerAccount), chain::U256(order->per_check) * order->checks * order->n)
      << "paid once";
  const auto file = run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed())));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->staging_dir);

  // What the window was told on the way: never the reach error, and last the order.
  for (;;) {
    auto next = run(progress.recv());
    ASSERT_EQ(next.index(), 0u) << "the events up to the order are all kept";
    const auto& event = std::get<0>(next);
    EXPECT_NE(event.error.value_or(""), "Cannot reach the blockchain RPC. Check the network connection.");
    EXPECT_NE(event.status.value_or(""), "failed") << event.error.value_or("");
    if (event.order_id) break;
  }
}

TEST_F(OrdersOnDevChain, APlacementPendingAcrossARestartIsKeptUntilMinedThenRecordedAndSent) {
  const auto placed_before = orders_placed();
  auto restarted = restart_with_placement_pending();
  auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].status, "interrupted");
  EXPECT_EQ(rows[0].error, "The order transaction is not confirmed yet. Retry checks it again.");
  ASSERT_TRUE(rows[0].tx_hash);

  // Removing it while it may still be mined is refused and throws nothing away.
  const auto refused = test_support::error_of(restarted->remove_upload(rows[0].id));
  EXPECT_EQ(refused.code(), ErrorCode::Conflict) << refused.display();
  EXPECT_TRUE(run(restarted->restore_prepared(*run(repo::get_pending_upload(pool, rows[0].id)))));

  // Mined later: the worker's next round records it without the user.
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  run(restarted->resume_placing(runtime::CancelToken(), 1));
  EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
  EXPECT_EQ(orders_placed(), placed_before + 1);
  const auto order_id = orders_placed();
  ASSERT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(order_id))));
  add_provider(2, "600000", ProviderHarness::Behaviour::Match);
  sync();
  run(restarted->send_shards());
  EXPECT_EQ(providers[0]->matched(), 1) << "the shards of the order were kept and sent";
}

TEST_F(OrdersOnDevChain, ACancelOfARetryWaitingItsTurnWithItsTransactionPendingKeepsItUntilMined) {
  const auto placed_before = orders_placed();
  auto restarted = restart_with_placement_pending();
  const auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  // Retried while the worker is busy elsewhere: it waits its turn, and the user cancels it there.
  EXPECT_EQ(run(restarted->retry_upload(rows[0].id)).status, "waiting");
  const auto refused = test_support::error_of(restarted->cancel_upload(rows[0].id));
  EXPECT_EQ(refused.code(), ErrorCode::Conflict) << refused.display();
  EXPECT_EQ(refused.text(), kSentBeforeCancelText);
  const auto kept = run(repo::get_pending_upload(pool, rows[0].id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "failed");
  EXPECT_EQ(kept->error, std::string(kSentBeforeCancelText));
  EXPECT_EQ(kept->tx_hash, rows[0].tx_hash);
  EXPECT_TRUE(run(restarted->restore_prepared(*kept))) << "the shards are kept";

  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  run(restarted->resume_placing(runtime::CancelToken(), 1));
  EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
  EXPECT_EQ(orders_placed(), placed_before + 1);
  EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed()))));
}

// An order transaction mined and reverted (the owner's USDG gone before it was mined) took its
// gas: the upload says it was reverted and its fee paid, not that nothing was paid.
TEST_F(OrdersOnDevChain, AnOrderMinedAndRevertedSaysItsFeeWasPaid) {
  const auto placed_before = orders_placed();
  auto restarted = restart_with_placement_pending();
  const auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  ASSERT_TRUE(rows[0].tx_hash);
  // The owner's balance is the entry of balanceOf, the mapping in storage slot 1.
  const std::string owner_word = std::string(24, '0') + deployment().accounts.at(kOwnerAccount).address.substr(2);
  const auto slot = hex::encode_prefixed(core::merkle::keccak256(*hex::decode(owner_word + std::string(63, '0') + "1")));
  ASSERT_NE(chain::U256(chain().rpc("eth_getStorageAt", json::array({deployment().usdg, slot, "latest"})).get<std::string>()),
            chain::U256(0)) << "the storage layout moved";
  chain().rpc("anvil_setStorageAt", json::array({deployment().usdg, slot, "0x" + std::string(64, '0')}));
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  const auto receipt = chain().rpc("eth_getTransactionReceipt", json::array({*rows[0].tx_hash}));
  ASSERT_EQ(receipt.at("status"), "0x0") << receipt.dump();

  run(restarted->resume_placing(runtime::CancelToken(), 1));
  const auto row = run(repo::get_pending_upload(pool, rows[0].id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, "The order transaction was reverted, so no order was placed, but its network fee was paid. "
                        "Retry places the order again and pays a fee again.");
  EXPECT_FALSE(row->tx_hash);
  EXPECT_EQ(orders_placed(), placed_before);
}

TEST_F(OrdersOnDevChain, ARemovedUploadWhoseOrderWasMinedIsCancelledOnChainAndRefunded) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  const chain::U256 before = usdg_of(kOwnerAccount);
  auto restarted = restart_with_placement_pending();
  const auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  sync();

  run(restarted->remove_upload(rows[0].id));
  EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
  EXPECT_EQ(usdg_of(kOwnerAccount), before) << "the whole escrow came back";
  EXPECT_EQ(slot_status(orders_placed(), 0), 3);
}

TEST_F(OrdersOnDevChain, SendsLeftByAnEndedRunResumeAtOnceAndAnExpiredProviderIsTriedAgainLater) {
  auto& first = add_provider(2, "500000", ProviderHarness::Behaviour::Match);
  auto placing = service_over(port_of(client_of(kOwnerAccount)));
  run(placing->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  EXPECT_TRUE(run(placing->process_next_upload(runtime::CancelToken())));
  sync();
  const auto virtual_clock = std::make_shared<runtime::VirtualClock>(clock->now(), runtime::VirtualClock::Mode::Manual);
  auto service = OrderService::make_shared({dir / "staging", pool, mirror, keys, port_of(client_of(kOwnerAccount)),
                                            virtual_clock, make_shard_sender(owner_net), {}});
  const std::int64_t now = service->now();
  // A run killed while slot 0 was on its way left it 'sending', its deadline far ahead.
  run(repo::upsert_assignment(pool, {1, 0, first.address(), "sending", now, now + 100'000, 0}));
  run(service->resume_sends());
  run(service->send_shards());
  EXPECT_EQ(first.matched(), 1) << "sent again at once after the restart";

  // A provider that took slot 1 and never matched it is tried again after a pause, not shut out.
  auto& second = add_provider(3, "600000", ProviderHarness::Behaviour::Match);
  sync();
  run(repo::upsert_assignment(pool, {1, 1, second.address(), "sent", now - 200, now - 1, 0}));
  run(service->send_shards());
  EXPECT_EQ(second.matched(), 0);
  std::map<std::pair<std::int64_t, std::string>, repo::Assignment> rows;
  for (const auto& row : run(repo::list_assignments(pool, 1))) rows[{row.slot, row.provider}] = row;
  EXPECT_EQ((rows[{1, second.address()}].state), "retry");
  EXPECT_EQ((rows[{1, second.address()}].attempts), 1);
  virtual_clock->advance(std::chrono::seconds(61));
  run(service->send_shards());
  EXPECT_EQ(second.matched(), 1);
  EXPECT_EQ(orders_placed(), 1U);
}

TEST_F(OrdersOnDevChain, EveryProviderThatMatchedItsSlotEndsMatchedHoweverLateOrOddItsAnswer) {
  // Slot 0 goes to a provider on a slow but steady link: 128 KiB a second, so the shard is still on
  // its way when the order's send window (180 s) ends, and its tree and match take 20 s more. The
  // provider of slot 1 matches and then answers CONFLICT, as one still busy with an earlier send
  // of the order would; that of slot 2 matches and never answers. All three hold their slot on
  // chain, and each is sent its shard once.
  const auto bytes = testing::random_bytes(24 << 20, 59);
  std::ofstream(dir / "large.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto& slow = add_provider(2, "500000", ProviderHarness::Behaviour::Match);
  auto& refusing = add_provider(3, "600000", ProviderHarness::Behaviour::MatchThenRefuse);
  auto& holding = add_provider(4, "700000", ProviderHarness::Behaviour::MatchThenHold);
  constexpr int kHoldSecs = 20;
  slow.pace_reads(128 << 10, kHoldSecs);
  const auto virtual_clock = std::make_shared<runtime::VirtualClock>(clock->now(), runtime::VirtualClock::Mode::Manual);
  auto service = OrderService::make_shared({dir / "staging", pool, mirror, keys, port_of(client_of(kOwnerAccount)),
                                            virtual_clock, make_shard_sender(owner_net), {}});
  sync();
  run(service->start_upload({(dir / "large.bin").string(), 1, "1000000", 20}));
  auto upload = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
  while (!upload.is_finished()) {
    virtual_clock->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(run(upload.join()));
  sync();

  // The clock moves a second for each piece the slow provider takes, and runs freely while it has
  // no put at work; it waits while the other two work on their puts (their transactions take real
  // time), so that on the service's clock they are quick.
  auto others_done = [&] {
    return std::all_of(providers.begin() + 1, providers.end(),
                       [](const auto& p) { return p->matched() > 0 || (p->puts() > 0 && !p->busy()); });
  };
  auto drive = [&](runtime::JoinHandle<void> pass) {
    int let = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (!pass.is_finished() && std::chrono::steady_clock::now() < give_up) {
      const bool at_work = slow.busy() || slow.puts() == 0;
      if ((at_work && slow.taken() < let) || !others_done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      virtual_clock->advance(std::chrono::seconds(1));
      if (at_work) {
        slow.let_one();
        ++let;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ASSERT_TRUE(pass.is_finished()) << "the pass never ended";
    run(pass.join());
  };
  const std::int64_t started = service->now();
  drive(runtime::spawn_job(runtime_.executor(), service->send_shards()));
  EXPECT_GT(service->now() - started, 180 + kHoldSecs) << "the slow send outlasted the send window";
  EXPECT_EQ(slow.matched() + refusing.matched() + holding.matched(), 3);
  sync();
  drive(runtime::spawn_job(runtime_.executor(), service->send_shards()));

  std::map<std::string, std::string> states;
  for (const auto& row : run(repo::list_assignments(pool, 1))) {
    EXPECT_EQ(states.count(row.provider), 0U) << row.provider << " was given a second slot";
    states[row.provider] = row.state;
  }
  EXPECT_EQ(states[slow.address()], "matched");
  EXPECT_EQ(states[refusing.address()], "matched");
  EXPECT_EQ(states[holding.address()], "matched");
  for (const auto* provider : {&slow, &refusing, &holding}) EXPECT_EQ(provider->puts(), 1) << provider->address();
  for (std::uint32_t slot = 0; slot < 3; ++slot) EXPECT_EQ(slot_status(1, slot), 1) << slot;
  EXPECT_EQ(run(repo::get_local_file(pool, 1))->staging_dir, std::nullopt);
}

TEST_F(OrdersOnDevChain, APlacementTheEndpointLostIsSentAgainUnderItsNonceAndPaidOnce) {
  const auto placed_before = orders_placed();
  const chain::U256 usdg_before = usdg_of(kOwnerAccount);
  auto restarted = restart_with_placement_lost();
  auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  ASSERT_TRUE(rows[0].tx_nonce);
  EXPECT_EQ(rows[0].status, "interrupted");
  EXPECT_EQ(rows[0].error,
            std::string(kLostByEndpointText));

  run(restarted->retry_upload(rows[0].id));
  EXPECT_TRUE(run(restarted->process_next_upload(runtime::CancelToken())));
  EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
  EXPECT_EQ(orders_placed(), placed_before + 1);
  const auto order_id = orders_placed();
  const auto order = run(mirror->get_order(order_id));
  ASSERT_TRUE(order);
  EXPECT_EQ(usdg_before - usdg_of(kOwnerAccount), chain::U256(order->per_check) * order->checks * order->n)
      << "paid once";
  EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(order_id))));
  const auto owner = deployment().accounts.at(kOwnerAccount).address;
  const auto mined = chain().rpc("eth_getTransactionCount", json::array({owner, "latest"})).get<std::string>();
  EXPECT_EQ(std::stoull(mined, nullptr, 16), static_cast<std::uint64_t>(*rows[0].tx_nonce) + 1)
      << "the replacement took the lost one's nonce";
}

// The endpoint loses the order transaction while the worker waits for its receipt (a chain that
// restarted, a pool that dropped it): the worker stops waiting within a few of its receipt reads
// and the row says what is known, with its hash and shards kept for a retry under the same nonce.
TEST_F(OrdersOnDevChain, APlacementLostWhileItsReceiptIsAwaitedIsToldWithinAFewReads) {
  const auto port = port_of(client_of(kOwnerAccount));
  run(port->ensure_allowance(1'000'000'000));
  chain().rpc("evm_setAutomine", json::array({false}));
  const auto virtual_clock = std::make_shared<runtime::VirtualClock>(clock->now(), runtime::VirtualClock::Mode::Manual);
  auto service = OrderService::make_shared(
      {dir / "staging", pool, mirror, keys, port, virtual_clock, make_shard_sender(owner_net), {}});
  const auto upload_id = queue_notes(*service);
  auto pass = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
  ASSERT_TRUE(testing::eventually([&] {
    const auto row = run(repo::get_pending_upload(pool, upload_id));
    return row && row->tx_hash && row->tx_nonce && virtual_clock->sleepers() > 0;
  }, std::chrono::seconds(60))) << "the order transaction is out and its receipt awaited";
  const auto sent = *run(repo::get_pending_upload(pool, upload_id));
  chain().rpc("anvil_dropTransaction", json::array({*sent.tx_hash}));
  chain().rpc("evm_setAutomine", json::array({true}));

  const auto told_lost = [&] {
    const auto row = run(repo::get_pending_upload(pool, upload_id));
    return row && row->error == std::string(kLostByEndpointText);
  };
  // The worker's clock moves only by its own pauses between two receipt reads, half a second each.
  const auto dropped_at = virtual_clock->now_precise();
  while (!pass.is_finished() && !told_lost() && virtual_clock->now_precise() - dropped_at < std::chrono::minutes(3)) {
    ASSERT_TRUE(testing::eventually([&] { return pass.is_finished() || virtual_clock->sleepers() > 0; },
                                    std::chrono::seconds(60)));
    virtual_clock->jump_to_earliest();
  }
  EXPECT_LE(virtual_clock->now_precise() - dropped_at, std::chrono::seconds(4)) << "the receipts were waited out";
  ASSERT_TRUE(testing::eventually([&] {
    virtual_clock->jump_to_earliest();
    return pass.is_finished();
  }));
  EXPECT_TRUE(run(pass.join()));
  const auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, std::string(kLostByEndpointText));
  EXPECT_EQ(row->tx_hash, sent.tx_hash) << "kept: a copy of it may still be mined";
  EXPECT_TRUE(run(service->restore_prepared(*row))) << "with its shards";
}

// The chain cannot be reached when an upload's turn comes, before anything was sent: it fails with
// that reason, and once the chain answers again the worker's next round places it by itself.
TEST_F(OrdersOnDevChain, AnUploadThatFailedWhileTheChainWasDownIsPlacedOnceItIsBack) {
  const auto placed_before = orders_placed();
  const auto down = std::make_shared<std::atomic<bool>>(false);
  auto service = service_over(
      std::make_shared<StoppingChain>(port_of(client_of(kOwnerAccount)), runtime::CancelToken(), "", down));
  const auto upload_id = queue_notes(*service);
  down->store(true);
  EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
  auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_FALSE(row->tx_hash);

  // Still down: a round leaves it as it is.
  run(service->resume_placing(runtime::CancelToken(), 1));
  EXPECT_EQ(run(repo::get_pending_upload(pool, upload_id))->status, "failed");

  down->store(false);
  run(service->resume_placing(runtime::CancelToken(), 1));
  row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "waiting") << "taken up again by itself";
  EXPECT_FALSE(row->error) << "the reason no longer holds";
  EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id)));
  EXPECT_EQ(orders_placed(), placed_before + 1);
}

// The endpoint forgot the order transaction, but a copy of it may be mined from another pool until
// another transaction of the wallet takes its nonce: removing the upload keeps its shards till then.
TEST_F(OrdersOnDevChain, APlacementTheEndpointLostKeepsItsShardsUntilItsNonceIsTaken) {
  const auto owner = *chain::Address::parse(deployment().accounts.at(kOwnerAccount).address);
  for (const std::string then : {"mined from another pool", "its nonce taken by another transaction"}) {
    SCOPED_TRACE(then);
    const auto placed_before = orders_placed();
    const chain::U256 usdg_before = usdg_of(kOwnerAccount);
    auto restarted = restart_with_placement_pending();
    auto rows = run(repo::list_pending_uploads(pool));
    ASSERT_EQ(rows.size(), 1U);
    ASSERT_TRUE(rows[0].tx_hash && rows[0].tx_nonce);
    // What another pool still holds: the signed transaction as it was sent.
    const auto signed_tx = chain().rpc("eth_getRawTransactionByHash", json::array({*rows[0].tx_hash}));
    ASSERT_TRUE(signed_tx.is_string());
    chain().rpc("anvil_dropTransaction", json::array({*rows[0].tx_hash}));
    chain().rpc("evm_setAutomine", json::array({true}));
    run(restarted->resume_placing(runtime::CancelToken(), 1));
    rows = run(repo::list_pending_uploads(pool));
    ASSERT_EQ(rows.size(), 1U);
    ASSERT_TRUE(rows[0].error && rows[0].error->starts_with("The network lost the order transaction")) << *rows[0].error;
    const auto staging = dir / "staging" / ("pending-" + std::to_string(rows[0].id));

    const auto refused = test_support::error_of(restarted->remove_upload(rows[0].id));
    EXPECT_EQ(refused.code(), ErrorCode::Conflict) << refused.display();
    EXPECT_EQ(refused.text(), kLostKeptText);
    ASSERT_EQ(run(repo::list_pending_uploads(pool)).size(), 1U) << "the upload stays";
    ASSERT_TRUE(std::filesystem::exists(staging)) << "with its shards";

    if (then == "mined from another pool") {
      chain().rpc("eth_sendRawTransaction", json::array({signed_tx}));
      chain().mine();
      sync();
      run(restarted->resume_placing(runtime::CancelToken(), 1));
      EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty()) << "the order mined late is recorded";
      EXPECT_EQ(orders_placed(), placed_before + 1);
      const auto file = run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed())));
      ASSERT_TRUE(file && file->staging_dir);
      EXPECT_TRUE(std::filesystem::is_directory(*file->staging_dir)) << "its shards are there to be sent";
    } else {
      chain::SendPlan same_nonce;
      same_nonce.nonce = static_cast<std::uint64_t>(*rows[0].tx_nonce);
      run(owner_key().send_and_wait_planned(owner, {}, chain::U256(0), same_nonce));
      sync();
      run(restarted->remove_upload(rows[0].id));
      EXPECT_TRUE(run(repo::list_pending_uploads(pool)).empty());
      EXPECT_FALSE(std::filesystem::exists(staging));
      EXPECT_EQ(orders_placed(), placed_before);
      EXPECT_EQ(usdg_of(kOwnerAccount), usdg_before);
    }
  }
}

// A MetaMask placement whose transaction the endpoint dropped, after which the user, in MetaMask,
// cancelled it (a transfer to itself under its nonce) or sped it up (the same order under its
// nonce with another hash, which the node never learns).
TEST_F(OrdersOnDevChain, RemovingAnUploadReadsTheChainBeforeItHoldsUpTheOtherQueueCommands) {
  auto restarted = restart_with_placement_pending();
  const auto rows = run(repo::list_pending_uploads(pool));
  ASSERT_EQ(rows.size(), 1U);
  const auto other = run(repo::insert_pending_upload(
      pool, repo::NewPendingUpload{(dir / "notes.txt").string(), "notes.txt", false, 5000, 1, "1000000", 20, "failed"},
      0));
  // The same queue over an endpoint that answers the placement's receipt look-up late.
  test_support::HoldingRpcProxy proxy(chain());
  auto settings = test_support::chain_settings(deployment());
  settings.rpc_url = proxy.url();
  const auto slow = chain::connect_provider(settings).with_sender(std::make_shared<test_support::KeySender>(
      proxy.url(), deployment().accounts.at(kOwnerAccount).private_key, kOwnerPolls));
  auto service = service_over(port_of(slow));
  constexpr auto kHeld = std::chrono::seconds(4);
  proxy.hold("eth_getTransactionReceipt", 1, kHeld);
  auto removing = runtime::spawn_job(runtime_.executor(), service->remove_upload(rows[0].id));
  for (int i = 0; i < 300 && proxy.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(proxy.held(), 1) << "the removal did not look its transaction up";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(service->retry_upload(other)).status, "waiting");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_LT(waited, kHeld / 4) << "the retry waited for the removal's chain read";
  const auto refused = test_support::error_of(removing.join());
  EXPECT_EQ(refused.code(), ErrorCode::Conflict) << "still pending: kept";
  EXPECT_TRUE(run(repo::get_pending_upload(pool, rows[0].id)));
  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
}

}  // namespace
}  // namespace vortan::features::orders
