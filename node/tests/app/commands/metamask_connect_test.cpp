// connect_metamask through the node's command table over a real database, with the bridge's
// session answered as the control port's result route would: the page address and the browser,
// the wallet row, signer, root key, sender, change counter and event after an account arrives,
// the answers that change nothing, a late answer turned down, the deadline on the node's clock and
// an early end at shutdown.
#include "app/commands/wallet.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <thread>

#include "app/commands/dispatch.hpp"
#include "app/start.hpp"
#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "features/keys/service.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/bridge_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/wallet_texts.hpp"
#include "test_support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
using runtime::Task;
namespace bridge = features::metamask_bridge;
using namespace test_support::wallet_texts;

// The account the page posts, in the letter case a browser wallet may use.
const std::string kPosted = "0X3000000000000000000000000000000000000ABC";
const std::string kAccount = "0x3000000000000000000000000000000000000abc";

class MetamaskConnect : public ::testing::Test {
 public:
  void SetUp() override {
    config::Config config;
    config.chain = test_support::unreachable_chain();
    config.data_dir = dir.path();
    auto pool = rt.block_on(db::open(dir / "node.db"));
    NodeOptions options;
    options.browser = browser;
    node = rt.block_on(open_node_state(std::move(config), std::move(pool), clock, options));
    node->bridge->set_port(4242);
  }

  void TearDown() override {
    // The connect tasks live in the node's task set: the shutdown ends them before the node goes.
    if (node) rt.block_on(shutdown(node));
  }

  json command(std::string_view name, const json& req = json()) {
    return rt.block_on(run_command(*node, sink, name, req));
  }
  NodeError failure(std::string_view name, const json& req = json()) {
    auto run = [&] { command(name, req); };
    if (auto error = testing::error_of<NodeError>(run)) return *error;
    ADD_FAILURE() << name << " succeeded";
    return NodeError::invalid_input("succeeded");
  }

  // Waits until the one connect task of the node has ended.
  void join_task() {
    rt.block_on([](NodeState& state) -> Task<void> {
      auto tasks = co_await state.tasks.lock();
      co_await (*tasks)->join_next();
    }(*node));
  }
  bool answer(const std::string& url, bridge::BridgeResult result) {
    return node->bridge->deliver_result(test_support::token_of(url), std::move(result));
  }

  struct Row {
    std::string kind;
    std::string address;
    std::optional<std::string> keystore;
    std::int64_t created_at = 0;
  };
  std::optional<Row> row() {
    return rt.block_on(node->pool.run([](db::Connection& c) -> std::optional<Row> {
      auto kind = c.query_optional<std::string>("SELECT kind FROM wallet WHERE id = 1");
      if (!kind) return std::nullopt;
      return Row{*kind, c.query_one<std::string>("SELECT address FROM wallet WHERE id = 1"),
                 c.query_one<std::optional<std::string>>("SELECT keystore FROM wallet WHERE id = 1"),
                 c.query_one<std::int64_t>("SELECT created_at FROM wallet WHERE id = 1")};
    }));
  }
  // The pages the browser was asked to open, once `count` have been: the opener runs on its own.
  std::vector<std::string> opened(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (browser->opened().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return browser->opened();
  }
  bool root_key_held() { return rt.block_on(node->keys->key_status()).unlocked; }

  runtime::Runtime rt{2};
  testing::TempDir dir;
  std::shared_ptr<test_support::ScriptedBrowser> browser = std::make_shared<test_support::ScriptedBrowser>();
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  test_support::RecordingSink sink;
  std::shared_ptr<NodeState> node;
};

TEST_F(MetamaskConnect, NeedsTheBridgeToRun) {
  node->bridge->set_port(0);
  const NodeError error = failure("connect_metamask");
  EXPECT_EQ(error.kind(), NodeError::Kind::Coded);
  EXPECT_EQ(error.code(), ErrorCode::NotReady);
  EXPECT_EQ(error.text(), "The local MetaMask bridge is not running yet.");
  EXPECT_TRUE(browser->opened().empty());
  EXPECT_EQ(node->bridge->session_count(), 0U);
}

TEST_F(MetamaskConnect, AnAccountReplacesAnInNodeWallet) {
  const json created = command("create_wallet", {{"password", "password 1"}});
  const auto first = row();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(root_key_held());
  clock->advance(std::chrono::hours(5));

  // `req` is not read: any value will do.
  const json connect = command("connect_metamask", json::array({1, 2}));
  test_support::expect_command_keys(connect, "connect_metamask");
  const std::string url = connect.at("bridge_url");
  EXPECT_TRUE(std::regex_match(url, std::regex("http://localhost:4242/bridge/[0-9a-f]{64}"))) << url;
  EXPECT_EQ(opened(1), std::vector<std::string>{url});
  // Nothing changes before the page answers.
  EXPECT_EQ(row()->kind, "local");
  EXPECT_EQ(node->change_counter.load(), 0U);

  ASSERT_TRUE(answer(url, bridge::AddressResult{kPosted}));
  join_task();
  const auto connected = row();
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->kind, "metamask");
  EXPECT_EQ(connected->address, kAccount);
  EXPECT_EQ(connected->keystore, std::nullopt);
  EXPECT_EQ(connected->created_at, first->created_at);
  EXPECT_EQ(node->wallet->address()->text(), kAccount);
  EXPECT_FALSE(rt.block_on(node->wallet->signer()).has_value());
  ASSERT_NE(node->wallet->browser_sender(), nullptr);
  EXPECT_EQ(node->wallet->browser_sender()->address().text(), kAccount);
  // The in-node wallet's root key went with it.
  EXPECT_FALSE(root_key_held());
  EXPECT_EQ(node->change_counter.load(), 1U);
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].first, "node://metamask-connected");
  EXPECT_EQ(events[0].second, json({{"address", kAccount}}));
  (void)created;
}

TEST_F(MetamaskConnect, AFilesPhraseRootKeyStaysAcrossAReconnect) {
  rt.block_on(features::wallet::service::save_browser_wallet(*node->wallet, *hex::Address::parse(kMetamask)));
  command("create_files_key", {{"password", "password 1"}});
  ASSERT_TRUE(root_key_held());
  const std::string url = command("connect_metamask").at("bridge_url");
  ASSERT_TRUE(answer(url, bridge::AddressResult{kAccount}));
  join_task();
  EXPECT_EQ(row()->address, kAccount);
  EXPECT_TRUE(root_key_held());
  EXPECT_TRUE(std::filesystem::exists(dir / "keystore" / "files-key"));
}

TEST_F(MetamaskConnect, AnswersThatChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(MetamaskConnect&, const std::string& url)> ending;
  };
  const auto posting = [](bridge::BridgeResult result) {
    return [result](MetamaskConnect& t, const std::string& url) { ASSERT_TRUE(t.answer(url, result)); };
  };
  const std::vector<Case> cases = {
      {"the user rejects", posting(bridge::ErrorResult{"Cancelled by user"})},
      {"a signature instead of an account", posting(bridge::SignatureResult{"0x" + std::string(130, '1')})},
      {"a transaction hash instead of an account", posting(bridge::TxHashResult{"0x" + std::string(64, '1')})},
      {"39 digits", posting(bridge::AddressResult{"0x" + std::string(39, 'a')})},
      {"41 digits", posting(bridge::AddressResult{"0x" + std::string(41, 'a')})},
      {"not hexadecimal", posting(bridge::AddressResult{"0x" + std::string(40, 'g')})},
      {"no answer within 300 seconds",
       [](MetamaskConnect& t, const std::string&) {
         while (t.clock->sleepers() == 0) std::this_thread::yield();
         t.clock->advance(std::chrono::seconds(299));
         EXPECT_EQ(t.node->bridge->session_count(), 1U);
         t.clock->advance(std::chrono::seconds(1));
       }},
  };
  command("import_wallet", {{"private_key", kOtherKey}, {"password", "password 1"}});
  const auto before = row();
  for (const auto& row_case : cases) {
    SCOPED_TRACE(row_case.name);
    const std::string url = command("connect_metamask").at("bridge_url");
    row_case.ending(*this, url);
    join_task();
    EXPECT_EQ(row()->address, before->address);
    EXPECT_EQ(row()->kind, "local");
    EXPECT_TRUE(rt.block_on(node->wallet->signer()).has_value());
    EXPECT_TRUE(root_key_held());
    EXPECT_EQ(node->wallet->browser_sender(), nullptr);
    EXPECT_EQ(node->change_counter.load(), 0U);
    EXPECT_TRUE(sink.events().empty());
  }
}

// A connect page left open while the user set up a wallet in the node and confirmed its words: files
// sealed with that wallet's root key open only while it stays, so the late answer is turned down.
TEST_F(MetamaskConnect, ALateAnswerDoesNotReplaceAWalletSetUpAndConfirmedMeanwhile) {
  const std::string url = command("connect_metamask").at("bridge_url");
  const json created = command("create_wallet", {{"password", "password 1"}});
  json words = json::array();
  for (const auto& position : created.at("confirm_indices")) {
    words.push_back(created.at("recovery_phrase").at(position.get<std::size_t>() - 1));
  }
  ASSERT_EQ(command("confirm_backup", {{"words", words}}), json({{"ok", true}}));
  const auto before = row();
  const auto counter = node->change_counter.load();

  auto late = node->bridge->deliver(test_support::token_of(url), bridge::AddressResult{kAccount});
  ASSERT_TRUE(late.delivered && late.refusal);
  join_task();
  EXPECT_EQ(late.refusal->try_recv(), std::string(features::keys::kLateConnectText)) << "the page is told why";
  EXPECT_EQ(row()->kind, "local");
  EXPECT_EQ(row()->address, before->address);
  EXPECT_TRUE(root_key_held());
  EXPECT_EQ(node->wallet->browser_sender(), nullptr);
  EXPECT_EQ(node->change_counter.load(), counter);
  EXPECT_TRUE(sink.events().empty());

  // A connect asked for with that wallet in place replaces it, as the user chose.
  const std::string again = command("connect_metamask").at("bridge_url");
  auto taken = node->bridge->deliver(test_support::token_of(again), bridge::AddressResult{kAccount});
  ASSERT_TRUE(taken.delivered && taken.refusal);
  join_task();
  EXPECT_EQ(taken.refusal->try_recv(), std::nullopt);
  EXPECT_EQ(row()->kind, "metamask");
}

TEST_F(MetamaskConnect, ABrowserThatCannotOpenStillGivesTheAddress) {
  browser->set_action([](const std::string&) { throw NodeError::io(std::make_error_code(std::errc::no_such_file_or_directory), "no xdg-open"); });
  const std::string url = command("connect_metamask").at("bridge_url");
  EXPECT_EQ(opened(1), std::vector<std::string>{url});
  ASSERT_TRUE(answer(url, bridge::AddressResult{kAccount}));
  join_task();
  EXPECT_EQ(row()->kind, "metamask");
}

TEST_F(MetamaskConnect, WaitingTasksEndWithTheNode) {
  // Two waits at once; neither holds the shutdown up although 300 seconds never pass.
  command("connect_metamask");
  command("connect_metamask");
  EXPECT_EQ(node->bridge->session_count(), 2U);
  rt.block_on(shutdown(node));
  node.reset();
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace vortan::app::commands
