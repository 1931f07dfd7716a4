// Making a file public on the dev chain: a file prepared for upload, its order placed with the
// prepared roots and sealed manifest and mirrored, then marked public by its owner through the
// real chain and keys adapters: the transaction is mined, the contract emits MarkedPublic and
// answers the key from publicKey, the mirror holds the key; a second call, a stranger, a missing
// order or manifest and a node without a wallet are refused without a transaction.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/runtime/clock.hpp"
#include "chain/calls.hpp"
#include "chain/rpc_values.hpp"
#include "features/chain_sync/service.hpp"
#include "features/keys/service.hpp"
#include "features/public_read/adapters/chain.hpp"
#include "features/public_read/adapters/keys.hpp"
#include "features/public_read/service.hpp"
#include "features/upload/service.hpp"
#include "features/wallet/sender.hpp"
#include "features/wallet/service.hpp"
#include "store/db/db.hpp"
#include "support/dev_chain.hpp"
#include "support/error_of.hpp"
#include "support/key_sender.hpp"
#include "support/test_node.hpp"
#include "test_support/temp_dir.hpp"
#include "vortan/codec/stream/encrypted_stream.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::features::public_read {
namespace {

using nlohmann::json;
using runtime::block_on;
using test_support::error_of;

// Builds the public-read service over one shared mirror and key store, and varies the chain client
// behind it, so the same order is seen by its owner, a stranger and nodes in different wallet
// states. Setup stores the files key, prepares and places an order on the chain and writes it to
// the mirror by hand, without a sync. The prepared file's own key is the expected value
// throughout. Refusals are checked by error text and code, and in two tests by comparing an
// account's transaction count on the chain before and after.
const chain::SigningOptions kMarkPublicPolls{std::chrono::milliseconds(20)};

// Account 1 owns the order and account 2 is the stranger. The order and its mirror row are made
// anew for each test, so a test may change them.
class MarkPublicOnDevChain : public test_support::DevChainTest {
 protected:
  void SetUp() override {
    DevChainTest::SetUp();
    // The files key must be set before the order is placed, since preparing the file reads it back
    // through unlocked_root_key.
    block_on(keys->set_root_key(SecretBytes(std::vector<std::uint8_t>(32, 0x42)), keys::KeySource::FilesPhrase));
    place_prepared_order();
  }

  // Signs with the named account's own key from the deployment, with no wallet involved. Changing
  // the account is how a test changes the caller.
  chain::ChainClient client_of(std::size_t account) const {
    return chain::connect_provider(test_support::chain_settings(deployment()))
        .with_sender(std::make_shared<test_support::KeySender>(
            deployment().rpc_url, deployment().accounts.at(account).private_key, kMarkPublicPolls));
  }

  // The client as the node builds it: its own sender over the wallet state, always attached.
  chain::ChainClient node_client(std::shared_ptr<wallet::WalletState> state) const {
    const auto settings = test_support::chain_settings(deployment());
    // The sender is attached whatever state the wallet is in, so a missing or locked wallet shows
    // up as an error from the call, not as a client without a sender.
    return chain::connect_provider(settings).with_sender(
        std::make_shared<wallet::sender::LocalSender>(settings, std::move(state), kMarkPublicPolls));
  }

  // The base address ends in three slashes on purpose: the expected link has a single one before
  // public/1.
  PublicReadService service_for(const chain::ChainClient& client) const {
    return PublicReadService(mirror, make_public_read_chain(client), make_files_key(keys), "https://vortan.example///");
  }

  // Order 1 of account 1 on a file prepared with the owner's files key, mirrored as placed.
  void place_prepared_order() {
    testing::write_file(dir / "notes.txt", std::vector<std::uint8_t>(5000, 'n'));
    // Kept in a named variable because prepare_file gets a span into its buffer, which must live
    // through the call. The span's fixed size requires exactly 32 bytes.
    const SecretBytes files_key = block_on(keys->unlocked_root_key());
    const upload::PrepareJob job{std::make_shared<std::atomic<bool>>(false), nullptr};
    prepared = upload::service::prepare_file(dir / "notes.txt", dir / "staging", job,
                                             std::span<const std::uint8_t, 32>(files_key.data(), 32), 1, 1);
    std::vector<chain::Hash> roots;
    std::vector<std::uint64_t> leaf_counts;
    // Roots and leaf counts are parallel lists, one entry per shard in the same order. The
    // contract call and the mirror row both use them.
    for (const auto& shard : prepared.shards) {
      roots.push_back(shard.root);
      leaf_counts.push_back(shard.leaf_count);
    }
    const auto owner = client_of(1);
    // The allowance has to be in place before the order, which is paid from the owner's tokens.
    block_on(owner.ensure_allowance(1'000'000'000));
    const auto placed = block_on(owner.send_call(chain::calls::place_order(
        1'000'000, 20, prepared.layout.shard_bytes, 1, roots, leaf_counts, prepared.manifest)));
    // A failure returns from this helper alone, but as it happens during SetUp, GoogleTest then
    // skips the test body.
    ASSERT_TRUE(placed.succeeded());
    // These values must agree with the call above: 20 periods at a step of 1 make 20 checks, and
    // the id is 1 for the first order placed. No key is filled in, so the row starts out as not
    // public.
    chain_sync::PlacedOrder order;
    order.order_id = 1;
    order.owner = deployment().accounts.at(1).address;
    order.duration = 20;
    order.step = 1;
    order.checks = 20;
    order.shard_bytes = prepared.layout.shard_bytes;
    order.k = 1;
    order.manifest = prepared.manifest;
    order.roots = roots;
    order.leaf_counts = leaf_counts;
    block_on(mirror->index_placed_order(order));
  }

  // The count at the latest block is the account's nonce, which grows by one with each mined
  // transaction. Equal values before and after mean that nothing from this account was mined in
  // between.
  std::uint64_t sent_by(std::size_t account) const {
    return chain::rpc_values::read_u64(
        chain().rpc("eth_getTransactionCount", json::array({deployment().accounts.at(account).address, "latest"})),
        "count");
  }

  // Members are built from top to bottom and destroyed in reverse. The pool needs the directory,
  // the mirror and wallet need the pool and clock, and the keys need the wallet, so this order has
  // to stay.
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  std::shared_ptr<const runtime::Clock> clock = std::make_shared<runtime::SystemClock>();
  std::shared_ptr<chain_sync::ChainSyncService> mirror = std::make_shared<chain_sync::ChainSyncService>(pool, clock, 0);
  std::shared_ptr<wallet::WalletState> wallet = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  std::shared_ptr<keys::KeysService> keys = std::make_shared<keys::KeysService>(dir.path(), pool, wallet);
  // Filled during SetUp and kept for its file key, which the tests compare with what gets
  // published.
  upload::PreparedFile prepared;
};

TEST_F(MarkPublicOnDevChain, PublishesTheManifestsKeyOnceAndRecordsIt) {
  const auto owner = client_of(1);
  const auto service = service_for(owner);
  // Read after SetUp, so that writing the order to the mirror is not counted.
  const std::uint64_t changes_before = mirror->changes;

  const auto outcome = block_on(service.mark_public(1));
  EXPECT_EQ(outcome.public_url, "https://vortan.example/public/1");
  // The 0x prefix and 64 hex digits of a 32-byte hash.
  ASSERT_EQ(outcome.tx_hash.size(), 66U);
  const auto receipt = chain().rpc("eth_getTransactionReceipt", json::array({outcome.tx_hash}));
  EXPECT_EQ(receipt["status"], "0x1");
  // Taken from the preparation step, not from the service's answer, so a match shows that the
  // service recovered the right key from the manifest.
  const std::string key_text = hex::encode_prefixed(prepared.file_key);
  // The first topic of an event is the Keccak hash of its signature, written without spaces or
  // parameter names.
  const auto topic = hex::encode_prefixed(core::merkle::keccak256(std::string_view("MarkedPublic(uint64,bytes32)")));
  bool emitted = false;
  for (const auto& log : receipt["logs"]) {
    // The data must equal the key exactly, so the key is the event's one unindexed value.
    emitted = emitted || (log["topics"][0] == topic && log["data"] == key_text);
  }
  EXPECT_TRUE(emitted) << receipt.dump();
  const auto published = block_on(owner.read(chain::calls::public_key(1)));
  // The call answers more than one value; the key is the second.
  EXPECT_EQ(published[1], prepared.file_key);

  const auto row = block_on(mirror->get_order(1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_key, key_text);
  // Exactly one change is announced for the one update.
  EXPECT_EQ(mirror->changes, changes_before + 1);

  // Counted after the first call has been mined, so the comparison below covers the second call
  // alone.
  const std::uint64_t sent = sent_by(1);
  const auto again = error_of(service.mark_public(1));
  EXPECT_EQ(again.text(), "This file is already public.");
  EXPECT_EQ(again.code(), ErrorCode::Conflict);
  EXPECT_EQ(sent_by(1), sent) << "nothing is sent the second time";
}

TEST_F(MarkPublicOnDevChain, RefusalsSendNothing) {
  // Taken after SetUp, whose own transactions also raise the owner's count.
  const std::uint64_t owner_sent = sent_by(1);
  const std::uint64_t stranger_sent = sent_by(2);

  // This client could sign and send, so the refusal comes from comparing the caller with the
  // order's owner.
  const auto stranger = error_of(service_for(client_of(2)).mark_public(1));
  EXPECT_EQ(stranger.text(), "Only the data owner can make this file public.");
  EXPECT_EQ(stranger.code(), ErrorCode::Unauthorized);

  // No order 9 exists in the mirror.
  const auto missing = error_of(service_for(client_of(1)).mark_public(9));
  EXPECT_EQ(missing.display(), "not found: Order not found.");

  // The node's own sender, attached for the whole run, over a node without a wallet.
  const auto no_wallet = error_of(service_for(node_client(wallet)).mark_public(1));
  EXPECT_EQ(no_wallet.text(), "No wallet to sign the transaction: create, import or connect one first.");
  EXPECT_EQ(no_wallet.code(), ErrorCode::Locked);

  // The owner's in-node wallet after a restart, still locked: it is the owner, and only the send
  // is refused, for the lock.
  const auto key = hex::decode(deployment().accounts.at(1).private_key.substr(2));
  // Made from account 1's key, so the ownership check passes and the lock is what remains to
  // refuse the call.
  const auto signer = wallet::LocalSigner::from_secret(SecretBytes(std::span<const std::uint8_t>(*key)));
  block_on(wallet::service::save_wallet(*wallet, signer, SecretBytes(std::string_view("password 1"))));
  // A second state over the same database and directory stands for the restarted node. Restoring
  // it takes no password, so the wallet is known but cannot sign.
  auto restarted = std::make_shared<wallet::WalletState>(pool, dir.path(), clock);
  block_on(wallet::service::restore(*restarted));
  const auto locked = error_of(service_for(node_client(restarted)).mark_public(1));
  EXPECT_EQ(locked.text(), "The wallet is locked or not connected.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);

  // The order itself stays and just its manifest goes. This comes last because the cases above
  // need the manifest in place.
  block_on(pool.run([](db::Connection& c) { c.execute("UPDATE chain_orders SET manifest = NULL WHERE order_id = 1"); }));
  const auto no_manifest = error_of(service_for(client_of(1)).mark_public(1));
  EXPECT_EQ(no_manifest.display(), "not found: The file manifest is not available yet.");

  // Compared once at the end, so the counts cover each refusal above, including those made through
  // the node's own sender.
  EXPECT_EQ(sent_by(1), owner_sent);
  EXPECT_EQ(sent_by(2), stranger_sent);
}

TEST_F(MarkPublicOnDevChain, ALockedFilesKeyIsRefusedBeforeAnythingIsSent) {
  // A new key service on the same directory and database stands in for one that was not unlocked:
  // the key set in SetUp lives in the other instance.
  auto locked_keys = std::make_shared<keys::KeysService>(dir.path(), pool, wallet);
  const PublicReadService service(mirror, make_public_read_chain(client_of(1)), make_files_key(locked_keys), "");
  const auto locked = error_of(service.mark_public(1));
  EXPECT_EQ(locked.text(), "The encryption key is locked. Enter your password to unlock it.");
  // The refused call must also leave the mirror row without a key.
  EXPECT_EQ(block_on(mirror->get_order(1))->file_key, std::nullopt);
}

}  // namespace
}  // namespace vortan::features::public_read
