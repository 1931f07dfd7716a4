// The owner's placements through the browser wallet on the dev chain: the answer to a cancel while
// the wallet holds the order, an order confirmed in the wallet just before the upload was cancelled
// or after its request ended (the upload cancelled, removed, left by a restart or retried), one
// whose nonce the user gave to another transaction there (cancelled or sped up), a retry that does
// not ask again while the wallet's late transaction is pending, one that asks again and says to
// reject the earlier request first, a request let go once the wallet can no longer send it, and
// one watched under the account it was made from after the wallet switched to another.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "api/commands/uploads.hpp"
#include "features/orders/orders_devchain.hpp"
#include "support/view_keys.hpp"

namespace vortan::features::orders {
namespace {

// The page of the browser wallet as a test drives it: it takes what the wallet is asked to send
// and leaves the answer to the test (a user who confirms late, or never).
class AskedWallet {
 public:
  explicit AskedWallet(test_support::BridgeFixture& bridge) : bridge_(bridge) {
    bridge.browser().set_action([this](const std::string& url) {
      auto request = std::get<metamask_bridge::TxRequest>(*bridge_.bridge().page_session(test_support::token_of(url)));
      std::lock_guard held(mutex_);
      asked_.push_back(std::move(request));
    });
  }

  std::size_t asked() const {
    std::lock_guard held(mutex_);
    return asked_.size();
  }
  metamask_bridge::TxRequest last() const {
    std::lock_guard held(mutex_);
    return asked_.back();
  }

 private:
  test_support::BridgeFixture& bridge_;
  mutable std::mutex mutex_;  // guards asked_
  std::vector<metamask_bridge::TxRequest> asked_;
};

// Lets the bridge's wait on its manual clock run to the end of the session.
void end_session(const runtime::VirtualClock& bridge_clock) {
  ASSERT_TRUE(testing::eventually([&] { return bridge_clock.sleepers() > 0; }));
  bridge_clock.advance(std::chrono::seconds(300));
}

// A cancel takes the page away, but the prompt open in MetaMask can still be confirmed and paid:
// the command answers the kept upload's entry, still MetaMask's, whose text says so, never a
// cancel done; once the request ends unanswered the row says that, and that MetaMask may still
// send the order.
TEST_F(OrdersOnDevChain, ACancelWhileTheBrowserWalletHoldsTheOrderAnswersTheKeptUpload) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  const auto bridge_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  test_support::BridgeFixture bridge(bridge_clock);
  AskedWallet wallet(bridge);
  auto service = service_over(port_of(in_browser_client(bridge)));
  const auto in_wallet = queue_notes(*service);
  const auto queued = queue_notes(*service);
  auto worker = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
  ASSERT_TRUE(testing::eventually([&] { return wallet.asked() == 1; }));
  const auto cancel = [&](std::int64_t id) {
    return run(api::commands::cancel_upload(*service, json{{"upload_id", std::to_string(id)}}));
  };

  EXPECT_EQ(cancel(queued), nullptr) << "an upload waiting its turn is gone, nothing charged";
  EXPECT_FALSE(run(repo::get_pending_upload(pool, queued)));

  const auto kept = cancel(in_wallet);
  test_support::expect_command_keys(kept, "cancel_upload");
  ASSERT_TRUE(kept.is_object()) << kept.dump();
  EXPECT_EQ(kept.at("upload_id"), std::to_string(in_wallet));
  EXPECT_EQ(kept.at("status"), "confirm_metamask");
  const auto row = run(repo::get_pending_upload(pool, in_wallet));
  ASSERT_TRUE(row) << "MetaMask may still send the order";
  EXPECT_EQ(kept.at("error"), row->error.value_or(""));
  EXPECT_EQ(row->status, "confirm_metamask") << "still MetaMask's";
  EXPECT_EQ(row->error, kCancelAskedInWalletText);

  end_session(*bridge_clock);
  EXPECT_TRUE(run(worker.join()));
  const auto after = run(repo::get_pending_upload(pool, in_wallet));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "failed");
  EXPECT_EQ(after->error, std::string(kCancelUnansweredText) + " " + std::string(kWalletMaySendText));
  EXPECT_TRUE(run(service->restore_prepared(*after))) << "with its shards";
}

// Cancelled while MetaMask holds the request, which the user then rejects there: nothing of it is
// left, and the upload is cancelled as any other.
TEST_F(OrdersOnDevChain, ACancelledRequestRejectedInTheBrowserWalletCancelsTheUpload) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  test_support::BridgeFixture bridge(
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual));
  std::promise<std::string> opened;
  bridge.browser().set_action([&opened](const std::string& url) { opened.set_value(url); });
  auto service = service_over(port_of(in_browser_client(bridge)));
  const auto upload_id = queue_notes(*service);
  auto worker = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
  const std::string url = opened.get_future().get();
  const auto kept = run(service->cancel_upload(upload_id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "confirm_metamask");
  const auto posted = bridge.post_result(test_support::token_of(url),
                                         R"({"kind":"error","message":"User rejected the request."})",
                                         bridge.page_headers());
  EXPECT_EQ(posted.status, 204U) << "the wallet's answer is still taken";
  EXPECT_TRUE(run(worker.join()));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id))) << "cancelled";
  EXPECT_FALSE(std::filesystem::exists(service->staging_dir(upload_id)));
}

TEST_F(OrdersOnDevChain, AnOrderConfirmedInTheBrowserWalletJustBeforeACancelIsKeptAndRecorded) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  test_support::BridgeFixture bridge;
  std::promise<std::string> opened;
  bridge.browser().set_action([&opened](const std::string& url) { opened.set_value(url); });
  const auto in_browser = in_browser_client(bridge);
  auto service = service_over(port_of(in_browser));
  const auto placed_before = orders_placed();
  const auto view = run(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  const auto upload_id = std::stoll(view.upload_id);
  auto worker = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));

  // The page asks the wallet to send the order; the user confirms it there and the wallet sends it.
  const std::string url = opened.get_future().get();
  const auto request = bridge.bridge().page_session(test_support::token_of(url));
  ASSERT_TRUE(request);
  const auto& tx = std::get<metamask_bridge::TxRequest>(*request);
  const test_support::KeySender wallet_key = owner_key();
  const chain::Hash sent =
      run(wallet_key.send(*chain::Address::parse(tx.to), *hex::decode(tx.data), chain::U256(0)));

  // Before the page hands the hash back, the user cancels the upload in the window.
  run(service->cancel_upload(upload_id));
  // The run waiting on the wallet takes the request back as it sees the cancel, a moment later.
  const auto withdrawn = [&] { return bridge.get_page(test_support::token_of(url), bridge.host()).status == 410U; };
  EXPECT_TRUE(testing::eventually(withdrawn)) << "the request is no longer offered";
  const auto posted = bridge.post_result(test_support::token_of(url),
                                         R"({"kind":"tx_hash","hash":")" + chain::hash_text(sent) + R"("})",
                                         bridge.page_headers());
  EXPECT_EQ(posted.status, 204U) << "the hash the wallet got is still taken";
  EXPECT_TRUE(runtime::block_on(worker.join()));

  const auto kept = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(kept) << "the row of an order that may be mined is kept";
  EXPECT_EQ(kept->tx_hash, chain::hash_text(sent));
  EXPECT_EQ(kept->status, "failed");
  EXPECT_TRUE(run(service->restore_prepared(*kept))) << "with its shards";

  // The order was mined: the next round records it and its shards are sent as if nothing happened.
  run(service->resume_placing(runtime::CancelToken(), 1));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id)));
  EXPECT_EQ(orders_placed(), placed_before + 1);
  EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed()))));
}

TEST_F(OrdersOnDevChain, ABrowserWalletPlacementWhoseNonceAnotherTookIsToldDeadOrFoundPlaced) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  const auto account = *chain::Address::parse(deployment().accounts.at(kOwnerAccount).address);
  const test_support::KeySender wallet_key = owner_key();
  for (const std::string user_did : {"cancelled", "sped up"}) {
    SCOPED_TRACE(user_did);
    test_support::BridgeFixture bridge;
    std::optional<metamask_bridge::TxRequest> asked;
    // The page: the wallet sends what it is asked to and the page posts the hash back.
    bridge.browser().set_action([&](const std::string& url) {
      const auto request = bridge.bridge().page_session(test_support::token_of(url));
      asked = std::get<metamask_bridge::TxRequest>(*request);
      const auto hash = runtime::block_on(
          wallet_key.send(*chain::Address::parse(asked->to), *hex::decode(asked->data), chain::U256(0)));
      bridge.post_result(test_support::token_of(url),
                         R"({"kind":"tx_hash","hash":")" + chain::hash_text(hash) + R"("})", bridge.page_headers());
    });
    const auto in_browser = in_browser_client(bridge);
    const auto placed_before = orders_placed();
    chain().rpc("evm_setAutomine", json::array({false}));
    runtime::CancelToken stop;
    auto stopping = service_over(std::make_shared<StoppingChain>(port_of(in_browser), stop, "receipt"));
    const auto view = run(stopping->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
    const auto upload_id = std::stoll(view.upload_id);
    EXPECT_TRUE(run(stopping->process_next_upload(stop)));
    auto row = run(repo::get_pending_upload(pool, upload_id));
    ASSERT_TRUE(row && row->tx_hash);
    ASSERT_TRUE(row->tx_nonce) << "the wallet's nonce is read while the endpoint knows the transaction";

    chain().rpc("anvil_dropTransaction", json::array({*row->tx_hash}));
    // An empty block of a higher base fee: the wallet's second transaction pays more, as a speed-up
    // does, and so differs from the first whatever fee the chain had come down to.
    const auto latest = chain().rpc("eth_getBlockByNumber", json::array({"latest", false}));
    const auto base_fee = std::stoull(latest.at("baseFeePerGas").get<std::string>(), nullptr, 16);
    std::ostringstream raised;
    raised << "0x" << std::hex << base_fee * 2 + 1;
    chain().rpc("anvil_setNextBlockBaseFeePerGas", json::array({raised.str()}));
    chain().mine();
    chain::SendPlan same_nonce;
    same_nonce.nonce = static_cast<std::uint64_t>(*row->tx_nonce);
    const chain::Hash second =
        user_did == "cancelled"
            ? run(wallet_key.send_planned(account, {}, chain::U256(0), same_nonce))
            : run(wallet_key.send_planned(*chain::Address::parse(asked->to), *hex::decode(asked->data),
                                          chain::U256(0), same_nonce));
    ASSERT_NE(chain::hash_text(second), *row->tx_hash);
    chain().rpc("evm_setAutomine", json::array({true}));
    chain().mine();
    sync();

    auto service = service_over(port_of(in_browser));
    run(service->resume_placing(runtime::CancelToken(), 1));
    row = run(repo::get_pending_upload(pool, upload_id));
    if (user_did == "cancelled") {
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->error, "The order transaction was not mined, so nothing was paid. Retry places the order again.");
      EXPECT_FALSE(row->tx_hash);
      EXPECT_EQ(orders_placed(), placed_before);
      run(repo::delete_pending_upload(pool, upload_id));
    } else {
      EXPECT_FALSE(row) << "the order placed under the other hash is recorded, never placed again";
      EXPECT_EQ(orders_placed(), placed_before + 1);
      EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed()))));
    }
  }
}

TEST_F(OrdersOnDevChain, AnOrderConfirmedInTheBrowserWalletAfterItsRequestEndedIsRecordedOnRetryNotPlacedAgain) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  // The bridge's wait runs on a clock that jumps to its deadline: the request times out at once.
  test_support::BridgeFixture bridge(std::make_shared<runtime::VirtualClock>());
  std::optional<metamask_bridge::TxRequest> asked;
  bridge.browser().set_action([&](const std::string& url) {
    asked = std::get<metamask_bridge::TxRequest>(*bridge.bridge().page_session(test_support::token_of(url)));
  });
  const auto in_browser = in_browser_client(bridge);
  auto service = service_over(port_of(in_browser));
  const auto placed_before = orders_placed();
  const auto view = run(service->start_upload({(dir / "notes.txt").string(), 1, "1000000", 20}));
  const auto upload_id = std::stoll(view.upload_id);
  EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
  const auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row && asked);
  EXPECT_EQ(row->status, "failed");
  EXPECT_FALSE(row->tx_hash);

  // The user confirms in MetaMask only now: the order is sent and mined, the page's post refused.
  const test_support::KeySender wallet_key = owner_key();
  run(wallet_key.send_and_wait(*chain::Address::parse(asked->to), *hex::decode(asked->data), chain::U256(0)));
  sync();
  run(service->retry_upload(upload_id));
  EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id))) << "recorded from the mirror";
  EXPECT_EQ(orders_placed(), placed_before + 1) << "never placed a second time";
  EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed()))));
}

// The user confirms the order in MetaMask only after the request ended without its hash: after the
// upload was cancelled while MetaMask had it, or after it timed out and the user removed it.
TEST_F(OrdersOnDevChain, AnOrderConfirmedInTheBrowserWalletAfterItsUploadWasCancelledOrRemovedGoesOnWithItsShards) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  for (const std::string ending : {"cancelled", "timed out, then removed"}) {
    SCOPED_TRACE(ending);
    const auto bridge_clock =
        std::make_shared<runtime::VirtualClock>(1'700'000'000, ending == "cancelled" ? runtime::VirtualClock::Mode::Manual
                                                                                    : runtime::VirtualClock::Mode::AutoAdvance);
    test_support::BridgeFixture bridge(bridge_clock);
    AskedWallet wallet(bridge);
    auto service = service_over(port_of(in_browser_client(bridge)));
    const auto placed_before = orders_placed();
    const auto upload_id = queue_notes(*service);
    if (ending == "cancelled") {
      auto worker = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
      ASSERT_TRUE(testing::eventually([&] { return wallet.asked() == 1; }));
      run(service->cancel_upload(upload_id));
      end_session(*bridge_clock);
      EXPECT_TRUE(run(worker.join()));
    } else {
      EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
      ASSERT_EQ(wallet.asked(), 1U);
      const auto refused = test_support::error_of(service->remove_upload(upload_id));
      EXPECT_EQ(refused.code(), ErrorCode::Conflict) << refused.display();
    }
    const auto kept = run(repo::get_pending_upload(pool, upload_id));
    ASSERT_TRUE(kept) << "MetaMask may still send the order";
    EXPECT_EQ(kept->status, "failed");
    EXPECT_FALSE(kept->tx_hash);
    EXPECT_TRUE(run(service->restore_prepared(*kept))) << "with its shards";

    // Confirmed in MetaMask now: mined, and the page's hash never reaches the node.
    confirm_late_and_expect_recorded(*service, wallet.last(), upload_id, placed_before);
  }
}

// The node stops while MetaMask holds the order; the user confirms it there while the node is down.
TEST_F(OrdersOnDevChain, AnUploadWaitingForTheBrowserWalletAtARestartKeepsItsShardsAndIsPaidOnce) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  const auto bridge_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  test_support::BridgeFixture bridge(bridge_clock);
  AskedWallet wallet(bridge);
  const auto port = port_of(in_browser_client(bridge));
  auto stopping = service_over(port);
  const auto placed_before = orders_placed();
  const chain::U256 usdg_before = usdg_of(kOwnerAccount);
  const auto upload_id = queue_notes(*stopping);
  runtime::CancelToken stop;
  auto worker = runtime::spawn_job(runtime_.executor(), stopping->process_next_upload(stop));
  ASSERT_TRUE(testing::eventually([&] { return wallet.asked() == 1; }));
  stop.cancel();
  EXPECT_TRUE(run(worker.join()));
  EXPECT_EQ(run(repo::get_pending_upload(pool, upload_id))->status, "confirm_metamask");

  const auto asked = wallet.last();
  run(owner_key().send_and_wait(*chain::Address::parse(asked.to), *hex::decode(asked.data), chain::U256(0)));
  auto restarted = service_over(port);
  run(restarted->interrupt_unfinished());
  const auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "interrupted");
  EXPECT_TRUE(run(restarted->restore_prepared(*row))) << "its preparation is kept: MetaMask may send it";

  sync();
  run(restarted->resume_placing(runtime::CancelToken(), 1));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id))) << "recorded from the mirror";
  EXPECT_EQ(orders_placed(), placed_before + 1);
  const auto order = run(mirror->get_order(orders_placed()));
  ASSERT_TRUE(order);
  EXPECT_EQ(usdg_before - usdg_of(kOwnerAccount), chain::U256(order->per_check) * order->checks * order->n)
      << "paid once";
  EXPECT_TRUE(run(repo::get_local_file(pool, static_cast<std::int64_t>(orders_placed()))));
}

// A request that ended without a hash is watched only until the wallet can no longer send it: it
// has used the nonce the order would have taken, or the user turned a retry down in MetaMask, which
// shows every request it still holds. Then the upload may go.
TEST_F(OrdersOnDevChain, ABrowserWalletRequestIsLetGoOnceTheWalletCanNoLongerSendIt) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  for (const std::string ending : {"the wallet used its nonce", "a retry turned down"}) {
    SCOPED_TRACE(ending);
    test_support::BridgeFixture bridge(std::make_shared<runtime::VirtualClock>());
    AskedWallet wallet(bridge);
    const auto placed_before = orders_placed();
    const auto [service, upload_id] = upload_in_browser(bridge);
    ASSERT_EQ(wallet.asked(), 1U);
    EXPECT_EQ(test_support::error_of(service->remove_upload(upload_id)).code(), ErrorCode::Conflict);
    run(service->resume_placing(runtime::CancelToken(), 1));
    EXPECT_TRUE(run(repo::get_pending_upload(pool, upload_id))) << "still watched while the nonce is free";

    if (ending == "the wallet used its nonce") {
      const auto account = *chain::Address::parse(deployment().accounts.at(kOwnerAccount).address);
      run(owner_key().send_and_wait(account, {}, chain::U256(0)));
      sync();
      run(service->resume_placing(runtime::CancelToken(), 1));
      const auto row = run(repo::get_pending_upload(pool, upload_id));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->status, "failed");
      EXPECT_EQ(row->error,
                "The order transaction was not mined, so nothing was paid. Retry places the order again.");
      EXPECT_FALSE(row->wallet_nonce);
    } else {
      bridge.browser().set_action([&](const std::string& url) {
        bridge.post_result(test_support::token_of(url), R"({"kind":"error","message":"Cancelled by user"})",
                           bridge.page_headers());
      });
      run(service->retry_upload(upload_id));
      EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
      const auto row = run(repo::get_pending_upload(pool, upload_id));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->error, "Rejected in MetaMask.");
      EXPECT_FALSE(row->wallet_nonce);
    }
    run(service->remove_upload(upload_id));
    EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id)));
    EXPECT_FALSE(std::filesystem::exists(service->staging_dir(upload_id)));
    EXPECT_EQ(orders_placed(), placed_before);
  }
}

// The user confirms the timed-out request in MetaMask and, before it is mined, retries the upload:
// the wallet's transaction may be that order, so MetaMask is not asked a second time.
TEST_F(OrdersOnDevChain, ARetryWhileTheWalletsLateTransactionIsPendingDoesNotAskTheWalletAgain) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  test_support::BridgeFixture bridge(std::make_shared<runtime::VirtualClock>());
  AskedWallet wallet(bridge);
  const auto placed_before = orders_placed();
  const auto [service, upload_id] = upload_in_browser(bridge);
  ASSERT_EQ(wallet.asked(), 1U);

  chain().rpc("evm_setAutomine", json::array({false}));
  const auto asked = wallet.last();
  run(owner_key().send(*chain::Address::parse(asked.to), *hex::decode(asked.data), chain::U256(0)));
  run(service->retry_upload(upload_id));
  EXPECT_TRUE(run(service->process_next_upload(runtime::CancelToken())));
  EXPECT_EQ(wallet.asked(), 1U) << "asked again while the order may be on its way";
  const auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_TRUE(run(service->restore_prepared(*row)));

  chain().rpc("evm_setAutomine", json::array({true}));
  chain().mine();
  sync();
  run(service->resume_placing(runtime::CancelToken(), 1));
  EXPECT_FALSE(run(repo::get_pending_upload(pool, upload_id))) << "recorded from the mirror";
  EXPECT_EQ(orders_placed(), placed_before + 1);
}

// The request timed out in MetaMask, whose prompt may still be open there: a retry asks again, and
// confirming both would place two orders, the first with no shards sent. While the second prompt is
// out, the upload's row says plainly to reject the earlier one first.
TEST_F(OrdersOnDevChain, ARetryThatAsksTheBrowserWalletAgainSaysToRejectTheEarlierRequestFirst) {
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  const auto bridge_clock = std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  test_support::BridgeFixture bridge(bridge_clock);
  AskedWallet wallet(bridge);
  auto service = service_over(port_of(in_browser_client(bridge)));
  const auto upload_id = queue_notes(*service);
  const auto ask = [&](std::size_t times) {
    auto worker = runtime::spawn_job(runtime_.executor(), service->process_next_upload(runtime::CancelToken()));
    EXPECT_TRUE(testing::eventually([&] { return wallet.asked() == times; }));
    const auto row = run(repo::get_pending_upload(pool, upload_id));
    end_session(*bridge_clock);
    EXPECT_TRUE(run(worker.join()));
    return row;
  };

  const auto first = ask(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "confirm_metamask");
  EXPECT_EQ(first->error, std::nullopt) << "nothing asked before: nothing to reject";
  run(service->retry_upload(upload_id));
  const auto again = ask(2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "confirm_metamask");
  EXPECT_EQ(again->error, kRejectEarlierText);
  const auto kept = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "failed");
  EXPECT_TRUE(run(service->restore_prepared(*kept))) << "MetaMask may still send either";
}

// MetaMask was asked from the owner's account, then switched to another one that has sent more
// transactions: the request is watched under the account it was made from, so the upload keeps its
// shards while that account may still send the order, and the order is found once it does.
TEST_F(OrdersOnDevChain, ABrowserWalletRequestIsWatchedUnderTheAccountItWasMadeFrom) {
  constexpr std::size_t kSwitchedTo = 5;
  run(port_of(client_of(kOwnerAccount))->ensure_allowance(1'000'000'000));
  test_support::BridgeFixture bridge(std::make_shared<runtime::VirtualClock>());
  AskedWallet wallet(bridge);
  const auto placed_before = orders_placed();
  const auto [asked_from, upload_id] = upload_in_browser(bridge);
  ASSERT_EQ(wallet.asked(), 1U);

  const auto address_of = [&](std::size_t account) {
    return *chain::Address::parse(deployment().accounts.at(account).address);
  };
  const auto sent_by = [&](std::size_t account) {
    const auto count = chain().rpc("eth_getTransactionCount", json::array({address_of(account).text(), "latest"}));
    return std::stoull(count.get<std::string>(), nullptr, 16);
  };
  const test_support::KeySender switched_key(deployment().rpc_url, deployment().accounts.at(kSwitchedTo).private_key,
                                             kOwnerPolls);
  while (sent_by(kSwitchedTo) <= sent_by(kOwnerAccount)) {
    run(switched_key.send_and_wait(address_of(kSwitchedTo), {}, chain::U256(0)));
  }
  sync();
  auto switched = service_over(port_of(in_browser_client(bridge, kSwitchedTo)));
  run(switched->resume_placing(runtime::CancelToken(), 1));
  const auto row = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(row);
  EXPECT_NE(row->error, "The order transaction was not mined, so nothing was paid. Retry places the order again.");
  EXPECT_EQ(test_support::error_of(switched->remove_upload(upload_id)).code(), ErrorCode::Conflict)
      << "the account it was asked of may still send it";
  ASSERT_TRUE(run(repo::get_pending_upload(pool, upload_id)));
  EXPECT_TRUE(run(switched->restore_prepared(*row))) << "with its shards";

  // A retry from the other account would take the first request's place in the row: the wallet is
  // not asked, and the first request stays watched under its account.
  run(switched->retry_upload(upload_id));
  EXPECT_TRUE(run(switched->process_next_upload(runtime::CancelToken())));
  EXPECT_EQ(wallet.asked(), 1U) << "not asked from the other account";
  const auto retried = run(repo::get_pending_upload(pool, upload_id));
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, "failed");
  EXPECT_EQ(retried->wallet_account, row->wallet_account);
  EXPECT_EQ(retried->wallet_nonce, row->wallet_nonce);
  ASSERT_TRUE(retried->error);
  EXPECT_EQ(retried->error->rfind("MetaMask was asked for this order from the account " + *row->wallet_account, 0), 0U)
      << *retried->error;
  run(switched->resume_placing(runtime::CancelToken(), 1));
  EXPECT_NE(run(repo::get_pending_upload(pool, upload_id))->error,
            "The order transaction was not mined, so nothing was paid. Retry places the order again.");

  // Confirmed in MetaMask now, from the account it was asked of.
  confirm_late_and_expect_recorded(*switched, wallet.last(), upload_id, placed_before);
}

}  // namespace
}  // namespace vortan::features::orders
