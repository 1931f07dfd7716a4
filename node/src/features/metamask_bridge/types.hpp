// What the browser-wallet bridge page is asked to do and what it posts back, with their JSON
// forms: requests are written by the node, results are read from the page (untrusted). Plain
// values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vortan::features::metamask_bridge {

// Connect an account and return its address.
struct ConnectRequest {
  std::uint64_t chain_id = 0;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};
// Send a transaction from `from`. Texts in the forms the MetaMask sender writes ("0x" hex).
struct TxRequest {
  std::uint64_t chain_id = 0;
  std::string from;
  std::string to;
  std::string data;
  std::string value;
  friend bool operator==(const TxRequest&, const TxRequest&) = default;
};
// Sign `message` as a personal message from `from`.
struct SignRequest {
  std::uint64_t chain_id = 0;
  std::string from;
  std::string message;
  friend bool operator==(const SignRequest&, const SignRequest&) = default;
};
using BridgeRequest = std::variant<ConnectRequest, TxRequest, SignRequest>;

struct AddressResult {
  std::string address;
  friend bool operator==(const AddressResult&, const AddressResult&) = default;
};
struct SignatureResult {
  std::string sig;
  friend bool operator==(const SignatureResult&, const SignatureResult&) = default;
};
struct TxHashResult {
  std::string hash;
  friend bool operator==(const TxHashResult&, const TxHashResult&) = default;
};
// The user rejected the action in the wallet.
struct ErrorResult {
  std::string message;
  friend bool operator==(const ErrorResult&, const ErrorResult&) = default;
};
using BridgeResult = std::variant<AddressResult, SignatureResult, TxHashResult, ErrorResult>;

// The request's `kind`: "metamask_connect", "metamask_tx" or "metamask_sign".
std::string_view request_kind(const BridgeRequest& request);

// The compact JSON of the request, `kind` first ("metamask_connect", "metamask_tx",
// "metamask_sign"), members in declaration order. Throws nlohmann's type_error for a text that is
// not UTF-8.
std::string request_json(const BridgeRequest& request);

// A posted result: one JSON object whose `kind` ("address", "signature", "tx_hash", "error") names
// the variant and whose one member of that kind is present exactly once; other members are
// ignored. Throws json::Error for anything else.
BridgeResult parse_result(std::string_view body);
// The compact JSON of the result, `kind` first; parse_result reads it back.
std::string result_json(const BridgeResult& result);

}  // namespace vortan::features::metamask_bridge
