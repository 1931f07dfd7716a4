// The node's own wallet sender, attached to the chain client for the whole run: it signs with the
// unlocked in-node key, or hands the transaction to the browser wallet's sender attached to the
// wallet state, or refuses with Locked. It keeps no state of its own; safe from any thread.
#pragma once

#include <memory>

#include "features/wallet/service.hpp"
#include "shared/config/config.hpp"
#include "shared/integrations/chain/sender.hpp"
#include "shared/integrations/chain/signing.hpp"

namespace vortan::features::wallet::sender {

// A connection of its own to `rpc_url` that signs with the key. Throws NodeError::Config
// "Invalid RPC URL: {}.".
integrations::chain::SigningConnection signing_connection(std::string_view rpc_url, const LocalSigner& signer,
                                                          integrations::chain::SigningOptions options = {});

class LocalSender final : public integrations::chain::WalletSender {
 public:
  LocalSender(config::ChainConfig settings, std::shared_ptr<WalletState> state,
              integrations::chain::SigningOptions options = {});

  // The address slot; the zero address while it is empty.
  integrations::chain::Address address() const override;
  runtime::Task<integrations::chain::Receipt> send_and_wait(integrations::chain::Address to,
                                                            integrations::chain::Bytes data,
                                                            integrations::chain::U256 value) const override;
  runtime::Task<integrations::chain::Hash> send(integrations::chain::Address to, integrations::chain::Bytes data,
                                                integrations::chain::U256 value) const override;
  // True only while a browser wallet signs, that is without an unlocked in-node key.
  runtime::Task<bool> confirms_in_browser() const override;

 private:
  // A new signing connection with a copy of the unlocked in-node key; none while there is none.
  runtime::Task<std::unique_ptr<integrations::chain::SigningConnection>> local_connection() const;

  config::ChainConfig settings_;
  std::shared_ptr<WalletState> state_;
  integrations::chain::SigningOptions options_;
};

}  // namespace vortan::features::wallet::sender
