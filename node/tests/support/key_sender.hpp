// A wallet sender over a raw test key: each send opens a signing connection of its own to the RPC
// URL, as the node's own sender does with its unlocked key. Safe to use from any thread.
#pragma once

#include <string>

#include "chain/sender.hpp"
#include "chain/signing.hpp"

namespace vortan::test_support {

class KeySender final : public chain::WalletSender {
 public:
  // `private_key`: "0x" and 64 hex digits; `chain_id`: the chain it signs for, the dev chain's
  // unless said.
  KeySender(std::string rpc_url, std::string_view private_key, chain::SigningOptions options = {},
            chain::RpcOptions rpc_options = {}, std::uint64_t chain_id = kDevChainId);

  static constexpr std::uint64_t kDevChainId = 412346;

  chain::Address address() const override { return key_.address(); }
  runtime::Task<chain::Receipt> send_and_wait(chain::Address to,
                                                            chain::Bytes data,
                                                            chain::U256 value) const override;
  runtime::Task<chain::Hash> send(chain::Address to, chain::Bytes data,
                                                chain::U256 value) const override;
  runtime::Task<chain::Hash> send_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                          chain::SendPlan plan) const override;
  runtime::Task<chain::Receipt> send_and_wait_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                                      chain::SendPlan plan) const override;
  runtime::Task<bool> confirms_in_browser() const override { co_return false; }

 private:
  std::string rpc_url_;
  chain::SigningKey key_;
  chain::SigningOptions options_;
  chain::RpcOptions rpc_options_;
  std::uint64_t chain_id_;
};

}  // namespace vortan::test_support
