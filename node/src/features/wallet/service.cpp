/*
 * Keeps the running node's wallet state and moves it between no wallet, locked, unlocked and
 * browser wallet. WalletState holds the address, the in-node key and the browser sender under
 * separate locks, and its setters call changed() after releasing theirs. The service functions
 * combine those slots with the stored row and the key file: changes reach disk first and memory
 * last, so a failed write leaves the wallet in use as it was. Key file work runs on the blocking
 * pool, since its key derivation is slow. Read permits are signed on demand and cached.
 */
#include "features/wallet/service.hpp"

#include <limits>
#include <mutex>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/sentences.hpp"
#include "features/public_read/service.hpp"
#include "features/wallet/keystore.hpp"
#include "features/wallet/mnemonic.hpp"
#include "features/wallet/repo.hpp"

namespace vortan::features::wallet {

using chain::Address;
using chain::WalletSender;

namespace {

constexpr std::string_view kLockedText = sentence::kWalletLocked;
constexpr std::string_view kNoWalletText = sentence::kNoWallet;
constexpr std::string_view kKeyFileMissingText = sentence::kKeyFileMissing;
// A permit lives a day and is renewed once less than an hour of it is left.
constexpr std::uint64_t kPermitLifetime = 86'400;
constexpr std::uint64_t kPermitRenewal = 3'600;

// Comparing against max - b avoids the overflow it tests for: with a at max - 10 and b at 3,600
// the result is max, not a small wrapped number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The row stores its time as a signed 64-bit integer, so a larger clock value is held at the
// maximum rather than turning negative.
std::int64_t capped_seconds(std::uint64_t seconds) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(seconds > max ? max : seconds);
}

// The wallet row, read on the blocking pool.
runtime::Task<std::optional<repo::WalletRow>> read_row(const WalletState& state) {
  return state.db().run([](db::Connection& connection) { return repo::get_wallet(connection); });
}

// The row written now, stamped with the state's clock.
runtime::Task<void> save_row(const WalletState& state, std::string_view kind, std::string address,
                             std::optional<std::string> keystore) {
  // kind travels as a view; both callers pass a repo constant, whose text outlives the task.
  // Address and keystore are moved in as strings.
  return state.db().run(
      [](db::Connection& connection, std::string_view kind_text, const std::string& address_text,
         const std::optional<std::string>& keystore_text, std::int64_t created_at) {
        repo::save_wallet_row(connection, kind_text, address_text, keystore_text, created_at);
      },
      kind, std::move(address), std::move(keystore), capped_seconds(state.clock().now()));
}

// The blocking task's own failure (not the keystore's) as the key file error.
NodeError blocking_task_error(const std::exception& error) { return key_file_error(error.what()); }

}  // namespace

WalletState::WalletState(db::Pool db, std::filesystem::path data_dir, std::shared_ptr<const runtime::Clock> clock)
    : db_(std::move(db)), data_dir_(std::move(data_dir)), clock_(std::move(clock)) {}

void WalletState::set_address(std::optional<Address> address) {
  {
    // The inner block ends the lock before changed() runs, so whatever that does cannot wait on
    // this mutex while it is held here.
    std::unique_lock lock(address_mutex_);
    address_ = address;
  }
  changed();
}

std::optional<Address> WalletState::address() const {
  std::shared_lock lock(address_mutex_);
  return address_;
}

void WalletState::set_browser_sender(std::shared_ptr<const WalletSender> sender) {
  // Declared outside the locked block so that the old sender, if this was its last handle, is
  // destroyed after the mutex is free.
  std::shared_ptr<const WalletSender> released;
  {
    std::unique_lock lock(sender_mutex_);
    released = std::exchange(browser_sender_, std::move(sender));
  }
  changed();
}

std::shared_ptr<const WalletSender> WalletState::browser_sender() const {
  std::shared_lock lock(sender_mutex_);
  return browser_sender_;
}

// Hands out a copy of the slot, so a caller goes on signing with the key it got even if the slot
// is emptied or replaced meanwhile.
runtime::Task<std::optional<LocalSigner>> WalletState::signer() const {
  const auto slot = co_await signer_.read();
  co_return *slot;
}

runtime::Task<void> WalletState::set_signer(std::optional<LocalSigner> signer) {
  {
    // Waits for readers without blocking a thread. The guard ends with the block, before changed()
    // is called.
    auto slot = co_await signer_.write();
    // The key swapped out is wiped when `signer` goes.
    std::swap(*slot, signer);
  }
  changed();
}

namespace service {

// The text is the same for all callers and the code says what it means to them: NotFound for
// unlock, NotReady for hosting, Locked for a read permit.
NodeError no_wallet_error(ErrorCode code) {
  if (code == ErrorCode::NotFound) return NodeError::not_found(std::string(kNoWalletText));
  return NodeError::coded(std::string(kNoWalletText), code);
}

NodeError wallet_locked_error() { return NodeError::coded(std::string(kLockedText), ErrorCode::Locked); }

runtime::Task<std::optional<WalletInfo>> wallet_info(WalletState& state) {
  const auto row = co_await read_row(state);
  if (!row) co_return std::nullopt;
  // A browser wallet counts as unlocked, since its key is not held here and there is nothing for
  // the node to open.
  if (row->kind == repo::kMetamaskKind) co_return WalletInfo{row->address, true, true};
  const bool unlocked = (co_await state.signer()).has_value();
  co_return WalletInfo{row->address, false, unlocked};
}

runtime::Task<std::optional<LocalSigner>> unlocked_signer(WalletState& state) { co_return co_await state.signer(); }

// The order of the checks decides the error: no row is NotReady, a browser wallet
// MetamaskCannotHost, and only an in-node wallet without its key is Locked.
runtime::Task<LocalSigner> hosting_signer(WalletState& state) {
  const auto info = co_await wallet_info(state);
  if (!info) throw no_wallet_error(ErrorCode::NotReady);
  if (info->is_metamask) {
    throw NodeError::coded(
        std::string(sentence::kHostingNeedsNodeWallet),
        ErrorCode::MetamaskCannotHost);
  }
  // Fetched again instead of trusting wallet_info's flag, because the key may have been dropped
  // since that call.
  auto signer = co_await unlocked_signer(state);
  if (!signer) throw wallet_locked_error();
  co_return std::move(*signer);
}

runtime::Task<net::wire::ReadAuth> read_permit(WalletState& state) {
  const std::uint64_t now = state.clock().now();
  // Held until the permit is signed and stored, so concurrent callers wait and then reuse it
  // instead of each asking the wallet for a signature.
  auto cache = co_await state.permit_cache().lock();
  // Read before signing: if the generation moves on meanwhile, the entry is stored under the old
  // one and the next call signs anew.
  const std::uint64_t generation = state.generation();
  const auto address = state.address();
  if (!address) throw no_wallet_error(ErrorCode::Locked);
  const std::string owner = address->text();
  // Keyed by the owner and the wallet's generation: a permit of another wallet would be refused
  // by every provider.
  if (*cache && (*cache)->owner == owner && (*cache)->generation == generation &&
      (*cache)->expiry > saturating_add(now, kPermitRenewal)) {
    co_return net::wire::ReadAuth{(*cache)->owner, (*cache)->expiry, (*cache)->sig};
  }
  // A permit signed at time t expires at t + 86,400 and is reused while that is above now + 3,600,
  // so one is signed again from t + 82,800, 23 hours later.
  const std::uint64_t expiry = saturating_add(now, kPermitLifetime);
  const std::string message = public_read::read_permit_message(owner, expiry);
  std::string sig;
  // The in-node key comes before the browser wallet, as in sending. A failure on either path
  // throws before the cache is assigned, so the earlier entry stays.
  if (auto signer = co_await unlocked_signer(state)) {
    sig = chain::signature_text(signer->sign_message(message));
  } else if (auto sender = state.browser_sender()) {
    sig = co_await sender->sign_message(message);
  } else {
    throw wallet_locked_error();
  }
  *cache = CachedPermit{owner, sig, expiry, generation};
  co_return net::wire::ReadAuth{owner, expiry, std::move(sig)};
}

runtime::Task<std::string> save_wallet(WalletState& state, LocalSigner signer, SecretBytes password) {
  const std::filesystem::path folder = keystore_path(state.data_dir());
  const std::string address = signer.address().text();
  // The closure owns its copies of secret and password, because it runs on another thread while
  // this coroutine is suspended. The address doubles as the file name, so saving the same key
  // again replaces its file.
  auto write = [folder, secret = signer.key().secret(), password = std::move(password), address]() {
    return encrypt_wallet_keystore(folder, secret, password.text(), address);
  };
  std::optional<LocalSigner> written;
  try {
    // Errors of the keystore pass through unchanged; only other exceptions are wrapped as key file
    // errors.
    written.emplace(co_await runtime::run_blocking(std::move(write)));
  } catch (const NodeError&) {
    throw;
  } catch (const std::exception& error) {
    throw blocking_task_error(error);
  }
  // Comes after the file is written, so the row does not name a key file that failed to be made,
  // and before the state changes, so a database error leaves the current wallet active.
  co_await save_row(state, repo::kLocalKind, address, (folder / address).string());
  state.set_address(written->address());
  co_await state.set_signer(std::move(written));
  co_return address;
}

SecretBytes generate_phrase() {
  try {
    return new_phrase();
  } catch (const NodeError& error) {
    throw key_file_error(error.text());
  }
}

// The password is checked before any key is made. The phrase stays in this coroutine and is handed
// out only once the wallet is saved, so a failed save reveals no words.
runtime::Task<CreatedWallet> create_wallet(WalletState& state, SecretBytes password) {
  check_password(password.text());
  SecretBytes phrase = generate_phrase();
  std::optional<LocalSigner> signer;
  try {
    signer.emplace(LocalSigner::from_secret(signer_from_phrase(phrase.text())));
  } catch (const NodeError& error) {
    throw key_file_error(error.text());
  }
  std::string address = co_await save_wallet(state, std::move(*signer), std::move(password));
  co_return CreatedWallet{std::move(address), std::move(phrase)};
}

runtime::Task<void> save_browser_wallet(WalletState& state, Address address) {
  // Saved without a keystore, which also clears the path of an earlier in-node wallet.
  co_await save_row(state, repo::kMetamaskKind, address.text(), std::nullopt);
  // The key goes before the new address is set. The other way round, a send in between would sign
  // with the old in-node key while the state already showed the browser wallet's address.
  co_await state.set_signer(std::nullopt);
  state.set_address(address);
}

runtime::Task<LocalSigner> unlock(WalletState& state, SecretBytes password) {
  const auto row = co_await read_row(state);
  if (!row) throw no_wallet_error(ErrorCode::NotFound);
  if (row->kind != repo::kLocalKind) throw NodeError::invalid_input(std::string(sentence::kMetaMaskNotUnlockedHere));
  // A row without a path gets the same error as a path whose file is gone.
  if (!row->keystore) throw NodeError::storage(std::string(kKeyFileMissingText));
  // The row may name the file under an older data directory; the file is looked up by its name
  // under the current one.
  auto open = [file = resolve_keystore(state.data_dir(), *row->keystore), password = std::move(password)]() {
    return open_keystore(file, password.text());
  };
  std::optional<LocalSigner> opened;
  try {
    opened.emplace(co_await runtime::run_blocking(std::move(open)));
  } catch (const NodeError& error) {
    // Turned into a Storage error so that a missing key file is not mistaken for the NotFound
    // above, which means that there is no wallet at all.
    if (error.kind() == NodeError::Kind::NotFound) throw NodeError::storage(std::string(kKeyFileMissingText));
    throw;
  } catch (const std::exception& error) {
    throw blocking_task_error(error);
  }
  // Copied before opened is moved into the slot, as the caller also gets the signer. The address
  // set next is the opened key's own, not the row's text.
  LocalSigner signer = *opened;
  state.set_address(signer.address());
  co_await state.set_signer(std::move(opened));
  co_return signer;
}

runtime::Task<void> restore(WalletState& state) {
  // Either kind's address is known from the row: a locked in-node wallet still owns its files,
  // orders and payments, which the views and the chain's reads look up by it.
  const auto row = co_await read_row(state);
  // Without a row the address slot is left alone. The key slot is not filled here, so an in-node
  // wallet needs unlock before it can sign.
  if (row) state.set_address(Address::parse(row->address));
}

}  // namespace service
}  // namespace vortan::features::wallet
