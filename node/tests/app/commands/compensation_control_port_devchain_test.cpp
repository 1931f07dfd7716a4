// The owner's check, challenge and compensation commands posted to a whole node's control port on
// the dev chain: their answers and refusals before the node has a wallet, then with one.
#include <gtest/gtest.h>

#include <string>

#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

// The node is a local of the test body, so it is destroyed before the runtime and the directory it
// uses, which live until the fixture itself goes.
class CompensationOverControlPort : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  testing::TempDir dir;
};

TEST_F(CompensationOverControlPort, EachCommandAnswersOrRefuses) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  struct Case {
    std::string name;
    std::optional<json> req;
    unsigned status;
    json body;
  };
  const auto refusal = [](std::string code, std::string message) {
    return json{{"code", std::move(code)}, {"message", std::move(message)}};
  };
  // These rows must run before the import below, which turns the claim's 400 into a 200. The two
  // check_provider rows share status 400 and differ by code: "abc" is refused as an order id,
  // while "1" passes that step and fails on the unmatched slot.
  const Case without_wallet[] = {
      {"list_retrieval_challenges", std::nullopt, 200, json::array()},
      {"list_compensations", json::object(), 200, json::array()},
      {"claim_compensation", std::nullopt, 400,
       refusal("WALLET_LOCKED", "No wallet yet: create, import or connect one first.")},
      {"check_provider", json{{"order_id", "abc"}, {"slot", 0}}, 400, refusal("INVALID_INPUT", "Invalid order_id.")},
      {"check_provider", json{{"order_id", "1"}, {"slot", 0}}, 400, refusal("NOT_FOUND", "This slot is not matched.")},
  };
  // EXPECT lets the remaining rows run after one fails.
  for (const auto& c : without_wallet) {
    const auto reply = node.call(c.name, c.req);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.dump();
    EXPECT_EQ(reply.body, c.body) << c.name;
  }

  const auto imported = node.call(
      "import_wallet", json{{"private_key", deployment().accounts.at(1).private_key}, {"password", "owner password 1"}});
  // Stops here on failure, since the claim below needs the wallet.
  ASSERT_EQ(imported.status, 200U) << imported.body.dump();
  const auto claim = node.call("claim_compensation");
  EXPECT_EQ(claim.status, 200U) << claim.body.dump();
  test_support::expect_command_keys(claim.body, "claim_compensation");
  // Compares the whole object whatever its key order, so an extra key fails too; "received" is
  // text while the counts are numbers.
  EXPECT_EQ(claim.body, json::parse(R"({"failure":null,"received":"0","reported":0,"sending":0,"tx_hashes":[]})"));
  EXPECT_EQ(node.call("list_compensations").body, json::array());
}

}  // namespace
}  // namespace vortan::app::commands
