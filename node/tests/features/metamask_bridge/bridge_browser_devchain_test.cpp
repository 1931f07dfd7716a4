// The bridge page in headless Chromium with a fake wallet injected that signs and sends with
// ethers against the dev chain: the whole exchange from the MetaMask sender through the control
// port's routes to the page and back, and what the page shows when it cannot go on or the node
// turns its answer down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "base/hex.hpp"
#include "chain/signing_key.hpp"
#include "features/metamask_bridge/sender.hpp"
#include "support/bridge_fixture.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/program.hpp"

namespace vortan::features::metamask_bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page driver (ui/tests/bridge/fake-wallet-page.mjs) started for each page address the
// bridge opens, with the scenario of the test; its one line of output is read at the end.
class WalletPages {
 public:
  WalletPages(std::string rpc_url, std::string private_key)
      : rpc_url_(std::move(rpc_url)), private_key_(std::move(private_key)) {}

  // Starts a Node process for the page and returns without waiting for it. The mutex allows the
  // bridge's browser action to call this from a thread other than the test's.
  void open(const std::string& url, const std::string& scenario) {
    std::lock_guard held(mutex_);
    drivers_.push_back(std::make_unique<testing::Child>(std::vector<std::string>{
        "node", test_support::source_dir() + "/ui/tests/bridge/fake-wallet-page.mjs", url, scenario, rpc_url_,
        private_key_}));
  }

  // What the last page showed and asked; null when its driver printed nothing in time.
  json last_outcome() {
    // The lock is held for the whole read, up to 60 seconds, so an open() in that time waits. Call
    // this once per page, since the line is consumed. A null outcome makes the at() calls in the
    // tests throw, which fails the test.
    std::lock_guard held(mutex_);
    if (drivers_.empty()) return nullptr;
    const auto line = drivers_.back()->read_line(std::chrono::steady_clock::now() + 60s);
    return line.empty() ? json(nullptr) : json::parse(line);
  }

 private:
  std::string rpc_url_;
  std::string private_key_;
  std::mutex mutex_;  // guards drivers_
  // Each page's process is kept until the fixture goes; the last one is the page that
  // last_outcome() reads.
  std::vector<std::unique_ptr<testing::Child>> drivers_;
};

// Account 1 of the deployment plays the user throughout: its key goes to the page's wallet and its
// address to the sender, so a recovered signer or a receipt's from field can be compared with
// account_.
class BridgeInBrowser : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the next lines read deployment().
    DevChainTest::SetUp();
    account_ = *chain::Address::parse(deployment().accounts[1].address);
    pages_ = std::make_unique<WalletPages>(deployment().rpc_url, deployment().accounts[1].private_key);
  }

  // The bridge opens each page in the fake-wallet browser with this scenario.
  void scenario(const std::string& name) {
    fixture_.browser().set_action([this, name](const std::string& url) { pages_->open(url, name); });
  }

  // Each sender shares the fixture's bridge, so the pages it asks for reach the browser action set
  // by scenario().
  MetaMaskSender sender() {
    return MetaMaskSender(fixture_.shared_bridge(), chain::RpcClient::open(deployment().rpc_url),
                          deployment().chain_id, account_, std::make_shared<runtime::SystemClock>());
  }

  // Keeps the order in which the wallet was called, so a test can compare the whole sequence.
  std::vector<std::string> wallet_methods(const json& outcome) {
    std::vector<std::string> methods;
    for (const auto& call : outcome.at("calls")) methods.push_back(call.at("method"));
    return methods;
  }

  test_support::BridgeFixture fixture_;
  chain::Address account_;
  std::unique_ptr<WalletPages> pages_;
};

TEST_F(BridgeInBrowser, ConnectReturnsTheWalletsAccount) {
  scenario("lower-case");
  const auto [url, result] = runtime::block_on(fixture_.bridge().request_in_browser(ConnectRequest{deployment().chain_id}));
  EXPECT_EQ(service::connected_address(result), account_);
  const auto outcome = pages_->last_outcome();
  EXPECT_EQ(outcome.at("status"), "Done. You can close this tab and return to Vortan.");
  EXPECT_EQ(outcome.at("statusClass"), "ok");
  EXPECT_EQ(outcome.at("button"), "Done");
  EXPECT_EQ(outcome.at("title"), "Vortan · Connect MetaMask");
  EXPECT_EQ(wallet_methods(outcome), (std::vector<std::string>{"eth_requestAccounts", "wallet_switchEthereumChain"}));
  // 0x64aba is 412346, so this expects the deployment to run under that chain id.
  EXPECT_EQ(outcome.at("calls")[1].at("params"), json::parse(R"([{"chainId":"0x64aba"}])"));
  EXPECT_EQ(outcome.at("posts"), json::array({204}));
}

TEST_F(BridgeInBrowser, AConnectionTheNodeTurnsDownShowsWhyOnThePage) {
  scenario("lower-case");
  // The second argument asks for a refusal channel: the page's post is then left unanswered until
  // the waiter has sent a text or dropped the channel.
  auto opened = fixture_.bridge().open_session(ConnectRequest{deployment().chain_id}, true);
  runtime::block_on(fixture_.bridge().open_in_browser(opened.url));
  ASSERT_TRUE(runtime::block_on(opened.reply.recv()).has_value());
  // The text must be sent before the channel is dropped, because dropping it unsent tells the page
  // that its answer was accepted.
  opened.refusal->send("MetaMask was not connected.");
  opened.refusal.reset();
  const auto outcome = pages_->last_outcome();
  EXPECT_EQ(outcome.at("status"), "MetaMask was not connected.");
  EXPECT_EQ(outcome.at("statusClass"), "err");
  EXPECT_EQ(outcome.at("posts"), json::array({409}));
}

TEST_F(BridgeInBrowser, AMessageIsSignedAsWrittenAndTheDocumentStaysWhole) {
  scenario("lower-case");
  // The text would damage a page that pasted it in raw: it closes a script element and opens
  // another, contains something shaped like a template placeholder, and has an ampersand and the
  // line separator U+2028.
  const std::string message = "vortan-read:0xab:1700000000 </script><script>alert(1)</script> {{TOKEN}} & \u2028 done";
  const auto sig = runtime::block_on(sender().sign_message(message));
  const auto signature = chain::signature_from_bytes(*hex::decode(sig));
  ASSERT_TRUE(signature);
  // The signer is recovered from the hash of the original text, so a message altered anywhere on
  // its way to the wallet would yield another address.
  EXPECT_EQ(chain::recover_address(chain::personal_message_hash(message), *signature), account_);
  const auto outcome = pages_->last_outcome();
  // A script element smuggled in by the message would raise this count.
  EXPECT_EQ(outcome.at("scripts"), 2);
  EXPECT_EQ(outcome.at("heading"), "Allow reading your files");
  EXPECT_EQ(outcome.at("statusClass"), "ok");
  const auto& personal = outcome.at("calls").back();
  EXPECT_EQ(personal.at("method"), "personal_sign");
  // The wallet gets the message as the hex of its bytes, followed by the account that is to sign.
  EXPECT_EQ(personal.at("params")[0], hex::encode_prefixed(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
  EXPECT_EQ(personal.at("params")[1], account_.text());
}

TEST_F(BridgeInBrowser, ATransactionIsMinedAndItsReceiptReturned) {
  scenario("accept");
  const auto to = *chain::Address::parse(deployment().accounts[2].address);
  // Only the difference between the two balances is compared, so what the account already holds
  // does not matter. As the receiver it pays no fee, and the difference is exactly the amount
  // sent.
  const auto before = chain().rpc("eth_getBalance", json::array({to.text(), "latest"})).get<std::string>();
  const auto receipt = runtime::block_on(sender().send_and_wait(to, {}, chain::U256(12345)));
  EXPECT_TRUE(receipt.succeeded());
  EXPECT_EQ(receipt.from, account_);
  EXPECT_EQ(receipt.to, to);
  const auto after = chain().rpc("eth_getBalance", json::array({to.text(), "latest"})).get<std::string>();
  EXPECT_EQ(chain::U256(after) - chain::U256(before), 12345);
  const auto outcome = pages_->last_outcome();
  const auto& sent = outcome.at("calls").back();
  EXPECT_EQ(sent.at("method"), "eth_sendTransaction");
  // 12345 is 0x3039 and the empty call data becomes "0x". The whole object is compared, so an
  // additional member such as a gas limit would fail here.
  EXPECT_EQ(sent.at("params")[0], (json{{"from", account_.text()}, {"to", to.text()}, {"data", "0x"}, {"value", "0x3039"}}));
  EXPECT_EQ(outcome.at("title"), "Vortan · Confirm transaction");
}

TEST_F(BridgeInBrowser, ARejectionEndsTheWaitAndALaterPostIsRefused) {
  scenario("reject-once");
  // The node reports its own wording for a rejection, while the page shows the message the wallet
  // gave.
  const auto error = test_support::error_of(sender().sign_message("m"));
  EXPECT_EQ(error.text(), "Cancelled by user");
  EXPECT_EQ(error.code(), ErrorCode::Unauthorized);
  const auto outcome = pages_->last_outcome();
  // "first" holds what the page showed after the rejection; the outer members describe the later
  // attempt.
  EXPECT_EQ(outcome.at("first").at("status"), "User rejected the request.");
  EXPECT_EQ(outcome.at("first").at("statusClass"), "err");
  EXPECT_EQ(outcome.at("status"), "The node rejected this page (expired or already used).");
  EXPECT_EQ(outcome.at("statusClass"), "err");
  // The rejection itself is an accepted result (204) and uses up the session, so the second post
  // gets 410.
  EXPECT_EQ(outcome.at("posts"), json::array({204, 410}));
}

TEST_F(BridgeInBrowser, AnUnknownDevChainIsAddedToTheWallet) {
  scenario("unknown-chain");
  const auto [url, result] = runtime::block_on(fixture_.bridge().request_in_browser(ConnectRequest{412346}));
  EXPECT_EQ(service::connected_address(result), account_);
  const auto outcome = pages_->last_outcome();
  // Adding the chain follows the attempt to switch to it, which this wallet answers as unknown.
  EXPECT_EQ(wallet_methods(outcome),
            (std::vector<std::string>{"eth_requestAccounts", "wallet_switchEthereumChain", "wallet_addEthereumChain"}));
  const auto& added = outcome.at("calls")[2].at("params")[0];
  EXPECT_EQ(added.at("chainId"), "0x64aba");
  EXPECT_EQ(added.at("chainName"), "Arbitrum Local Devnode");
  // One plain HTTP address on port 8547 is expected; the host between is left open.
  EXPECT_EQ(added.at("rpcUrls").size(), 1u);
  EXPECT_THAT(added.at("rpcUrls")[0].get<std::string>(), ::testing::StartsWith("http://"));
  EXPECT_THAT(added.at("rpcUrls")[0].get<std::string>(), ::testing::EndsWith(":8547"));
  EXPECT_EQ(added.at("nativeCurrency"), (json{{"name", "Ether"}, {"symbol", "ETH"}, {"decimals", 18}}));
}

// Failures the user can mend on the page post nothing: the node keeps waiting.
TEST_F(BridgeInBrowser, AWrongAccountOrNoWalletIsShownAndNothingPosted) {
  const std::string from = account_.text();
  struct Case {
    std::string scenario;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"wrong-account", "Switch MetaMask to account " + from + "."},
      {"no-provider", "MetaMask was not found in this browser. Install the MetaMask extension, then reload this page."},
  };
  for (const auto& c : cases) {
    // The session is opened directly instead of through the sender: no answer will come, and a
    // sender would wait for one until its time-out.
    auto opened = fixture_.bridge().open_session(SignRequest{deployment().chain_id, from, "m"});
    pages_->open(opened.url, c.scenario);
    const auto outcome = pages_->last_outcome();
    EXPECT_EQ(outcome.at("status"), c.status) << c.scenario;
    EXPECT_EQ(outcome.at("statusClass"), "err");
    // The button still offers to go on, so the user can switch accounts and try again on the same
    // page.
    EXPECT_EQ(outcome.at("button"), "Continue");
    EXPECT_EQ(outcome.at("posts"), json::array());
    // The session is still live, which is what makes a second attempt on this page possible.
    EXPECT_TRUE(fixture_.bridge().page_session(test_support::token_of(opened.url)).has_value()) << c.scenario;
  }
}

}  // namespace
}  // namespace vortan::features::metamask_bridge
