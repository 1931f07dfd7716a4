// Every command's argument record read through the node's command table: the reader's exact
// messages for a value that does not fit, the order in which problems are reported, and the
// forms that read (unknown keys skipped, defaults, optional fields, the array form), on a whole
// node whose chain cannot be reached. A record that reads lets the command run on; only
// "Invalid request:" errors are the reader's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/start.hpp"
#include "base/runtime/runtime.hpp"
#include "support/error_of.hpp"
#include "support/fixed_disks.hpp"
#include "support/node_commands.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

// One request and the answer expected from the reader. The message leaves out the "Invalid
// request: " prefix and the final full stop, which the test adds before comparing.
struct Case {
  std::string command;
  json req;
  // The reader's message inside "Invalid request: {}."; empty when the record reads.
  std::string message;
};

// A complete quote request from which the cases each change one field. It must stay above the case
// table: globals in one source file are initialised in order, and the table copies this value
// while it is being built.
const json kQuote = {{"shard_bytes", 1024}, {"k", 2}, {"duration", 4}, {"pricing", {{"mode", "manual"}, {"price", "1"}}}};

// Takes the base by value, so the shared request stays intact and each case starts from the full
// one. An existing key is replaced and a new one is added.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}
// Works on a copy as well; erasing a key that is not there changes nothing.
json without(json base, const std::string& key) {
  base.erase(key);
  return base;
}

// The price here is tagged by "kind", while the quote's pricing is tagged by "mode". A price
// tagged the other way is therefore reported as a missing `kind`.
const json kPlace = {{"path", "/nowhere"}, {"duration", 4}, {"price", {{"kind", "manual"}, {"price", "1"}}}, {"k", 2}};
// The price is plain text in this request, so an object in its place is a wrong type and not a
// missing tag.
const json kStart = {{"path", "/nowhere"}, {"k", 2}, {"price", "1"}, {"duration", 4}};

// A number of the right kind but out of range is an "invalid value", as 4294967296 is, one more
// than a u32 holds; a fraction or text is an "invalid type". In the array form fields go by
// position, and a short array reports its own length beside the one expected. Null is refused for
// `replace` but accepted for `k` of place_order_file, so a field that may be left out does not
// necessarily accept null. Keys are matched exactly: "Order_id" counts as unknown, which leaves
// `order_id` missing.
const std::vector<Case> kCases = {
    {"create_wallet", nullptr, "invalid type: null, expected struct R"},
    {"cancel_order", nullptr, "invalid type: null, expected struct OrderIdReq"},
    {"create_wallet", json::object(), "missing field `password`"},
    {"create_wallet", {{"password", "a long password"}, {"replace", nullptr}}, "invalid type: null, expected a boolean"},
    {"create_files_key", json::object(), "missing field `password`"},
    {"unlock_wallet", json::array(), "invalid length 0, expected struct R with 1 element"},
    {"preview_offer", json::object(), "missing field `price`"},
    {"cancel_order", {{"order_id", 7}}, "invalid type: integer `7`, expected a string"},
    {"cancel_order", {{"Order_id", "7"}}, "missing field `order_id`"},
    {"mark_public", json::array({"1", "2"}), "invalid length 2, expected fewer elements in array"},
    {"quote_order", with(kQuote, "k", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
    {"quote_order", with(kQuote, "shard_bytes", -1), "invalid value: integer `-1`, expected u64"},
    {"quote_order", with(kQuote, "duration", 1.5), "invalid type: floating point `1.5`, expected u64"},
    {"quote_order", with(kQuote, "k", "3"), "invalid type: string \"3\", expected u32"},
    {"quote_order", with(kQuote, "pricing", {{"mode", "market"}}), "missing field `slippage_bps`"},
    {"quote_order", with(kQuote, "pricing", {{"mode", "limit"}}), "unknown variant `limit`, expected `manual` or `market`"},
    {"quote_order", with(kQuote, "pricing", {{"price", "1"}}), "missing field `mode`"},
    {"quote_order", with(kQuote, "pricing", {{"mode", "manual"}}), "missing field `price`"},
    {"quote_order", with(kQuote, "pricing", "market"),
     "invalid type: string \"market\", expected internally tagged enum PricingReq"},
    {"quote_order", with(kQuote, "pricing", {{"mode", 1}}), "invalid type: integer `1`, expected variant identifier"},
    {"place_order_file", with(kPlace, "price", {{"mode", "manual"}, {"price", "1"}}), "missing field `kind`"},
    {"place_order_file", with(kPlace, "path", 5), "invalid type: integer `5`, expected path string"},
    {"place_order_file", with(kPlace, "price", "1"),
     "invalid type: string \"1\", expected internally tagged enum PriceChoice"},
    {"start_upload", with(kStart, "price", json::object()), "invalid type: map, expected a string"},
    {"start_upload", without(kStart, "k"), "missing field `k`"},
    {"start_upload", json::array({"/nowhere", 2, "1"}), "invalid length 3, expected struct StartUploadDto with 4 elements"},
    {"download_wait", {{"order_id", "1"}}, "missing field `dest_dir`"},
    {"download_wait", {{"order_id", "1"}, {"dest_dir", "/tmp"}, {"public", nullptr}},
     "invalid type: null, expected a boolean"},
    {"download_file", json::object(), "missing field `order_id`"},
    {"import_wallet", {{"recovery_phrase", "a b"}, {"password", "p"}},
     "invalid type: string \"a b\", expected a sequence"},
    {"import_files_key", {{"recovery_phrase", json::array({"a", 1})}, {"password", "p"}},
     "invalid type: integer `1`, expected a string"},
    {"confirm_backup", {{"words", true}}, "invalid type: boolean `true`, expected a sequence"},
    // Two fields of the wrong type: the key that sorts first is reported; a wrong type comes before
    // a missing field.
    {"send_token", {{"to", 2}, {"amount", 1}, {"token", "ETH"}}, "invalid type: integer `1`, expected a string"},
    {"estimate_send", {{"to", 2}}, "invalid type: integer `2`, expected a string"},
    {"estimate_send", json::array({"ETH"}), "invalid length 1, expected struct SendReq with 3 elements"},
    {"faucet_usdg", json::object(), "missing field `amount`"},
    {"open_url", json::object(), "missing field `url`"},
    {"open_url", {{"url", nullptr}}, "invalid type: null, expected a string"},
    {"inspect_upload", {{"path", json::array()}}, "invalid type: sequence, expected a string"},
    {"cancel_upload", json::object(), "missing field `upload_id`"},
    {"retry_upload", {{"upload_id", 3}}, "invalid type: integer `3`, expected a string"},
    {"remove_upload", "3", "invalid type: string \"3\", expected struct UploadIdReq"},
    {"list_files", {{"query", 5}}, "invalid type: integer `5`, expected a string"},
    {"list_files", 7, "invalid type: integer `7`, expected struct R"},
    {"check_provider", {{"order_id", "1"}, {"slot", -1}}, "invalid value: integer `-1`, expected u32"},
    {"set_storage_location", json::array({"/nowhere"}), "invalid length 1, expected struct R with 2 elements"},
    {"set_storage_location", json::array({"/nowhere", 1000, 3}), "invalid length 3, expected fewer elements in array"},
    {"withdraw_collateral", {{"order_id", "1"}}, "missing field `slot`"},
    // Records that read: the command runs on, and whatever it answers is no reader's error.
    {"list_files", nullptr, ""},
    {"list_files", json::object(), ""},
    {"list_files", {{"query", "x"}, {"other", {1, 2}}}, ""},
    {"cancel_order", {{"order_id", "7"}, {"note", 1}}, ""},
    {"import_wallet", {{"password", "a long password"}}, ""},
    {"place_order_file", without(kPlace, "k"), ""},
    {"place_order_file", with(kPlace, "k", nullptr), ""},
    {"quote_order", with(kQuote, "pricing", {{"mode", "market"}, {"slippage_bps", 50}}), ""},
    {"get_status", json::array({1, 2}), ""},
};

// The runtime and the folder are members, so both outlive the node, which is local to the test
// body and needs them until it has shut down.
class ArgumentRecords : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  testing::TempDir dir;
};

// One node serves the whole table, so whatever a command that runs on leaves behind is still there
// for the later cases.
TEST_F(ArgumentRecords, EveryRecordReadsOrNamesItsFirstProblem) {
  // A whole node, every service in place, on a chain that cannot be reached.
  config::Config config;
  // Commands whose record reads may go on to the chain; here that can only fail, and with an error
  // other than the reader's.
  config.chain = test_support::unreachable_chain();
  config.roles.renter = true;
  config.data_dir = dir.path() / "data";
  app::RunOptions options;
  // This reads the data folder out of config, so it must come before the next statement moves
  // config away.
  options.node.environment = test_support::test_environment(config.data_dir);
  const auto node = rt.block_on(app::run(std::move(config), std::move(options)));
  // An empty, fixed disk list replaces the real one, so no command's answer depends on the disks
  // of the machine running the test.
  node->disks = std::make_shared<test_support::FixedDisks>(std::vector<platform::Disk>{});
  for (const Case& c : kCases) {
    // Declared outside the try block so that the checks below can see it; it stays empty when the
    // command succeeds.
    std::optional<NodeError> failure;
    try {
      // Each command is waited for before the next begins, so the cases run strictly in table
      // order.
      rt.block_on(test_support::on_node::command(*node, c.command, c.req));
    } catch (const NodeError& error) {
      failure = error;
    }
    const std::string label = c.command + " " + c.req.dump();
    if (c.message.empty()) {
      // A record that reads may end in success or in another error, such as one from the
      // unreachable chain. Only the reader's prefix would show that the record itself was refused.
      if (failure) {
        EXPECT_FALSE(failure->text().starts_with("Invalid request:")) << label << ": " << failure->text();
      }
      continue;
    }
    // This has to be an ASSERT: the two checks below dereference the error, which is undefined
    // when the command succeeded and left it empty.
    ASSERT_TRUE(failure) << label;
    EXPECT_EQ(failure->kind(), NodeError::Kind::InvalidInput) << label;
    // The whole text is compared, for example "Invalid request: missing field `password`.", so a
    // change in wording, quoting or punctuation fails the case.
    EXPECT_EQ(failure->text(), "Invalid request: " + c.message + ".") << label;
  }
  // Read after all cases, including those whose command ran on, so neither a refused nor an
  // accepted request may have raised the counter.
  EXPECT_EQ(node->change_counter.load(), 0U) << "the command table alone counts nothing";
  // The node is stopped while its runtime still runs and its data folder still exists; both go
  // away only after the test body ends.
  rt.block_on(app::shutdown(node));
}

}  // namespace
}  // namespace vortan::app::commands
