// A wallet sender over a raw test key: each send opens a signing connection of its own to the RPC
// URL, as the node's own sender does with its unlocked key. Safe to use from any thread.
#pragma once

#include <string>

#include "shared/integrations/chain/sender.hpp"
#include "shared/integrations/chain/signing.hpp"

namespace vortan::test_support {

class KeySender final : public integrations::chain::WalletSender {
 public:
  // `private_key`: "0x" and 64 hex digits.
  KeySender(std::string rpc_url, std::string_view private_key, integrations::chain::SigningOptions options = {});

  integrations::chain::Address address() const override { return key_.address(); }
  runtime::Task<integrations::chain::Receipt> send_and_wait(integrations::chain::Address to,
                                                            integrations::chain::Bytes data,
                                                            integrations::chain::U256 value) const override;
  runtime::Task<integrations::chain::Hash> send(integrations::chain::Address to, integrations::chain::Bytes data,
                                                integrations::chain::U256 value) const override;
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }

 private:
  std::string rpc_url_;
  integrations::chain::SigningKey key_;
  integrations::chain::SigningOptions options_;
};

}  // namespace vortan::test_support
