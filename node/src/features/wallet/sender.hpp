// The node's own wallet sender, attached to the chain client for the whole run: it signs with the
// unlocked in-node key, or hands the transaction to the browser wallet's sender attached to the
// wallet state, or refuses with Locked. It keeps no state of its own; safe from any thread.
#pragma once

#include <memory>

#include "chain/sender.hpp"
#include "chain/signing.hpp"
#include "features/wallet/service.hpp"
#include "store/config/config.hpp"

namespace vortan::features::wallet::sender {

// A connection of its own to the settings' `rpc_url` that signs with the key for the settings'
// `chain_id`. Throws NodeError::Config "Invalid RPC URL: {}.".
chain::SigningConnection signing_connection(const config::ChainConfig& settings, const LocalSigner& signer,
                                            chain::SigningOptions options = {});

class LocalSender final : public chain::WalletSender {
 public:
  LocalSender(config::ChainConfig settings, std::shared_ptr<WalletState> state,
              chain::SigningOptions options = {});

  // The address slot; the zero address while it is empty.
  chain::Address address() const override;
  runtime::Task<chain::Receipt> send_and_wait(chain::Address to,
                                                            chain::Bytes data,
                                                            chain::U256 value) const override;
  runtime::Task<chain::Hash> send(chain::Address to, chain::Bytes data,
                                                chain::U256 value) const override;
  // With the in-node key the plan is followed exactly; the browser wallet notes the hash it hands back.
  runtime::Task<chain::Hash> send_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                          chain::SendPlan plan) const override;
  runtime::Task<chain::Receipt> send_and_wait_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                                      chain::SendPlan plan) const override;
  // True only while a browser wallet signs, that is without an unlocked in-node key.
  runtime::Task<bool> confirms_in_browser() const override;

 private:
  // A new signing connection with a copy of the unlocked in-node key; none while there is none.
  runtime::Task<std::unique_ptr<chain::SigningConnection>> local_connection() const;

  config::ChainConfig settings_;
  std::shared_ptr<WalletState> state_;
  chain::SigningOptions options_;
};

}  // namespace vortan::features::wallet::sender
