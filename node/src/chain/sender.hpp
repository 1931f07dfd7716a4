// The one interface through which the node's transactions are signed and sent, whatever kind of
// wallet holds the key: the chain client knows only this. Implementations are shared by reference
// counting and must be safe to call from any thread.
#pragma once

#include <string>

#include "base/runtime/task.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

class WalletSender {
 public:
  virtual ~WalletSender() = default;

  // The account that signs. Never fails.
  virtual Address address() const = 0;
  // Sends and waits until the transaction is mined; a reverted transaction is an error.
  virtual runtime::Task<Receipt> send_and_wait(Address to, Bytes data, U256 value) const = 0;
  // Sends and returns the transaction's hash as soon as the endpoint has accepted it.
  virtual runtime::Task<Hash> send(Address to, Bytes data, U256 value) const = 0;
  // Whether each transaction waits for the user to confirm it in the browser wallet.
  virtual runtime::Task<bool> confirms_in_browser() const = 0;
  // Unless a sender signs messages itself: NodeError::Coded "This wallet cannot sign messages."
  // with NotReady, at once.
  virtual runtime::Task<std::string> sign_message(std::string message) const;
};

}  // namespace vortan::chain
