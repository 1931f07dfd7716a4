/*
 * Carries out wallet calls as bridge exchanges: amounts, addresses and call data go out as texts,
 * and the texts the page posts back are checked before they are used. Both ways of sending a
 * transaction pass through exchange_tx, which turns the posted text into a hash. The forms that
 * wait then hand this hash to wait_for_receipt, the one place that queries the chain. Signing
 * takes its own exchange and checks the signature locally against the wallet's address.
 */
#include "features/metamask_bridge/sender.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "chain/eth.hpp"
#include "chain/signing_key.hpp"

namespace vortan::features::metamask_bridge {

using chain::Address;
using chain::Bytes;
using chain::Hash;
using chain::Receipt;
using chain::U256;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The signature text as posted, checked to be a 65-byte signature by `signer` over the message.
bool signed_by(std::string_view text, std::string_view message, const Address& signer) {
  const auto bytes = hex::decode(text);
  if (!bytes) return false;
  const auto signature = chain::signature_from_bytes(*bytes);
  if (!signature) return false;
  // A signature over another message can still recover to some address, so it is the comparison
  // with the signer that rejects it. The hash is the personal-message one because the page signs
  // with personal_sign.
  const auto recovered = chain::recover_address(chain::personal_message_hash(message), *signature);
  return recovered && *recovered == signer;
}

}  // namespace

std::string data_text(const Bytes& data) { return hex::encode_prefixed(data); }

std::string value_text(const U256& value) {
  // The loop below yields no digits for zero and would leave a bare "0x".
  if (value == 0) return "0x0";
  std::string digits;
  // Takes the lowest four bits each time, so the digits arrive in reverse. For 26 it pushes "a",
  // then "1", and the reversal gives "0x1a".
  for (U256 rest = value; rest != 0; rest >>= 4) {
    digits.push_back("0123456789abcdef"[static_cast<unsigned>(rest & 0xf)]);
  }
  std::reverse(digits.begin(), digits.end());
  return "0x" + digits;
}

std::optional<Hash> parse_tx_hash(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), is_hex_digit)) return std::nullopt;
  // The check above leaves exactly 64 hex digits, which is why the decoded bytes are used without
  // a test and fill the hash with 32 bytes.
  const auto bytes = hex::decode(text);
  Hash hash{};
  std::copy(bytes->begin(), bytes->end(), hash.begin());
  return hash;
}

MetaMaskSender::MetaMaskSender(std::shared_ptr<BridgeService> bridge, chain::RpcClient provider, std::uint64_t chain_id,
                               Address address, std::shared_ptr<const runtime::Clock> clock, ReceiptPolling polling)
    : bridge_(std::move(bridge)), provider_(std::move(provider)), chain_id_(chain_id), address_(address),
      clock_(std::move(clock)), polling_(polling) {}

runtime::Task<std::string> MetaMaskSender::sign_message(std::string message) const {
  // The message is copied, not moved, because the signature is checked against it after the
  // exchange.
  SignRequest request{chain_id_, address_.text(), message};
  auto [url, result] = co_await bridge_->request_in_browser(std::move(request));
  const auto* signature = std::get_if<SignatureResult>(&result);
  if (!signature) throw NodeError::chain(std::string(kNoSignatureText));
  if (!signed_by(signature->sig, message, address_)) throw NodeError::chain(std::string(kBadSignatureText));
  co_return signature->sig;
}

runtime::Task<Hash> MetaMaskSender::send(Address to, Bytes data, U256 value) const {
  // Without a cancel token the page stays on offer until it is answered or the session's life runs
  // out.
  co_return co_await exchange_tx(to, std::move(data), std::move(value), std::nullopt);
}

runtime::Task<Hash> MetaMaskSender::send_planned(Address to, Bytes data, U256 value, chain::SendPlan plan) const {
  // Refused before a session is opened, so the user is not asked to confirm a transaction whose
  // nonce the page could not pass on.
  if (plan.nonce) throw NodeError::chain(std::string(sentence::kCannotReplaceTransaction));
  const Hash hash = co_await exchange_tx(to, std::move(data), std::move(value), std::move(plan.withdraw));
  // The callback is optional and runs before the caller gets the hash. The wallet has already sent
  // the transaction by then, so the callback can record it but not stop it.
  if (plan.before_hand_over) co_await plan.before_hand_over(hash, std::nullopt);
  co_return hash;
}

// The bridge's result is a variant that may hold another kind than the one asked for, so the kind
// is tested before the text is parsed. Withdrawing through the token hides the page but does not
// end this wait.
runtime::Task<Hash> MetaMaskSender::exchange_tx(Address to, Bytes data, U256 value,
                                                std::optional<runtime::CancelToken> withdraw) const {
  TxRequest request{chain_id_, address_.text(), to.text(), data_text(data), value_text(value)};
  auto [url, result] = co_await bridge_->request_in_browser(std::move(request), std::move(withdraw));
  const auto* sent = std::get_if<TxHashResult>(&result);
  if (!sent) throw NodeError::chain(std::string(kNoHashText));
  const auto hash = parse_tx_hash(sent->hash);
  if (!hash) throw NodeError::chain(std::string(kBadHashText));
  co_return *hash;
}

runtime::Task<Receipt> MetaMaskSender::send_and_wait(Address to, Bytes data, U256 value) const {
  const Hash hash = co_await send(to, std::move(data), std::move(value));
  co_return co_await wait_for_receipt(hash);
}

runtime::Task<Receipt> MetaMaskSender::send_and_wait_planned(Address to, Bytes data, U256 value,
                                                             chain::SendPlan plan) const {
  const Hash hash = co_await send_planned(to, std::move(data), std::move(value), std::move(plan));
  co_return co_await wait_for_receipt(hash);
}

// Asks up to polling_.attempts times and sleeps after each empty answer, the last one included.
// The default 240 attempts at 500 ms make 120 seconds of sleep, plus the time of the queries. With
// zero attempts it fails at once without a query.
runtime::Task<Receipt> MetaMaskSender::wait_for_receipt(Hash hash) const {
  for (unsigned attempt = 0; attempt < polling_.attempts; ++attempt) {
    // A failed query is a chain error with its text already; it ends the wait at once.
    auto receipt = co_await chain::eth::transaction_receipt(provider_, hash);
    if (receipt) {
      // A receipt without a status is accepted; only a status that is present and differs from 1
      // counts as reverted.
      if (receipt->status && *receipt->status != 1) {
        throw NodeError::chain(sentence::fill(sentence::kTransactionReverted, {hex::encode_prefixed(hash)}));
      }
      co_return std::move(*receipt);
    }
    co_await clock_->sleep(polling_.interval);
  }
  // Giving up does not undo the transaction, which may still be mined later.
  throw NodeError::chain(std::string(kReceiptTimeoutText));
}

runtime::Task<bool> MetaMaskSender::confirms_in_browser() const { co_return true; }

}  // namespace vortan::features::metamask_bridge
