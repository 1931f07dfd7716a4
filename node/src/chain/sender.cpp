/*
 * Fallbacks for senders that can only send in one step. The planned variants refuse a fixed nonce
 * before anything is sent, delegate to the sender's own send or send_and_wait, and then await the
 * plan's note with the hash and no nonce.
 */
#include "chain/sender.hpp"

#include "base/error.hpp"
#include "base/sentences.hpp"

namespace vortan::chain {

runtime::Task<std::string> WalletSender::sign_message(std::string) const {
  throw NodeError::coded(std::string(sentence::kCannotSignMessages), ErrorCode::NotReady);
  // Never reached, but co_return makes this a coroutine, so the throw happens inside the task.
  co_return std::string();
}

runtime::Task<Hash> WalletSender::send_planned(Address to, Bytes data, U256 value, SendPlan plan) const {
  if (plan.nonce) throw NodeError::chain(std::string(sentence::kCannotReplaceTransaction));
  const Hash hash = co_await send(to, std::move(data), std::move(value));
  if (plan.before_hand_over) co_await plan.before_hand_over(hash, std::nullopt);
  co_return hash;
}

runtime::Task<Receipt> WalletSender::send_and_wait_planned(Address to, Bytes data, U256 value, SendPlan plan) const {
  if (plan.nonce) throw NodeError::chain(std::string(sentence::kCannotReplaceTransaction));
  Receipt receipt = co_await send_and_wait(to, std::move(data), std::move(value));
  if (plan.before_hand_over) co_await plan.before_hand_over(receipt.transaction_hash, std::nullopt);
  co_return receipt;
}

}  // namespace vortan::chain
