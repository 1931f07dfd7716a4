// The wallet row, the wallet state and its service, and the local sender's choice of signer, over
// a real database file: a restart leaves an in-node wallet locked, the read permit is reused only
// for the wallet it was signed for, and the browser wallet takes over only without an unlocked key.
#include "features/wallet/service.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/runtime/virtual_clock.hpp"
#include "base/text.hpp"
#include "features/public_read/service.hpp"
#include "features/wallet/repo.hpp"
#include "features/wallet/sender.hpp"
#include "store/db/db.hpp"
#include "support/error_of.hpp"
#include "test_support/temp_dir.hpp"

namespace vortan::features::wallet {
namespace {

using chain::Address;
using chain::Bytes;
using chain::Hash;
using chain::Receipt;
using chain::U256;
using runtime::block_on;
using test_support::error_of;

// Two different keys, so that the tests can switch from one in-node wallet to another.
const std::string kKey = "7a28b5ba57c53603b0b07b56bba752f7784bf506fa95edc395f5cf6c7514fe9d";
const std::string kOtherKey = "0000000000000000000000000000000000000000000000000000000000000001";

LocalSigner signer_of(const std::string& digits) {
  const auto bytes = hex::decode(digits);
  return LocalSigner::from_secret(SecretBytes(std::span<const std::uint8_t>(*bytes)));
}

// A browser wallet that records what reaches it.
class FakeBrowserSender final : public chain::WalletSender {
 public:
  explicit FakeBrowserSender(Address address) : address_(address) {}
  Address address() const override { return address_; }
  // The arguments are taken by value because a coroutine may run after the caller's expression has
  // ended; references could then dangle.
  runtime::Task<Receipt> send_and_wait(Address to, Bytes data, U256 value) const override {
    calls.push_back({"send_and_wait", to, data, value});
    co_return Receipt{};
  }
  runtime::Task<Hash> send(Address to, Bytes data, U256 value) const override {
    calls.push_back({"send", to, data, value});
    // A value that the tests can recognize, to show that the sender hands back the browser
    // wallet's own hash.
    co_return Hash{7};
  }
  // Answers true where an in-node wallet gives false, so the answer also tells which signer was
  // chosen.
  runtime::Task<bool> confirms_in_browser() const override { co_return true; }
  runtime::Task<std::string> sign_message(std::string message) const override {
    signed_messages.push_back(message);
    // Not a real signature, only a mark that shows in a permit where its signature came from.
    co_return "0xbrowser";
  }

  struct Call {
    std::string operation;
    Address to;
    Bytes data;
    U256 value;
  };
  // Mutable because the overridden methods are const and still have to record their calls.
  mutable std::vector<Call> calls;
  mutable std::vector<std::string> signed_messages;

 private:
  Address address_;
};

// Gives each test its own folder, database, clock and wallet state, with no wallet saved yet.
class WalletService : public ::testing::Test {
 protected:
  // Stands for a new process: the unlocked key goes with the old state, while the database and key
  // files stay. The comma operator makes sure that the new state is in place before restore runs
  // on it. A sender made earlier would still hold the old state.
  void restart() { state = std::make_shared<WalletState>(pool, dir.path(), clock), block_on(service::restore(*state)); }

  // The sender shares the state through its pointer, so it sees wallets saved after it was made.
  sender::LocalSender local_sender() const { return sender::LocalSender(config::ChainConfig{}, state); }

  std::optional<repo::WalletRow> stored_row() const {
    return block_on(pool.run([](db::Connection& c) { return repo::get_wallet(c); }));
  }

  // The order of the members matters. The database needs the folder and the state needs the pool
  // and the clock; destruction runs in reverse, so the state goes first and the folder last.
  testing::TempDir dir;
  db::Pool pool = block_on(db::open(dir / "node.db"));
  // Time moves only when a test advances it, so expiry times can be compared exactly.
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(1'700'000'000, runtime::VirtualClock::Mode::Manual);
  std::shared_ptr<WalletState> state = std::make_shared<WalletState>(pool, dir.path(), clock);
};

TEST_F(WalletService, RowReadsBackAndKeepsItsFirstTime) {
  EXPECT_FALSE(stored_row().has_value());
  block_on(pool.run([](db::Connection& c) {
    repo::save_wallet_row(c, repo::kLocalKind, "0xaa", std::string("/k/0xaa"), 10);
    repo::save_wallet_row(c, repo::kMetamaskKind, "0xbb", std::nullopt, 20);
  }));
  // There is a single wallet row. The second save replaces the kind and address and also clears
  // the key file path, which a MetaMask wallet does not have.
  EXPECT_EQ(stored_row(), (repo::WalletRow{"metamask", "0xbb", std::nullopt}));
  // The second save passed 20, but the time of the first one is kept.
  EXPECT_EQ(block_on(pool.run([](db::Connection& c) { return c.query_one<std::int64_t>("SELECT created_at FROM wallet"); })),
            10);
}

TEST_F(WalletService, SavedWalletIsUnlockedUntilARestart) {
  const auto signer = signer_of(kKey);
  EXPECT_EQ(block_on(service::save_wallet(*state, signer, SecretBytes(std::string_view("password 1")))),
            signer.address().text());
  const auto row = stored_row();
  // The row holds the path of the key file, named after the address, and not the key.
  EXPECT_EQ(row, (repo::WalletRow{"local", signer.address().text(), (dir / "keystore" / signer.address().text()).string()}));
  EXPECT_EQ(state->address(), signer.address());
  EXPECT_EQ(block_on(service::hosting_signer(*state)).address(), signer.address());

  restart();
  // The first flag tells a browser wallet and the second an unlocked one; after a restart the
  // in-node wallet has neither.
  EXPECT_EQ(block_on(service::wallet_info(*state)), (WalletInfo{signer.address().text(), false, false}));
  // The address is known from the row, so that the owner's views look at the right wallet.
  EXPECT_EQ(state->address(), signer.address());
  const auto locked = error_of(service::hosting_signer(*state));
  EXPECT_EQ(locked.text(), "The wallet is locked. Enter your password to unlock it.");
  EXPECT_EQ(locked.code(), ErrorCode::Locked);
  // Nothing signs until the unlock: a permit asks for the password.
  const auto unsigned_permit = error_of(service::read_permit(*state));
  EXPECT_EQ(unsigned_permit.text(), "The wallet is locked. Enter your password to unlock it.");
  EXPECT_EQ(unsigned_permit.code(), ErrorCode::Locked);

  // The password opens the key file again and puts the signer back into the state, so the second
  // flag becomes true.
  EXPECT_EQ(block_on(service::unlock(*state, SecretBytes(std::string_view("password 1")))).address(), signer.address());
  EXPECT_EQ(block_on(service::wallet_info(*state)), (WalletInfo{signer.address().text(), false, true}));
}

TEST_F(WalletService, EveryWayToMissTheWalletSaysTheSameSentence) {
  struct Case {
    const char* name;
    NodeError error;
    NodeError::Kind kind;
    std::optional<ErrorCode> code;
  };
  // The sentence is shared, but the kind and code depend on who asks: hosting answers NotReady, a
  // read permit Locked, and unlock a plain NotFound error that carries no code.
  const Case cases[] = {
      {"Locked", service::no_wallet_error(ErrorCode::Locked), NodeError::Kind::Coded, ErrorCode::Locked},
      {"NotReady", service::no_wallet_error(ErrorCode::NotReady), NodeError::Kind::Coded, ErrorCode::NotReady},
      {"NotFound", service::no_wallet_error(ErrorCode::NotFound), NodeError::Kind::NotFound, std::nullopt},
      {"hosting signer", error_of(service::hosting_signer(*state)), NodeError::Kind::Coded, ErrorCode::NotReady},
      {"read permit", error_of(service::read_permit(*state)), NodeError::Kind::Coded, ErrorCode::Locked},
      {"unlock", error_of(service::unlock(*state, SecretBytes(std::string_view("password 1")))), NodeError::Kind::NotFound,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), "No wallet yet: create, import or connect one first.") << c.name;
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.code(), c.code) << c.name;
  }
}

TEST_F(WalletService, CreatedWalletComesFromItsPhraseAndChecksThePasswordFirst) {
  // Seven characters, one too few. The check comes before any write, so neither a row nor the
  // keystore folder may exist afterwards.
  const auto short_password = error_of(service::create_wallet(*state, SecretBytes(std::string_view("1234567"))));
  EXPECT_EQ(short_password.text(), "The password needs at least 8 characters.");
  EXPECT_FALSE(stored_row().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "keystore"));

  const auto created = block_on(service::create_wallet(*state, SecretBytes(std::string_view("password 1"))));
  EXPECT_EQ(text::split_whitespace(created.phrase.text()).size(), 12U);
  // Importing the returned phrase must lead to the same address; otherwise the phrase shown to the
  // owner could not restore the wallet.
  EXPECT_EQ(created.address, import_key({created.phrase.text(), "password 1"}));
  EXPECT_EQ(block_on(service::wallet_info(*state)), (WalletInfo{created.address, false, true}));
  // Creating again is allowed while a wallet exists, and it draws a new phrase.
  EXPECT_NE(block_on(service::create_wallet(*state, SecretBytes(std::string_view("password 1")))).address,
            created.address);
}

TEST_F(WalletService, HostingNeedsAnInNodeWallet) {
  const auto none = error_of(service::hosting_signer(*state));
  EXPECT_EQ(none.text(), "No wallet yet: create, import or connect one first.");
  EXPECT_EQ(none.code(), ErrorCode::NotReady);
  const auto permit = error_of(service::read_permit(*state));
  EXPECT_EQ(permit.text(), "No wallet yet: create, import or connect one first.");
  EXPECT_EQ(permit.code(), ErrorCode::Locked);

  const Address browser = *Address::parse("0x3000000000000000000000000000000000000003");
  block_on(service::save_wallet(*state, signer_of(kKey), SecretBytes(std::string_view("password 1"))));
  // Saved after an in-node wallet on purpose: the change must also drop the key that was unlocked
  // in memory, or the old wallet would go on signing.
  block_on(service::save_browser_wallet(*state, browser));
  EXPECT_FALSE(block_on(service::unlocked_signer(*state)).has_value());
  // A browser wallet counts as unlocked even though no browser sender is attached yet.
  EXPECT_EQ(block_on(service::wallet_info(*state)), (WalletInfo{browser.text(), true, true}));
  const auto metamask = error_of(service::hosting_signer(*state));
  EXPECT_EQ(metamask.text(), "Hosting needs a wallet created or imported in the node; MetaMask can only rent storage.");
  EXPECT_EQ(metamask.code(), ErrorCode::MetamaskCannotHost);
  restart();
  // Restoring reads the address from the row, which works for a browser wallet too, without any
  // key file.
  EXPECT_EQ(state->address(), browser);
}

TEST_F(WalletService, ReadPermitIsReusedWhileMoreThanAnHourIsLeft) {
  const auto signer = signer_of(kKey);
  block_on(service::save_wallet(*state, signer, SecretBytes(std::string_view("password 1"))));
  const auto first = block_on(service::read_permit(*state));
  EXPECT_EQ(first.owner, signer.address().text());
  // A permit lasts one day, 86,400 seconds from the clock's present time.
  EXPECT_EQ(first.expiry, 1'700'000'000U + 86'400U);
  // 0x and two digits for each of 65 bytes: 32 for r, 32 for s and one for the recovery value.
  ASSERT_EQ(first.sig.size(), 132U);
  const auto bytes = hex::decode(first.sig);
  chain::Signature signature;
  std::copy(bytes->begin(), bytes->begin() + 32, signature.r.begin());
  std::copy(bytes->begin() + 32, bytes->begin() + 64, signature.s.begin());
  // The last byte is 27 or 28, and taking away 27 leaves the parity, 0 or 1. A smaller byte would
  // wrap round in the cast below, so the test stops here.
  ASSERT_GE((*bytes)[64], 27);
  signature.y_parity = static_cast<std::uint8_t>((*bytes)[64] - 27);
  // The message is rebuilt from the permit's own owner and expiry, so recovery succeeds only if
  // both of them were signed.
  const auto message = public_read::read_permit_message(first.owner, first.expiry);
  EXPECT_EQ(chain::recover_address(personal_message_hash(message), signature), signer.address());

  // This leaves 3,601 seconds, just over an hour, so the same permit comes back. One second more
  // leaves exactly 3,600, which is no longer enough, and a new one is signed.
  clock->advance(std::chrono::seconds(86'400 - 3'601));
  EXPECT_EQ(block_on(service::read_permit(*state)), first);
  clock->advance(std::chrono::seconds(1));
  const auto renewed = block_on(service::read_permit(*state));
  EXPECT_EQ(renewed.expiry, clock->now() + 86'400);
  // The renewed permit replaces the old one and is reused in its turn.
  EXPECT_EQ(block_on(service::read_permit(*state)), renewed);
}

TEST_F(WalletService, ReadPermitOfAnotherWalletIsNeverReused) {
  block_on(service::save_wallet(*state, signer_of(kKey), SecretBytes(std::string_view("password 1"))));
  const auto first = block_on(service::read_permit(*state));
  const auto other = signer_of(kOtherKey);
  block_on(service::save_wallet(*state, other, SecretBytes(std::string_view("password 1"))));
  // The clock has not moved, so the first permit still has its full day. Only the change of owner
  // can cause a new signature.
  const auto second = block_on(service::read_permit(*state));
  EXPECT_EQ(second.owner, other.address().text());
  EXPECT_NE(second.sig, first.sig);

  // A browser wallet signs when no in-node key is unlocked.
  const Address browser = *Address::parse("0x3000000000000000000000000000000000000003");
  const auto fake = std::make_shared<FakeBrowserSender>(browser);
  block_on(service::save_browser_wallet(*state, browser));
  // Saving the browser wallet stores its address; the object that signs is attached separately,
  // and the permit needs both.
  state->set_browser_sender(fake);
  const auto third = block_on(service::read_permit(*state));
  EXPECT_EQ(third, (net::wire::ReadAuth{browser.text(), clock->now() + 86'400, "0xbrowser"}));
  // Comparing the whole list checks the exact text and also that the browser was asked only once.
  EXPECT_EQ(fake->signed_messages,
            std::vector<std::string>{"vortan-read:" + browser.text() + ":" + std::to_string(clock->now() + 86'400)});
}

TEST_F(WalletService, LocalSenderFollowsTheWalletState) {
  // Made before any wallet exists and used to the end, so every later answer shows that it reads
  // the state anew at each call.
  const auto sender = local_sender();
  // With no wallet the address is zero rather than an error, while sending is refused.
  EXPECT_TRUE(sender.address().is_zero());
  EXPECT_FALSE(block_on(sender.confirms_in_browser()));
  for (auto error : {error_of(sender.send_and_wait(Address{}, {}, 0)), error_of(sender.send(Address{}, {}, 0))}) {
    EXPECT_EQ(error.text(), "The wallet is locked or not connected.");
    EXPECT_EQ(error.code(), ErrorCode::Locked);
  }
  // Signing is refused with its own sentence and code, different from those for sending.
  const auto cannot_sign = error_of(sender.sign_message("x"));
  EXPECT_EQ(cannot_sign.text(), "This wallet cannot sign messages.");
  EXPECT_EQ(cannot_sign.code(), ErrorCode::NotReady);

  // A MetaMask wallet before the bridge connects: its address, but nothing to send with.
  const Address browser = *Address::parse("0x3000000000000000000000000000000000000003");
  block_on(service::save_browser_wallet(*state, browser));
  EXPECT_EQ(sender.address(), browser);
  EXPECT_EQ(error_of(sender.send(Address{}, {}, 0)).code(), ErrorCode::Locked);

  const auto fake = std::make_shared<FakeBrowserSender>(browser);
  state->set_browser_sender(fake);
  const Address to = *Address::parse("0x4000000000000000000000000000000000000004");
  block_on(sender.send_and_wait(to, Bytes{1, 2}, 5));
  // The hash is the browser wallet's own, passed through unchanged.
  EXPECT_EQ(block_on(sender.send(to, Bytes{3}, 6)), Hash{7});
  ASSERT_EQ(fake->calls.size(), 2U);
  EXPECT_EQ(fake->calls[0].operation, "send_and_wait");
  EXPECT_EQ(fake->calls[0].to, to);
  EXPECT_EQ(fake->calls[0].data, (Bytes{1, 2}));
  EXPECT_EQ(fake->calls[0].value, 5);
  EXPECT_EQ(fake->calls[1].data, (Bytes{3}));
  EXPECT_TRUE(block_on(sender.confirms_in_browser()));
  // Refused although the attached browser wallet can sign: this sender does not pass messages on
  // to it, while read permits reach it through the service.
  EXPECT_EQ(error_of(sender.sign_message("x")).code(), ErrorCode::NotReady);

  // An in-node wallet made later in the run takes precedence over the attached browser wallet.
  const auto signer = signer_of(kKey);
  block_on(service::save_wallet(*state, signer, SecretBytes(std::string_view("password 1"))));
  EXPECT_EQ(sender.address(), signer.address());
  EXPECT_FALSE(block_on(sender.confirms_in_browser()));
  // Still the two earlier calls: asking for the address and the confirmation sent nothing more to
  // the browser.
  EXPECT_EQ(fake->calls.size(), 2U);
}

}  // namespace
}  // namespace vortan::features::wallet
