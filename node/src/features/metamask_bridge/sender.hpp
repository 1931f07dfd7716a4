// The wallet sender of a wallet kept in the MetaMask extension of the user's browser. It owns no
// key: each signature and each transaction is one bridge exchange that the user confirms on the
// node's page, and a sent transaction is followed by polling its receipt. Immutable; safe to use
// from any thread, and concurrent calls each open their own session.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/sentences.hpp"
#include "base/runtime/clock.hpp"
#include "chain/rpc.hpp"
#include "chain/sender.hpp"
#include "features/metamask_bridge/service.hpp"

namespace vortan::features::metamask_bridge {

inline constexpr std::string_view kNoSignatureText = sentence::kBridgeNoSignature;
inline constexpr std::string_view kBadSignatureText = sentence::kBridgeBadSignature;
inline constexpr std::string_view kNoHashText = sentence::kBridgeNoHash;
inline constexpr std::string_view kBadHashText = sentence::kBridgeBadHash;
inline constexpr std::string_view kReceiptTimeoutText = sentence::kReceiptTimedOut;

struct ReceiptPolling {
  std::chrono::milliseconds interval{500};
  unsigned attempts = 240;
};

// The texts a transaction request carries: "0x" and lower-case hex of the call data ("0x" for
// none), and of the amount without leading zeros ("0x0" for zero).
std::string data_text(const chain::Bytes& data);
std::string value_text(const chain::U256& value);

// A posted hash: an optional "0x" or "0X", then exactly 64 hex digits of either case; none for
// any other text.
std::optional<chain::Hash> parse_tx_hash(std::string_view text);

class MetaMaskSender final : public chain::WalletSender {
 public:
  // `provider` is used only to read receipts; `chain_id` is that of the node's chain settings.
  MetaMaskSender(std::shared_ptr<BridgeService> bridge, chain::RpcClient provider, std::uint64_t chain_id,
                 chain::Address address, std::shared_ptr<const runtime::Clock> clock, ReceiptPolling polling = {});

  chain::Address address() const override { return address_; }
  // send, then the receipt polled: a failed query fails at once with its text; a reverted
  // transaction is Chain "The transaction was reverted (0x…)."; no receipt after the last attempt
  // is kReceiptTimeoutText.
  runtime::Task<chain::Receipt> send_and_wait(chain::Address to, chain::Bytes data, chain::U256 value) const override;
  // One transaction exchange; the bridge's errors unchanged, kNoHashText for a result of another
  // kind, kBadHashText for a hash that is not 32 bytes of hex.
  runtime::Task<chain::Hash> send(chain::Address to, chain::Bytes data, chain::U256 value) const override;
  // send, the hash noted as soon as the page hands it back. A fixed nonce is refused (the wallet
  // picks its own); the plan's withdraw takes the page away but still takes a hash already got.
  runtime::Task<chain::Hash> send_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                          chain::SendPlan plan) const override;
  // send_planned, then the receipt polled as send_and_wait polls it: the hash is noted while the
  // transaction may still be pending, so that a wait cut short leaves it findable.
  runtime::Task<chain::Receipt> send_and_wait_planned(chain::Address to, chain::Bytes data, chain::U256 value,
                                                      chain::SendPlan plan) const override;
  runtime::Task<bool> confirms_in_browser() const override;
  // One signing exchange; the signature as posted, once it is checked to recover to address():
  // kNoSignatureText for a result of another kind, kBadSignatureText for one that does not.
  runtime::Task<std::string> sign_message(std::string message) const override;

 private:
  runtime::Task<chain::Hash> exchange_tx(chain::Address to, chain::Bytes data, chain::U256 value,
                                         std::optional<runtime::CancelToken> withdraw) const;
  runtime::Task<chain::Receipt> wait_for_receipt(chain::Hash hash) const;

  std::shared_ptr<BridgeService> bridge_;
  chain::RpcClient provider_;
  std::uint64_t chain_id_;
  chain::Address address_;
  std::shared_ptr<const runtime::Clock> clock_;
  ReceiptPolling polling_;
};

}  // namespace vortan::features::metamask_bridge
