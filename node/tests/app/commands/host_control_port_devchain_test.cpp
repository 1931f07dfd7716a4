// The hosting commands posted to a whole node's control port on the dev chain, in the order a
// provider uses them: the host state and disks, an offer previewed, the refusals before a wallet,
// a storage folder chosen (twice: refused), an offer that cannot be posted from a node with no
// address yet, contracts listed, withdrawals refused and the folder removed. Each answer is held to
// the interface's key list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

class HostOverControlPort : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  testing::TempDir dir;
};

TEST_F(HostOverControlPort, EachHostingCommandAnswersOrRefuses) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  const json terms = {{"price", "1000"}, {"capacity_bytes", 1 << 20}, {"max_duration", 10}, {"tolerance_bps", 0}};
  json post = terms;
  post["auto_match"] = false;
  std::filesystem::create_directories(dir.path() / "disk");

  struct Case {
    std::string name;
    std::optional<json> req;
    unsigned status;
    std::string code;  // the error's code; empty for an answer
  };
  const auto run = [&](const Case& c) {
    const auto reply = node.call(c.name, c.req);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body.dump();
    if (c.code.empty()) {
      test_support::expect_command_keys(reply.body, c.name);
    } else {
      EXPECT_EQ(reply.body.value("code", ""), c.code) << c.name << ": " << reply.body.dump();
    }
  };

  for (const Case& c : {
           Case{"get_host_state", std::nullopt, 200, ""},
           Case{"list_disks", std::nullopt, 200, ""},
           Case{"preview_offer", terms, 200, ""},
           Case{"list_host_contracts", std::nullopt, 200, ""},
           Case{"post_offer", post, 400, "NOT_ONBOARDED"},
           Case{"set_hosting_enabled", json{{"enabled", true}}, 400, "NOT_ONBOARDED"},
           Case{"remove_storage_location", std::nullopt, 400, "NOT_ONBOARDED"},
       })
    run(c);

  const auto imported = node.call(
      "import_wallet", json{{"private_key", deployment().accounts.at(4).private_key}, {"password", "provider 1"}});
  ASSERT_EQ(imported.status, 200U) << imported.body.dump();

  for (const Case& c : {
           Case{"set_storage_location", json{{"path", (dir.path() / "disk").string()}, {"allocated_bytes", 1 << 20}},
                200, ""},
           Case{"set_storage_location", json{{"path", (dir.path() / "disk").string()}, {"allocated_bytes", 0}},
                400, "INVALID_INPUT"},
           // A node with neither relays nor a public address has no address to post.
           Case{"post_offer", post, 400, "NOT_ONBOARDED"},
           Case{"set_auto_match", json{{"enabled", true}}, 400, "NOT_FOUND"},
           Case{"get_host_state", std::nullopt, 200, ""},
           Case{"list_host_contracts", std::nullopt, 200, ""},
           Case{"withdraw_collateral", json{{"order_id", "999"}, {"slot", 0}}, 400, "CHAIN_ERROR"},
           Case{"withdraw_offer", std::nullopt, 400, "CHAIN_ERROR"},
           Case{"remove_storage_location", std::nullopt, 200, ""},
       })
    run(c);
}

}  // namespace
}  // namespace vortan::app::commands
