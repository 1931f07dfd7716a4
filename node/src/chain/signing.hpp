// Sending transactions signed by a key the node holds: a signing connection fills the nonce, gas
// limit, fees and chain id of each transaction, signs it as EIP-1559 and submits it raw;
// send_and_confirm then follows it to its receipt and refuses a reverted one.
//
// The chain id is the configured one, never the endpoint's: before every signature the endpoint's
// eth_chainId is held against it, and an endpoint that serves another chain (misconfigured, or
// lying) gets nothing signed.
//
// Nonces: every signing connection of the process takes one turn per (chain id, address), held
// from choosing the nonce until the endpoint has accepted the transaction, and remembers the
// account's next nonce; the nonce is the larger of that and the endpoint's pending count, so
// concurrent sends from one key, even through different connections or an endpoint whose count
// lags, never reuse a nonce. Safe to use from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "chain/rpc.hpp"
#include "chain/sender.hpp"
#include "chain/signing_key.hpp"
#include "chain/types.hpp"

namespace vortan::chain {

// The pause before the second look for a sent transaction's receipt; each later pause doubles, up
// to the options' receipt_poll_interval.
inline constexpr std::chrono::milliseconds kFirstReceiptPause{50};

struct SigningOptions {
  // How often the receipt of a sent transaction is asked for, once the first quick looks found none.
  std::chrono::milliseconds receipt_poll_interval{1000};
  // How long send_and_confirm waits for a sent transaction to be mined.
  std::chrono::milliseconds confirm_timeout{std::chrono::minutes(10)};
};

class SigningConnection {
 public:
  // `chain_id`: the chain the node is configured for, the only one it signs for.
  SigningConnection(RpcClient provider, SigningKey key, std::uint64_t chain_id, SigningOptions options = {});

  // A connection of its own to `rpc_url`. Throws NodeError::Config "Invalid RPC URL: {reason}.".
  static SigningConnection open(std::string_view rpc_url, SigningKey key, std::uint64_t chain_id,
                                SigningOptions options = {}, RpcOptions rpc_options = {});

  const Address& address() const { return key_.address(); }
  const RpcClient& provider() const { return provider_; }
  const SigningOptions& options() const { return options_; }
  std::uint64_t chain_id() const { return chain_id_; }

  // Fills, signs and submits {from: address(), to, value, input: data}; returns the transaction's
  // hash once the endpoint has accepted it. Every failure is a NodeError::Chain with its text; an
  // endpoint whose eth_chainId is not chain_id() fails it before anything is signed, with
  // "The chain endpoint {origin} serves chain {n}, not the configured chain {m}: nothing was signed.".
  runtime::Task<Hash> submit(Address to, Bytes data, U256 value) const;
  // The same with the plan: its note is awaited with the hash and nonce of the signed transaction
  // before the endpoint sees it (again for each re-signing after a refused nonce), and a fixed
  // nonce is used as it is (the endpoint's "nonce too low" then fails the send: it is taken).
  runtime::Task<Hash> submit(Address to, Bytes data, U256 value, const SendPlan& plan) const;

  // Drops the remembered next nonce of address() on `chain_id`, so that the next send reads the
  // endpoint's count alone (after a transaction that was dropped or never mined).
  void forget_nonce(std::uint64_t chain_id) const;

 private:
  RpcClient provider_;
  SigningKey key_;
  std::uint64_t chain_id_;
  SigningOptions options_;
};

// Submits, then polls for the receipt until the transaction is mined, for at most the options'
// confirm_timeout (cancelling the caller ends the wait sooner). A reverted transaction fails with
// NodeError::Chain "The transaction was reverted (0x…)."; one not mined in time with
// NodeError::Chain "The transaction 0x… was not mined within {n} s." (or "was dropped by the chain
// endpoint within", when the endpoint no longer knows it). Both name the hash, so that a caller can
// look the transaction up later; it must not send it again blindly.
runtime::Task<Receipt> send_and_confirm(const SigningConnection& connection, Address to, Bytes data, U256 value);
// The same, submitted with the plan.
runtime::Task<Receipt> send_and_confirm(const SigningConnection& connection, Address to, Bytes data, U256 value,
                                        SendPlan plan);
// Submits and returns the hash without waiting for inclusion.
runtime::Task<Hash> send_only(const SigningConnection& connection, Address to, Bytes data, U256 value);
runtime::Task<Hash> send_only(const SigningConnection& connection, Address to, Bytes data, U256 value,
                              SendPlan plan);

}  // namespace vortan::chain
