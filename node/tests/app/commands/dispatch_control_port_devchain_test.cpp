// The dispatcher as the control port's callers meet it, on a whole node on the dev chain: names
// that match nothing, the file picker's refusal, and the change counter after posted commands.
#include <gtest/gtest.h>

#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

class DispatchOverControlPort : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  testing::TempDir dir;
};

TEST_F(DispatchOverControlPort, UnknownNamesThePickerAndTheCounter) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  for (const std::string name : {"GET_STATUS", "get_status%20", "nothing"}) {
    const auto reply = node.call(name);
    EXPECT_EQ(reply.body.value("code", ""), "NOT_FOUND") << name << ": " << reply.body.dump();
  }
  const auto picker = node.call("pick_upload_source", json{{"kind", "folder"}});
  EXPECT_EQ(picker.body, (json{{"code", "NOT_ONBOARDED"},
                               {"message", "The file picker is only available in the desktop app."}}));
  EXPECT_EQ(node.state().change_counter.load(), 0U);

  const auto off = node.call("set_hosting_enabled", json{{"enabled", false}});
  EXPECT_EQ(off.status, 200U) << off.body.dump();
  EXPECT_EQ(node.call("list_disks").status, 200U);
  EXPECT_EQ(node.state().change_counter.load(), 1U);
}

}  // namespace
}  // namespace vortan::app::commands
