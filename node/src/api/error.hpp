// How a failed command reaches the user interface: a node error becomes an error object with one
// of the interface's codes and one English sentence. Feature errors carry their own sentences;
// raw texts from the chain endpoint, the market contract, peers, the prover or the file system
// are recognised (missing ETH or USDG, the contract's named reverts, rate limits, unreachable
// endpoints) or cut down to one readable line behind a fixed lead-in. Internal failures are
// logged once here. Pure apart from that log; safe to call from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vortan::api::error {

struct ApiError {
  // "INVALID_INPUT", "NOT_FOUND", "WALLET_LOCKED", "NOT_ONBOARDED", "INSUFFICIENT_FUNDS",
  // "TRANSPORT_ERROR", "WSL_MISSING", "HOSTING_REQUIRES_NODE_WALLET", "CANCELLED", "CHAIN_ERROR",
  // "INTERNAL".
  std::string code;
  std::string message;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// {"code": ..., "message": ...}, in that order.
nlohmann::ordered_json to_json(const ApiError& error);

// The interface's code and sentence for the error. Database errors and coded internal errors
// are logged (error level, "lỗi nội bộ") before anything else is built. Never fails.
ApiError to_api_error(const NodeError& error);
// The same for a failed command's error, which is dropped afterwards.
ApiError to_api_error(NodeError&& error);

// The English sentence the interface shows for the error. Never fails.
std::string user_message(const NodeError& error);

// A raw text as one sentence behind a lead-in: a text that already reads as a sentence comes back
// trimmed; otherwise its first line, without trailing full stops and cut to 200 characters,
// follows the lead-in ("Could not reach the other node: connection reset.").
std::string first_line_message(std::string_view lead_in, std::string_view raw);

// The market contract's custom errors, in the order they are looked for, with the sentence of
// each (none for those that get the general refusal sentence).
struct RevertName {
  std::string_view name;
  std::optional<std::string_view> sentence;
};
std::span<const RevertName> revert_names();

// "0x" and the first four bytes of Keccak-256 of the name and "()", in lower-case hexadecimal.
std::string revert_selector(std::string_view name);

}  // namespace vortan::api::error
