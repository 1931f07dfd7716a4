// The node's one error type and its closed list of error codes. Services throw NodeError; the
// edges (command dispatch, request servers, task loops) catch it and turn it into the interface's
// error object or a log line. Failures of the codec, the SQL layer and the file system are carried
// inside it unchanged so that the interface mapping can look at their details.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "vortan/codec/error.hpp"

namespace vortan {

enum class ErrorCode {
  InvalidInput,
  NotFound,
  Conflict,
  Unauthorized,
  Locked,
  NotReady,
  InsufficientFunds,
  RootMismatch,
  ProviderUnavailable,
  WslRequired,
  MetamaskCannotHost,
  Cancelled,
  Chain,
  Network,
  Storage,
  Crypto,
  Prover,
  Config,
  Internal,
};

inline constexpr int error_code_count = 19;

// The serialized name: "INVALID_INPUT", "METAMASK_CANNOT_HOST", ...
std::string_view error_code_name(ErrorCode code);

// A failure of the SQL layer: SQLite's extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY,
// ...) or 0 for a failure of the layer itself (a pool that is closed, a row of the wrong shape), and
// its message. The store layer throws it as `db::Error`; it is declared here so that a node error
// can carry it without the error type depending on the database.
class DbError : public std::exception {
 public:
  DbError(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const noexcept { return code_; }
  const std::string& display() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

// A system input/output failure: its code and the system's own text (which may name the path).
struct IoError {
  std::error_code code;
  std::string display;
};

// Why a request to the chain's JSON-RPC endpoint failed, as the chain client saw it, so that the
// interface mapping can tell an unreachable endpoint from a refusal without reading texts. Chain
// errors that a feature or the transaction follower builds itself carry none.
struct ChainFailure {
  enum class Reason {
    Unreachable,  // the name did not resolve, or connecting, the TLS handshake or the transfer failed
    TimedOut,     // no whole answer within the request's time limit
    HttpStatus,   // an HTTP status outside 2xx, in `http_status`
    RpcError,     // a JSON-RPC error object that is not a revert, its code in `rpc_code`
    Reverted,     // an error object reporting a revert: `rpc_code`, and the revert data when given
    Malformed,    // an answer that is not a JSON-RPC reply or does not hold what was asked for
  };

  Reason reason = Reason::Malformed;
  unsigned http_status = 0;
  std::int64_t rpc_code = 0;
  // The revert data, the custom error's 4-byte selector first; empty when the endpoint gave none.
  std::vector<std::uint8_t> revert_data{};
  // What the endpoint said in its own words: an error object's message and data, or the reason and
  // body of an answer refused by its status or unreadable as a reply; empty when it said nothing.
  // Never the endpoint's address, which the error's text names and which says nothing of a refusal.
  std::string endpoint_text{};

  // Whether the endpoint refused for its rate: its status 429, its error object's code 429, or its
  // own words ("rate limit", "too many requests", or 429 as a number of its own).
  bool rate_limited() const;
  // Whether the endpoint gave no answer at all (Unreachable or TimedOut): a request it may still
  // have acted on, a transaction it may have taken.
  bool unanswered() const { return reason == Reason::Unreachable || reason == Reason::TimedOut; }
};

class NodeError : public std::exception {
 public:
  enum class Kind { InvalidInput, Coded, NotFound, Chain, Network, Storage, Prover, Config, Codec, Db, Io };

  static NodeError invalid_input(std::string text) { return NodeError(Kind::InvalidInput, std::move(text)); }
  static NodeError coded(std::string text, ErrorCode code);
  static NodeError not_found(std::string text) { return NodeError(Kind::NotFound, std::move(text)); }
  static NodeError chain(std::string text) { return NodeError(Kind::Chain, std::move(text)); }
  // A chain error of a failed request to the endpoint, with the reason.
  static NodeError chain(std::string text, ChainFailure failure);
  static NodeError network(std::string text) { return NodeError(Kind::Network, std::move(text)); }
  static NodeError storage(std::string text) { return NodeError(Kind::Storage, std::move(text)); }
  static NodeError prover(std::string text) { return NodeError(Kind::Prover, std::move(text)); }
  static NodeError config(std::string text) { return NodeError(Kind::Config, std::move(text)); }
  static NodeError io(std::error_code code, std::string display = {});

  // The three wrapping kinds, implicit so that a codec, SQL or file-system failure passes on as is.
  NodeError(codec::Error error);                        // NOLINT(google-explicit-constructor)
  NodeError(DbError error);                             // NOLINT(google-explicit-constructor)
  NodeError(IoError error);                             // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  // The carried text of the text kinds; the inner error's display text of the wrapping kinds.
  const std::string& text() const noexcept;
  // The code of a coded error.
  std::optional<ErrorCode> code() const noexcept { return code_; }
  // Why the endpoint's request failed, for a chain error that the RPC client built.
  const ChainFailure* chain_failure() const noexcept { return chain_failure_ ? &*chain_failure_ : nullptr; }
  const codec::Error* codec_error() const noexcept { return std::get_if<codec::Error>(&inner_); }
  const DbError* db_error() const noexcept { return std::get_if<DbError>(&inner_); }
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&inner_); }

  // The one-line log form: a lower-case kind prefix before the text ("not found: ..."), none for
  // coded and wrapping kinds.
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

  // Turns the exception in flight into a node error when it is one of the kinds the node carries
  // (NodeError, codec::Error, DbError, std::system_error and std::filesystem::filesystem_error).
  // Requires: called inside a catch block.
  static std::optional<NodeError> from_current_exception();

 private:
  NodeError(Kind kind, std::string text);

  Kind kind_;
  std::optional<ErrorCode> code_;
  std::optional<ChainFailure> chain_failure_;
  std::variant<std::string, codec::Error, DbError, IoError> inner_;
  std::string display_;
};

// The errors that several features build when a stored or given value fails a conversion.
namespace error_rules {

// A queued upload's k, stored as a signed 64-bit number: "Invalid k." outside 0..2^32-1.
std::uint32_t queued_upload_k(std::int64_t k);
// The stored chain sync cursor: "The chain sync cursor is corrupted." unless it is a u64 decimal.
std::uint64_t sync_cursor(std::string_view text);
// A stored shard size: "Invalid shard size." when negative.
std::uint64_t stored_shard_size(std::int64_t size);
// An order id given as text to the host commands: "Invalid order_id." unless it is a u64 decimal.
std::uint64_t order_id(std::string_view text);
// "This encryption key cannot open the file's manifest." with code Unauthorized.
NodeError manifest_key_mismatch();
// A file-system failure seen by the command dispatcher: a storage error with the system's text.
NodeError storage_from_io(const std::error_code& code);

}  // namespace error_rules

}  // namespace vortan
