// The download and public-link commands posted to a whole node's control port on the dev chain:
// an order placed on chain by the node's wallet is made public (the link, the transaction, the
// refusal of a second time) and then meets the public path; an order only the node's mirror knows,
// served by a provider on 127.0.0.1, comes back through download_wait and through a job of
// download_file, whose one event the node pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/hex.hpp"
#include "chain/calls.hpp"
#include "features/chain_sync/service.hpp"
#include "features/keys/service.hpp"
#include "net/endpoint_addr.hpp"
#include "net/node_key.hpp"
#include "net/quic/peer_net.hpp"
#include "support/control_port_node.hpp"
#include "support/dev_chain.hpp"
#include "support/peer_exchanges.hpp"
#include "support/prepared_order.hpp"
#include "support/view_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::app::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Kept apart from order 1, the one placed on chain. The requests in the tests spell it out as
// "900", so change them together.
constexpr std::uint64_t kMirroredOrder = 900;

void write_text(const std::filesystem::path& path, std::string_view text) {
  testing::write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Turns text into the same type that read_file results are compared with.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Works with one prepared file under two orders. Order 1 is on chain but no provider serves it;
// order 900 is only in the mirror, with its shards held by a local server. Each test first places
// order 1 and then mirrors 900, since the second step reuses the manifest made by the first.
class DownloadsOverControlPort : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    // The user's own XDG settings name their download folder.
    std::filesystem::create_directories(dir.path() / "config");
    // The folder name contains a space and is given relative to $HOME, so it resolves to
    // home/Saved files only if the quotes and the variable are both handled. The desktop entry
    // ahead of it has to be passed over.
    write_text(dir.path() / "config" / "user-dirs.dirs",
                        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                        "XDG_DOWNLOAD_DIR=\"$HOME/Saved files\"\n");
    test_support::ControlPortNode::Options options;
    // The two paths are captured by value because the function moves into the node and is called
    // after SetUp has returned.
    options.environment = [home = (dir.path() / "home").string(),
                           config = (dir.path() / "config").string()](const std::string& name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      if (name == "XDG_CONFIG_HOME") return config;
      // Every other variable reads as unset, so the settings of whoever runs the tests do not
      // reach the node.
      return std::nullopt;
    };
    node_ = std::make_unique<test_support::ControlPortNode>(rt, deployment(), dir.path() / "data", std::move(options));
    // The node's own tasks hold the services too (the challenge sweep, for one).
    downloads_held = node().state().download.use_count();
    challenges_held = node().state().challenges.use_count();
  }

  // Lets every download job and the checks it started end before the node goes.
  void TearDown() override {
    // Jobs outlive the command that started them, and the only sign of them here is the reference
    // they hold. After 60 seconds the wait is given up with a recorded failure, so a stuck job
    // cannot hang the whole run.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (node().state().download.use_count() > downloads_held ||
           node().state().challenges.use_count() > challenges_held) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "a download job never ended";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The node goes before the provider it downloads from, and both before the base class takes
    // down its own part.
    node_.reset();
    provider->close();
    DevChainTest::TearDown();
  }

  test_support::ControlPortNode& node() { return *node_; }

  // The node's wallet is dev account 1; order 1 is its order on chain, sealed under its files key.
  void place_order_on_chain() {
    // Importing with a password also leaves the wallet unlocked, which the root key read and the
    // transactions below depend on.
    const auto imported = node().call("import_wallet", json{{"private_key", deployment().accounts.at(1).private_key},
                                                          {"password", "download commands"}});
    ASSERT_EQ(imported.status, 200U) << imported.body.dump();
    const SecretBytes key = rt.block_on(node().state().keys->unlocked_root_key());
    // The prepared order was sealed without this node's key. Resealing the manifest under the root
    // key is what lets the node open the file as its owner, and the result is kept for the
    // mirrored order as well.
    manifest = test_support::resealed_manifest(order, std::span<const std::uint8_t, 32>(key.data(), 32), "notes.txt");
    std::vector<chain::Hash> roots;
    std::vector<std::uint64_t> leaf_counts;
    // Both lists follow the order of the shards, so the entry at an index describes the slot of
    // that number.
    for (const auto& shard : order.prepared.shards) {
      roots.push_back(shard.root);
      leaf_counts.push_back(shard.leaf_count);
    }
    const auto& chain = node().state().chain;
    // Placing an order takes payment from the wallet's tokens, so the allowance has to be in place
    // before the call is sent.
    rt.block_on(chain.ensure_allowance(1'000'000'000));
    const auto placed = rt.block_on(chain.send_call(
        chain::calls::place_order(1'000'000, 20, order.prepared.layout.shard_bytes, 2, roots, leaf_counts, manifest)));
    ASSERT_TRUE(placed.succeeded());
    // Writes the mirror's row by hand instead of waiting for a sync. The id 1 holds because this
    // is the first order on the chain, and the terms have to repeat those sent in the call above,
    // such as the duration of 20.
    features::chain_sync::PlacedOrder row;
    row.order_id = 1;
    row.owner = deployment().accounts.at(1).address;
    row.duration = 20;
    row.step = 1;
    row.checks = 20;
    row.shard_bytes = order.prepared.layout.shard_bytes;
    row.k = 2;
    row.manifest = manifest;
    row.roots = roots;
    row.leaf_counts = leaf_counts;
    rt.block_on(node().state().chain_sync->index_placed_order(row));
  }

  // The same file as an order that only the mirror knows, its shards served on 127.0.0.1.
  void mirror_served_order() {
    // One server holds the shards of all slots, filed under the mirrored order's id and the slot
    // number.
    for (std::uint32_t slot = 0; slot < order.shards.size(); ++slot) server->hold(kMirroredOrder, slot, order.shards[slot]);
    const std::string endpoint = net::endpoint_addr_json(testing::loopback_addr(*provider));
    std::vector<test_support::MirroredSlot> slots;
    for (std::uint32_t slot = 0; slot < order.shards.size(); ++slot) {
      // Makes a distinct 20-byte address per slot from 39 zeros and one digit, so slot 2 ends in
      // 02. That gives the right length only for slots 0 to 9. All of them share the one endpoint.
      slots.push_back({"0x" + std::string(39, '0') + std::to_string(slot), endpoint});
    }
    test_support::mirror_order(node().state().pool, kMirroredOrder, deployment().accounts.at(1).address, order, slots);
    // Needs place_order_on_chain() to have run, because the manifest member is empty until then.
    test_support::store_manifest(node().state().pool, kMirroredOrder, manifest);
  }

  // Polls the recorded events every 10 milliseconds for up to 60 seconds and returns the first
  // with this job id; events without an id are skipped. On timeout it records a failure and
  // returns null, on which a caller's at() throws.
  json event_of(const std::string& job_id) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, payload] : node().sink().events()) {
        if (name == "node://download-progress" && payload.value("job_id", "") == job_id) return payload;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no event for job " << job_id;
    return json();
  }

  // The order of these members matters, as they are initialised from top to bottom: the provider
  // is started on this runtime and is given the server, and the prepared order is cut from the
  // plaintext.
  runtime::Runtime rt{4};
  testing::TempDir dir;
  std::unique_ptr<test_support::ControlPortNode> node_;
  long downloads_held = 0;
  long challenges_held = 0;
  std::shared_ptr<test_support::ShardServer> server = std::make_shared<test_support::ShardServer>();
  std::shared_ptr<net::quic::PeerNet> provider =
      rt.block_on(net::quic::start(std::nullopt, config::NetworkConfig{}, net::NodeKey::generate(), server));
  // The bytes every successful download is compared with, so a file rebuilt wrongly shows up even
  // when the command reports success.
  std::vector<std::uint8_t> plaintext = testing::random_bytes(150'000, 9);
  test_support::PreparedOrder order = test_support::prepare_order(dir / "source", "notes.txt", plaintext, 2);
  std::vector<std::uint8_t> manifest;
};

// Runs a table of requests against one node, where later rows rely on what earlier ones changed,
// and checks the stored key and the downloaded file at the end.
TEST_F(DownloadsOverControlPort, EachCommandOnce) {
  place_order_on_chain();
  mirror_served_order();
  const std::string out = (dir / "out").string();
  struct Case {
    const char* command;
    json req;
    const char* error_code;  // null: the command answers 200
    const char* message;     // the error's message
  };
  // Order matters. "+01" is read as 1 and makes that order public, so the second request is
  // refused. The public download of order 1 then gets past that check and fails for want of
  // providers. Order 900 was never marked, so its public download is refused, while the owner's
  // own download of it succeeds.
  const Case cases[] = {
      {"mark_public", {{"order_id", "+01"}}, nullptr, nullptr},
      {"mark_public", {{"order_id", "1"}}, "INVALID_INPUT", "This file is already public."},
      {"mark_public", {{"order_id", "9"}}, "NOT_FOUND", "Order not found."},
      {"mark_public", {{"order_id", "one"}}, "INVALID_INPUT", "Invalid order_id."},
      {"download_wait", {{"order_id", "1"}, {"dest_dir", out}, {"public", true}}, "TRANSPORT_ERROR",
       "Not enough providers hold this file to rebuild it."},
      {"download_wait", {{"order_id", "900"}, {"dest_dir", out}, {"public", true}}, "WALLET_LOCKED",
       "The owner has not made this file public."},
      {"download_wait", {{"order_id", "900"}, {"dest_dir", out}}, nullptr, nullptr},
      {"download_wait", {{"order_id", "900"}}, "INVALID_INPUT", "Invalid request: missing field `dest_dir`."},
      {"download_file", {{"order_id", "900"}, {"dest_dir", (dir / "job").string()}}, nullptr, nullptr},
      {"download_file", {{"order_id", "-900"}}, "INVALID_INPUT", "Invalid order_id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.req.dump());
    const auto reply = node().call(c.command, c.req);
    if (c.error_code != nullptr) {
      // Compares the whole body, so an error must carry its code and message and nothing else.
      EXPECT_EQ(reply.body, (json{{"code", c.error_code}, {"message", c.message}}));
      continue;
    }
    EXPECT_EQ(reply.status, 200U) << reply.body.dump();
    // This command answers only when the download is over, so its result is checked through the
    // file itself, after the loop.
    if (std::string(c.command) == "download_wait") continue;
    test_support::expect_command_keys(reply.body, c.command);
    if (std::string(c.command) == "download_file") {
      // download_file answers with a job id at once; waiting for that job's event is what shows
      // where the file went.
      EXPECT_EQ(event_of(reply.body.at("job_id")).at("saved_to"), (dir / "job" / "notes.txt").string());
    }
  }

  const auto row = rt.block_on(node().state().chain_sync->get_order(1));
  ASSERT_TRUE(row);
  // Making the order public also puts its file key into the mirror's row, in prefixed hex.
  EXPECT_EQ(row->file_key, hex::encode_prefixed(order.prepared.file_key));
  EXPECT_EQ(testing::read_file(dir / "out" / "notes.txt"), plaintext);
}

TEST_F(DownloadsOverControlPort, ThePublicLinkAndTheJobsEvent) {
  place_order_on_chain();
  mirror_served_order();
  const auto marked = node().call("mark_public", json{{"order_id", "1"}});
  ASSERT_EQ(marked.status, 200U) << marked.body.dump();
  EXPECT_EQ(marked.body.at("public_url"), "http://localhost:5173/public/1");
  const std::string tx_hash = marked.body.at("tx_hash");
  // Asks the chain itself about the returned hash. A status of 0x1 means the transaction was mined
  // and did not revert.
  const auto receipt = chain().rpc("eth_getTransactionReceipt", json::array({tx_hash}));
  EXPECT_EQ(receipt.at("status"), "0x1");
  EXPECT_NE(marked.body.at("gas_paid"), "0") << "the fee of the mined transaction";

  // Without a folder the file goes to the user's download folder, beside what they saved there
  // before: nothing of theirs is replaced, a second download included.
  const auto saved = dir.path() / "home" / "Saved files";
  // The folder is created here with a file of the same name in it, so the very first download
  // already meets a clash.
  std::filesystem::create_directories(saved);
  write_text(saved / "notes.txt", "the user's own notes");
  // The first download finds notes.txt taken and becomes "notes (1).txt"; the second finds both
  // taken and becomes "notes (2).txt".
  for (const char* name : {"notes (1).txt", "notes (2).txt"}) {
    SCOPED_TRACE(name);
    const auto started = node().call("download_file", json{{"order_id", "900"}});
    ASSERT_EQ(started.status, 200U) << started.body.dump();
    const json event = event_of(started.body.at("job_id"));
    test_support::expect_event_keys(event, "node://download-progress");
    EXPECT_EQ(event.at("saved_to"), (saved / name).string()) << event.dump();
    EXPECT_EQ(testing::read_file(saved / name), plaintext);
  }
  // Read after both downloads, to show that neither wrote over the file that was there first.
  EXPECT_EQ(testing::read_file(saved / "notes.txt"), bytes_of("the user's own notes"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "downloads")) << "the data folder is no place for the user's files";
}

}  // namespace
}  // namespace vortan::app::commands
