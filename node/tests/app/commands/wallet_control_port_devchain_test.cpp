// The wallet, key and token commands as the control port's callers meet them, on a whole node on
// the dev chain over real HTTP: one table that walks a fresh node through its refusals, an in-node
// wallet, onboarding, transfers and the faucet, then a MetaMask connection finished by the bridge
// page's own result route, and the files phrase that a MetaMask user then makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "features/wallet/service.hpp"
#include "support/bridge_fixture.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

class WalletOverControlPort : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    // xdg-open hands the bridge page to $BROWSER: `true` takes it and opens nothing.
    setenv("BROWSER", "true", 1);
  }

  runtime::Runtime rt{4};
  testing::TempDir dir;
};

// A reply's expected form: an answer with the command's keys, or an error code (and message).
struct Expect {
  unsigned status;
  std::string code;
  std::string message;
};
const Expect kAnswer{200, "", ""};
Expect refused(std::string code, std::string message = "") { return Expect{400, std::move(code), std::move(message)}; }

TEST_F(WalletOverControlPort, EveryWalletAndTokenCommand) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  const auto& owner = deployment().accounts[5];
  const std::string recipient = deployment().accounts[6].address;
  const json send = {{"token", "ETH"}, {"to", recipient}, {"amount", "1000"}};
  struct Row {
    std::string command;
    std::optional<json> req;
    Expect expect;
  };
  const std::vector<Row> rows = {
      {"unlock_wallet", json{{"password", "password 1"}}, refused("NOT_FOUND", "No wallet yet: create, import or connect one first.")},
      {"finish_onboarding", std::nullopt, refused("NOT_ONBOARDED", "Create, import or connect a wallet first.")},
      {"estimate_send", send, refused("WALLET_LOCKED", "No wallet yet: create, import or connect one first.")},
      {"faucet_usdg", json{{"amount", "1"}}, refused("WALLET_LOCKED", "No wallet yet: create, import or connect one first.")},
      {"create_wallet", std::nullopt, refused("INVALID_INPUT", "Invalid request: invalid type: null, expected struct R.")},
      {"create_wallet", json{{"password", "1234567"}}, refused("INVALID_INPUT", "The password needs at least 8 characters.")},
      {"create_wallet", json{{"password", "password 1"}}, kAnswer},
      {"create_wallet", json{{"password", "password 1"}}, refused("INVALID_INPUT")},
      {"confirm_backup", json{{"words", {"a", "b"}}}, refused("INVALID_INPUT", "Type exactly the 3 words you were asked for, in order.")},
      {"confirm_backup", json{{"words", {"a", "b", "c"}}}, kAnswer},
      {"finish_onboarding", std::nullopt,
       refused("NOT_ONBOARDED", "Confirm your 12 words (type the 3 words you are asked for).")},
      {"create_files_key", json{{"password", "password 1"}},
       refused("INVALID_INPUT", "A files phrase is only for MetaMask wallets; an in-node wallet uses its own 12 words.")},
      {"import_wallet", json{{"password", "password 2"}},
       refused("INVALID_INPUT", "Give either recovery_phrase or private_key, not both.")},
      {"import_wallet", json{{"private_key", "0x" + std::string(64, '0')}, {"password", "password 2"}},
       refused("INVALID_INPUT", "Invalid private key.")},
      {"import_wallet", json{{"recovery_phrase", {"abandon", "about"}}, {"password", "password 2"}},
       refused("INVALID_INPUT", "Enter a 12 to 24 word recovery phrase or a 64-character hex private key.")},
      // The unconfirmed wallet is replaced by the dev account's key.
      {"import_wallet", json{{"private_key", owner.private_key}, {"password", "password 2"}}, kAnswer},
      {"unlock_wallet", json{{"password", "password 1"}}, refused("WALLET_LOCKED", "Wrong password.")},
      {"unlock_wallet", json{{"password", "password 2"}}, kAnswer},
      {"confirm_backup", json{{"words", {"a", "b", "c"}}}, kAnswer},
      {"finish_onboarding", std::nullopt, kAnswer},
      {"estimate_send", json{{"token", "usdg"}, {"to", recipient}, {"amount", "1"}},
       refused("INVALID_INPUT", "The token must be USDG or ETH.")},
      {"estimate_send", send, kAnswer},
      {"send_token", json{{"token", "ETH"}, {"to", recipient.substr(3)}, {"amount", "1"}},
       refused("INVALID_INPUT", "Invalid recipient address.")},
      {"send_token", send, kAnswer},
      {"faucet_usdg", json{{"amount", "1.5"}}, refused("INVALID_INPUT", "Invalid amount.")},
      {"faucet_usdg", json{{"amount", "2000000"}}, kAnswer},
      {"connect_metamask", std::nullopt, kAnswer},
  };
  // The answers' keys by the interface's list; faucet_usdg answers what send_token does.
  const auto keys_of = [](const std::string& command) { return command == "faucet_usdg" ? "send_token" : command; };
  json connect;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + (row.req ? row.req->dump() : "none"));
    const auto reply = node.call(row.command, row.req);
    EXPECT_EQ(reply.status, row.expect.status) << reply.body.dump();
    if (row.expect.status == 200) {
      test_support::expect_command_keys(reply.body, keys_of(row.command));
    } else {
      EXPECT_EQ(reply.body.value("code", ""), row.expect.code) << reply.body.dump();
      if (!row.expect.message.empty()) {
        EXPECT_EQ(reply.body.value("message", ""), row.expect.message);
      }
    }
    if (row.command == "connect_metamask") connect = reply.body;
  }

  // The bridge page posts the account it got from MetaMask to its result route.
  const std::string url = connect.at("bridge_url");
  const std::string host = "localhost:" + std::to_string(node.port());
  ASSERT_EQ(url.rfind("http://" + host + "/bridge/", 0), 0U) << url;
  const std::string body = json{{"kind", "address"}, {"address", deployment().accounts[7].address}}.dump();
  const auto posted = test_support::raw_http(
      node.port(), "POST /bridge/" + test_support::token_of(url) + "/result HTTP/1.1\r\nHost: " + host +
                       "\r\nOrigin: http://" + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(posted.status, 204U) << posted.body;
  const auto connected = [&] {
    for (const auto& [event, payload] : node.sink().events()) {
      if (event == "node://metamask-connected") return payload;
    }
    return json();
  };
  for (int i = 0; i < 500 && connected().is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(connected(), json({{"address", deployment().accounts[7].address}}));
  test_support::expect_event_keys(connected(), "node://metamask-connected");

  const auto wallet = rt.block_on(features::wallet::service::wallet_info(*node.state().wallet));
  ASSERT_TRUE(wallet.has_value());
  EXPECT_TRUE(wallet->is_metamask);
  EXPECT_EQ(wallet->address, deployment().accounts[7].address);
  // A MetaMask user makes the files phrase, confirms three of its words and finishes again.
  const auto phrase = node.call("create_files_key", json{{"password", "password 3"}});
  ASSERT_EQ(phrase.status, 200U) << phrase.body.dump();
  test_support::expect_command_keys(phrase.body, "create_files_key");
  json words = json::array();
  for (const auto& position : phrase.body.at("confirm_indices")) {
    words.push_back(phrase.body.at("recovery_phrase").at(position.get<std::size_t>() - 1));
  }
  EXPECT_EQ(node.call("confirm_backup", json{{"words", words}}).body, json({{"ok", true}}));
  const auto imported =
      node.call("import_files_key", json{{"recovery_phrase", phrase.body.at("recovery_phrase")}, {"password", "password 4"}});
  EXPECT_EQ(imported.body, json({{"ok", true}}));
  EXPECT_EQ(node.call("finish_onboarding").status, 200U);
}

}  // namespace
}  // namespace vortan::app::commands
