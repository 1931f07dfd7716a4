// The upload-queue, files-list, direct-placement and order-cancellation commands of a whole node on
// the dev chain, called over its control port (real HTTP on 127.0.0.1 with the run's token): one
// table of command, request and the answer's shape or error, run in order on one node whose wallet
// is imported half-way, with an upload that the node's own worker places, an order placed in one
// call, and that order's cancellation refunded by the market.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "features/orders/repo.hpp"
#include "features/orders/service.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/peer_exchanges.hpp"
#include "support/provider_harness.hpp"
#include "support/test_node.hpp"
#include "support/view_keys.hpp"
#include "support/view_node.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;

class UploadsOverControlPort : public test_support::DevChainTest {
 protected:
  runtime::Runtime rt{4};
  testing::TempDir dir;
};

TEST_F(UploadsOverControlPort, EachCommandAnswersItsShapeOrItsError) {
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'n');
  const std::string folder = dir.path().string();

  // The upload staging folders there are, by name.
  const auto staging_folders = [&] {
    std::set<std::string> names;
    const auto root = node.state().orders->staging_dir(0).parent_path();
    if (!std::filesystem::exists(root)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) names.insert(entry.path().filename().string());
    return names;
  };
  std::set<std::string> staged_before;
  json placed;     // the answer of the direct placement
  json worker_id;  // the upload that the worker places
  // What an answer must be: a shape of the interface's key list, or a check of its own.
  struct Row {
    std::string command;
    std::function<json()> req;
    std::string shape;                      // the view that a success must be; "" when `check` says all
    std::string error_code;                 // "" for a success, "*" for any failure
    std::string message;                    // the error's message, or its start when it ends in "…"
    std::function<void(const json&)> check;  // more about the answer
  };
  const std::vector<Row> rows = {
      // Before any wallet: nothing to upload with, nothing to sign with.
      {"start_upload", [&] { return json{{"path", file.string()}, {"k", 1}, {"price", "1000000"}, {"duration", 20}}; },
       "", "NOT_ONBOARDED", "Confirm your 12 words first (type the 3 words you are asked for), then upload.", {}},
      {"place_order_file",
       [&] { return json{{"path", file.string()}, {"duration", 20}, {"price", {{"kind", "manual"}, {"price", "1"}}}}; },
       "", "NOT_ONBOARDED", "Confirm your 12 words first (type the 3 words you are asked for), then upload.", {}},
      {"cancel_order", [] { return json{{"order_id", "1"}}; }, "", "WALLET_LOCKED",
       "No wallet to sign the transaction: create, import or connect one first.", {}},
      {"import_wallet",
       [&] { return json{{"private_key", deployment().accounts.at(1).private_key}, {"password", "password 1"}}; },
       "WalletView", "", "", {}},

      {"inspect_upload", [&] { return json{{"path", file.string()}}; }, "UploadInspection", "", "",
       [](const json& inspection) {
         EXPECT_EQ(inspection.at("k"), 1) << "no offers: the smallest k";
         EXPECT_EQ(inspection.at("size_bytes"), 5000);
       }},
      {"inspect_upload", [&] { return json{{"path", folder + "/missing"}}; }, "", "INVALID_INPUT",
       "File or folder not found.", {}},
      {"start_upload",
       [&] { return json{{"path", file.string()}, {"k", 1}, {"price", "1000000000000000000000000000000"}, {"duration", 20}}; }, "",
       "INSUFFICIENT_FUNDS", "Not enough USDG for this order: it locks …", {}},
      {"start_upload", [&] { return json{{"path", file.string()}, {"k", 1}, {"price", " +01000000 "}, {"duration", 20}}; },
       "PendingUpload", "", "",
       [&](const json& entry) {
         EXPECT_EQ(entry.at("status"), "waiting");
         EXPECT_EQ(entry.at("price"), "1000000");
         EXPECT_EQ(entry.at("name"), "notes.txt");
         worker_id = entry.at("upload_id");
       }},
      {"retry_upload", [&] { return json{{"upload_id", worker_id}}; }, "", "NOT_FOUND",
       "This upload is no longer in the list.", {}},
      {"cancel_upload", [] { return json{{"upload_id", "999"}}; }, "", "NOT_FOUND",
       "This upload is no longer in the list.", {}},
      {"remove_upload", [] { return json{{"upload_id", "abc"}}; }, "", "INVALID_INPUT", "Invalid upload_id.", {}},

      {"place_order_file",
       [&] { return json{{"path", folder}, {"duration", 20}, {"price", {{"kind", "manual"}, {"price", "1000000"}}}}; },
       "", "INVALID_INPUT", "File not found.", {}},
      {"place_order_file",
       [&] {
         return json{{"path", file.string()}, {"duration", 20}, {"price", {{"kind", "market"}, {"slippage_bps", 500}}}};
       },
       "", "NOT_ONBOARDED", "There are no fitting offers yet to get a market price.", {}},
      // Placed at a price the wallet cannot pay: the market refuses it, and the upload leaves
      // neither a row nor a staging folder behind.
      {"place_order_file",
       [&] {
         staged_before = staging_folders();
         return json{{"path", file.string()}, {"duration", 20},
                     {"price", {{"kind", "manual"}, {"price", "1000000000000000000000000000000"}}}};
       },
       "", "*", "…",
       [&](const json&) {
         const auto [list_status, list] = node.call("list_files");
         for (const auto& entry : list) EXPECT_FALSE(entry.contains("upload_id")) << entry.dump();
         EXPECT_EQ(staging_folders(), staged_before);
       }},
      {"place_order_file",
       [&] {
         return json{{"path", file.string()}, {"duration", 20}, {"price", {{"kind", "manual"}, {"price", "1000000"}}},
                     {"k", 1}};
       },
       "", "", "",
       [&](const json& order) {
         std::vector<std::string> keys;
         for (const auto& [key, value] : order.items()) keys.push_back(key);
         EXPECT_EQ(keys, (std::vector<std::string>{"checks", "duration", "k", "n", "order_id", "per_check", "price",
                                                   "shard_bytes", "step", "total_cost", "tx_hash"}));
         EXPECT_TRUE(order.at("order_id").is_number());
         EXPECT_EQ(order.at("tx_hash").get<std::string>().size(), 66U);
         EXPECT_EQ(order.at("n"), 3);
         EXPECT_EQ(order.at("price"), "1000000");
         placed = order;
         // The interface hears of the placed upload once, as gone from the queue into its order.
         const std::string order_id = std::to_string(order.at("order_id").get<std::uint64_t>());
         const auto placed_events = [&] {
           int count = 0;
           for (const auto& [event, payload] : node.sink().events()) {
             if (event == "node://upload-progress" && payload.at("order_id") == order_id) {
               EXPECT_EQ(payload.at("percent"), 100);
               EXPECT_EQ(payload.at("status"), nullptr);
               ++count;
             }
           }
           return count;
         };
         EXPECT_TRUE(testing::eventually([&] { return placed_events() > 0; }));
         EXPECT_EQ(placed_events(), 1);
       }},
      {"list_files", [] { return json(nullptr); }, "", "", "",
       [&](const json& list) {
         test_support::expect_command_keys(list, "list_files");
         bool listed = false;
         for (const auto& entry : list) {
           if (entry.contains("order_id") && entry.at("order_id") == std::to_string(placed.at("order_id").get<std::uint64_t>()))
             listed = entry.at("status") == "matching";
         }
         EXPECT_TRUE(listed) << list.dump();
       }},
      {"list_files", [] { return json{{"query", "NO SUCH NAME"}}; }, "", "", "",
       [](const json& list) { EXPECT_TRUE(list.empty()) << list.dump(); }},

      {"cancel_order", [] { return json{{"order_id", "999"}}; }, "", "NOT_FOUND", "Order not found.", {}},
      {"cancel_order", [&] { return json{{"order_id", " +" + std::to_string(placed.at("order_id").get<std::uint64_t>())}}; },
       "CancelledOrder", "", "",
       [&](const json& cancelled) {
         EXPECT_EQ(cancelled.at("cancelled_slots"), 3);
         EXPECT_EQ(cancelled.at("refunded"), placed.at("total_cost")) << "every slot was open";
         EXPECT_EQ(cancelled.at("tx_hash").get<std::string>().size(), 66U);
         EXPECT_NE(cancelled.at("gas_paid"), "0");
         const auto order_id = static_cast<std::int64_t>(placed.at("order_id").get<std::uint64_t>());
         const auto local = rt.block_on(features::orders::repo::get_local_file(node.state().pool, order_id));
         EXPECT_EQ(local->staging_dir, std::nullopt);
       }},
      {"cancel_order", [&] { return json{{"order_id", std::to_string(placed.at("order_id").get<std::uint64_t>())}}; },
       "", "CHAIN_ERROR", "…", {}},
  };

  for (const auto& row : rows) {
    const json req = row.req();
    SCOPED_TRACE(row.command + " " + req.dump());
    if (row.command == "cancel_order" && row.shape == "CancelledOrder") {
      // The owner as another client may have written it, and the staging folder deleted by hand.
      const auto order_id = placed.at("order_id").get<std::uint64_t>();
      test_support::execute_sql(node.state().pool, "UPDATE chain_orders SET owner = upper(owner) WHERE order_id = " +
                                                      std::to_string(order_id));
      const auto local = rt.block_on(
          features::orders::repo::get_local_file(node.state().pool, static_cast<std::int64_t>(order_id)));
      ASSERT_TRUE(local && local->staging_dir);
      std::filesystem::remove_all(*local->staging_dir);
    }
    const auto [status, body] = node.call(row.command, req);
    if (row.error_code.empty()) {
      ASSERT_EQ(status, 200U) << body.dump();
      if (!row.shape.empty()) test_support::expect_view_keys(body, row.shape);
      if (row.check) row.check(body);
    } else {
      EXPECT_EQ(status, 400U);
      if (row.error_code != "*") {
        EXPECT_EQ(body.at("code"), row.error_code) << body.dump();
      }
      const std::string message = body.at("message");
      if (row.message.ends_with("…")) {
        EXPECT_TRUE(message.starts_with(row.message.substr(0, row.message.size() - 3))) << message;
      } else {
        EXPECT_EQ(message, row.message);
      }
      if (row.check) row.check(body);
    }
    if (row.command == "start_upload" && row.error_code.empty()) {
      // The worker takes the upload and places it; the list then holds its order and no upload.
      ASSERT_TRUE(testing::eventually(
          [&] {
            const auto [list_status, list] = node.call("list_files");
            bool pending = false;
            for (const auto& entry : list) pending = pending || entry.contains("upload_id");
            return list_status == 200U && !list.empty() && !pending;
          },
          std::chrono::seconds(60)));
    }
  }
}

// Every provider refuses the owner's shards as busy with the order, as when another party's puts
// hold their room for it: once the order has waited, the files list tells its open slots stalled,
// and the cancellation of the unmatched part, which the window offers for them, returns the
// payment of every one.
TEST_F(UploadsOverControlPort, AnOrderEveryProviderShutsOutIsToldStalledAndItsPaymentComesBack) {
  using test_support::ProviderHarness;
  std::vector<std::unique_ptr<ProviderHarness>> providers;
  for (const std::size_t account : {2, 3, 4}) {
    providers.push_back(std::make_unique<ProviderHarness>(deployment(), account, ProviderHarness::Behaviour::ShutOut));
    rt.block_on(providers.back()->start("600000", 0));
  }
  struct Stop {
    std::vector<std::unique_ptr<ProviderHarness>>& providers;
    ~Stop() {
      for (auto& provider : providers) provider->stop();
    }
  } stop{providers};
  test_support::ControlPortNode node(rt, deployment(), dir.path() / "data");
  const auto file = dir.path() / "notes.txt";
  std::ofstream(file, std::ios::binary) << std::string(5000, 'n');
  ASSERT_EQ(node.call("import_wallet", json{{"private_key", deployment().accounts.at(1).private_key},
                                            {"password", "password 1"}})
                .status,
            200U);
  const auto [placed_status, placed] = node.call(
      "place_order_file",
      json{{"path", file.string()}, {"duration", 20}, {"price", {{"kind", "manual"}, {"price", "1000000"}}}, {"k", 1}});
  ASSERT_EQ(placed_status, 200U) << placed.dump();
  const std::string order_id = std::to_string(placed.at("order_id").get<std::uint64_t>());
  const auto entry = [&] {
    const auto [status, list] = node.call("list_files");
    EXPECT_EQ(status, 200U) << list.dump();
    for (const auto& listed : list) {
      if (listed.contains("order_id") && listed.at("order_id") == order_id) return listed;
    }
    return json(nullptr);
  };
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto sent_to = [](const auto& provider) { return provider->puts() > 0; };
        return std::all_of(providers.begin(), providers.end(), sent_to);
      },
      std::chrono::seconds(60)))
      << "the shards were not sent to every provider";
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto rows = rt.block_on(features::orders::repo::list_assignments(
            node.state().pool, static_cast<std::int64_t>(placed.at("order_id").get<std::uint64_t>())));
        const auto refused = [](const auto& row) { return row.state == "retry"; };
        return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), refused);
      },
      std::chrono::seconds(30)))
      << "every send was refused as busy";
  EXPECT_EQ(entry().at("stalled_slots"), json::array()) << "just placed, it is given its time";

  // As if placed long enough ago for every provider to have had its try.
  test_support::execute_sql(node.state().pool, "UPDATE chain_orders SET placed_at = placed_at - " +
                                                  std::to_string(features::orders::kStalledAfterSecs) +
                                                  " WHERE order_id = " + order_id);
  const json stalled = entry();
  EXPECT_EQ(stalled.at("status"), "matching");
  EXPECT_EQ(stalled.at("unsent_slots"), json::array());
  EXPECT_EQ(stalled.at("stalled_slots").dump(),
            R"([{"providers":1,"retrying":true,"slot":0},{"providers":1,"retrying":true,"slot":1},)"
            R"({"providers":1,"retrying":true,"slot":2}])");
  test_support::expect_view_keys(stalled, "StorageOrder");

  const auto [cancel_status, cancelled] = node.call("cancel_order", json{{"order_id", order_id}});
  ASSERT_EQ(cancel_status, 200U) << cancelled.dump();
  EXPECT_EQ(cancelled.at("cancelled_slots"), 3);
  EXPECT_EQ(cancelled.at("refunded"), placed.at("total_cost")) << "every slot's payment came back";
  const json after = entry();
  EXPECT_EQ(after.at("status"), "cancelled");
  EXPECT_EQ(after.at("stalled_slots"), json::array());
}

}  // namespace
}  // namespace vortan::app::commands
