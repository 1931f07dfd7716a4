// The node's one wallet: the shared in-memory state (the unlocked in-node key, the address in
// use, the attached browser-wallet sender, the last read permit) and the operations that the
// wallet commands and the other features use on it. The durable side is repo.hpp and
// keystore.hpp; the keystore format and folder are part of the wallet's face, because the keys
// feature keeps the files key in them too. WalletState is safe to use from any thread and task.
//
// Lock order: the permit cache, then the address, then the signer, then the browser sender; every
// lock but the permit cache is held only to copy or swap a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/sync.hpp"
#include "base/secret.hpp"
#include "chain/sender.hpp"
#include "features/wallet/keys.hpp"
#include "features/wallet/keystore.hpp"
#include "net/wire.hpp"
#include "store/db/pool.hpp"

namespace vortan::features::wallet {

// The last read permit signed, with the wallet generation it was signed under.
struct CachedPermit {
  std::string owner;
  std::string sig;
  std::uint64_t expiry = 0;
  std::uint64_t generation = 0;
};

class WalletState {
 public:
  // Every slot empty.
  WalletState(db::Pool db, std::filesystem::path data_dir, std::shared_ptr<const runtime::Clock> clock);

  const db::Pool& db() const { return db_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const runtime::Clock& clock() const { return *clock_; }

  void set_address(std::optional<chain::Address> address);
  std::optional<chain::Address> address() const;
  // The old sender is released.
  void set_browser_sender(std::shared_ptr<const chain::WalletSender> sender);
  std::shared_ptr<const chain::WalletSender> browser_sender() const;

  // A copy of the unlocked in-node key, if any.
  runtime::Task<std::optional<LocalSigner>> signer() const;
  // Swaps the signer slot; the key it held is wiped.
  runtime::Task<void> set_signer(std::optional<LocalSigner> signer);

  // Moves on whenever the address, the signer or the browser sender changes, so that nothing
  // signed for an earlier wallet is handed out for the current one.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  runtime::AsyncMutex<std::optional<CachedPermit>>& permit_cache() { return permit_cache_; }

 private:
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  db::Pool db_;
  std::filesystem::path data_dir_;
  std::shared_ptr<const runtime::Clock> clock_;
  mutable runtime::AsyncRwLock<std::optional<LocalSigner>> signer_;
  mutable std::shared_mutex address_mutex_;  // guards address_
  std::optional<chain::Address> address_;
  mutable std::shared_mutex sender_mutex_;  // guards browser_sender_
  std::shared_ptr<const chain::WalletSender> browser_sender_;
  std::atomic<std::uint64_t> generation_{0};
  runtime::AsyncMutex<std::optional<CachedPermit>> permit_cache_;
};

struct WalletInfo {
  std::string address;  // as stored in the row
  bool is_metamask = false;
  bool unlocked = false;

  friend bool operator==(const WalletInfo&, const WalletInfo&) = default;
};

namespace service {

// The error of a node without a wallet: its one sentence (kNoWalletText in service.cpp) with the
// code that the caller answers, which the interface tells apart. Locked where a wallet address is
// needed to sign or to send (read permits, the token commands), NotReady where the wallet is yet
// to be set up (the wallet view, the hosting signer); NotFound gives the NotFound kind rather than
// a coded error (unlocking, which looks the stored wallet up).
NodeError no_wallet_error(ErrorCode code);
// The Locked error of an in-node wallet that has not been unlocked since the start.
NodeError wallet_locked_error();

// None without a wallet row. A MetaMask wallet always counts as unlocked.
runtime::Task<std::optional<WalletInfo>> wallet_info(WalletState& state);
runtime::Task<std::optional<LocalSigner>> unlocked_signer(WalletState& state);
// The key that provider-side work signs with: the no-wallet error with NotReady, MetamaskCannotHost
// for a browser wallet, Locked while the in-node wallet is locked.
runtime::Task<LocalSigner> hosting_signer(WalletState& state);
// A permit for providers to serve this owner's data, valid for a day and reused while more than
// an hour of it is left and the wallet has not changed. Signed by the in-node key, else by the
// browser wallet; Locked when neither can sign, the no-wallet error with Locked without a wallet
// address.
runtime::Task<net::wire::ReadAuth> read_permit(WalletState& state);
// Writes the keystore file (on the blocking pool), then the row, then fills the address and
// signer slots; answers the address text. A failure after the file leaves the file alone.
runtime::Task<std::string> save_wallet(WalletState& state, LocalSigner signer, SecretBytes password);

// A fresh 12-word English phrase, words joined by single spaces; Storage "Key file error: {}."
// when the random generator fails.
SecretBytes generate_phrase();

struct CreatedWallet {
  std::string address;
  SecretBytes phrase;  // the 12 words, joined by single spaces
};
// A new in-node wallet: the password rule, a fresh phrase and its signer (Storage "Key file error:
// {}." when either cannot be made), then save_wallet. Nothing is written before save_wallet.
runtime::Task<CreatedWallet> create_wallet(WalletState& state, SecretBytes password);
// Stores a MetaMask wallet's row, wipes the in-node signer and takes the address.
runtime::Task<void> save_browser_wallet(WalletState& state, chain::Address address);
// Opens the in-node wallet's keystore with the password (on the blocking pool) and fills the
// address and signer slots; answers the key. The no-wallet error with NotFound, InvalidInput for a
// MetaMask row, Storage "The wallet key file is missing." when the row names no file or the file
// is gone, Unauthorized "Wrong password." for a password that does not open it, and the
// keystore's Storage "Key file error: …" for a file that is damaged or cannot be read.
runtime::Task<LocalSigner> unlock(WalletState& state, SecretBytes password);
// The start-up step: the wallet row gives the address slot its stored address (an unreadable one
// leaves it empty); an in-node wallet stays locked, its sends and signatures refused until the
// unlock.
runtime::Task<void> restore(WalletState& state);

}  // namespace service
}  // namespace vortan::features::wallet
