// The one interface through which the node's transactions are signed and sent, whatever kind of
// wallet holds the key: the chain client knows only this. Implementations are shared by reference
// counting and must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime/cancel.hpp"
#include "base/runtime/task.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

// How one transaction is to be sent when its sender must be able to find it again.
struct SendPlan {
  // Told the signed transaction's hash and nonce before the endpoint sees it (the nonce none when
  // the wallet chooses it itself, and then only once the wallet has handed the hash back); a
  // failure here stops the send before anything leaves the node.
  std::function<runtime::Task<void>(const Hash& hash, std::optional<std::uint64_t> nonce)> before_hand_over;
  // The nonce to sign with instead of the account's next one: a replacement of an earlier
  // transaction that was never mined, so that at most one of the two can be.
  std::optional<std::uint64_t> nonce;
  // For a wallet that waits for the user to confirm in the browser: fired when the caller gives
  // the send up. The confirmation is no longer offered, but a hash the user already got in the
  // wallet is still noted and returned, since that transaction may be mined.
  std::optional<runtime::CancelToken> withdraw;
};

class WalletSender {
 public:
  virtual ~WalletSender() = default;

  // The account that signs. Never fails.
  virtual Address address() const = 0;
  // Sends and waits until the transaction is mined; a reverted transaction is an error.
  virtual runtime::Task<Receipt> send_and_wait(Address to, Bytes data, U256 value) const = 0;
  // Sends and returns the transaction's hash as soon as the endpoint has accepted it.
  virtual runtime::Task<Hash> send(Address to, Bytes data, U256 value) const = 0;
  // send, with the plan's note and nonce. A wallet that picks the nonce itself notes the hash once
  // it has it, and refuses a fixed nonce with Chain "This wallet cannot replace a transaction.".
  virtual runtime::Task<Hash> send_planned(Address to, Bytes data, U256 value, SendPlan plan) const;
  // send_and_wait with the plan. A wallet that picks the nonce itself notes the hash as soon as it
  // has it and refuses a fixed nonce as send_planned does; this default, for a sender that can only
  // send and wait as one step, notes it once the transaction is mined.
  virtual runtime::Task<Receipt> send_and_wait_planned(Address to, Bytes data, U256 value, SendPlan plan) const;
  // Whether each transaction waits for the user to confirm it in the browser wallet.
  virtual runtime::Task<bool> confirms_in_browser() const = 0;
  // Unless a sender signs messages itself: NodeError::Coded "This wallet cannot sign messages."
  // with NotReady, at once.
  virtual runtime::Task<std::string> sign_message(std::string message) const;
};

}  // namespace vortan::chain
