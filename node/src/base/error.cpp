/*
 * Builds the error value the node throws and keeps its display text ready from construction. The
 * factories and constructors store either a plain text or a wrapped codec, database or I/O error
 * in one variant, then derive the display from what was stored. Code that catches something else
 * can turn it into the same type through the current exception. The rules at the end convert
 * stored or entered values and throw on bad ones, and a chain failure can tell whether it was a
 * rate limit.
 */
#include "base/error.hpp"
#include "base/sentences.hpp"

#include <array>
#include <cctype>
#include <filesystem>
#include <limits>

#include "base/units.hpp"

namespace vortan {


namespace {

bool alphanumeric(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// 429 as a number of its own, as a status is written: not digits inside a longer number or word.
bool names_status_429(std::string_view text) {
  for (auto at = text.find("429"); at != std::string_view::npos; at = text.find("429", at + 1)) {
    // A match at either end of the text counts as bounded there. "http 429: slow" passes, while
    // "14290" fails on both sides.
    const bool starts = at == 0 || !alphanumeric(text[at - 1]);
    const bool ends = at + 3 == text.size() || !alphanumeric(text[at + 3]);
    if (starts && ends) return true;
  }
  return false;
}

// Indexed by the numeric value of ErrorCode, so the order here must follow the enum; a swapped
// pair would silently report the wrong name.
constexpr std::array<std::string_view, error_code_count> kCodeNames = {
    "INVALID_INPUT",      "NOT_FOUND",  "CONFLICT",       "UNAUTHORIZED",         "LOCKED",
    "NOT_READY",          "INSUFFICIENT_FUNDS", "ROOT_MISMATCH", "PROVIDER_UNAVAILABLE", "WSL_REQUIRED",
    "METAMASK_CANNOT_HOST", "CANCELLED", "CHAIN",          "NETWORK",              "STORAGE",
    "CRYPTO",             "PROVER",     "CONFIG",         "INTERNAL",
};

std::string_view kind_prefix(NodeError::Kind kind) {
  switch (kind) {
    case NodeError::Kind::InvalidInput: return "invalid input: ";
    case NodeError::Kind::NotFound: return "not found: ";
    case NodeError::Kind::Chain: return "chain: ";
    case NodeError::Kind::Network: return "network: ";
    case NodeError::Kind::Storage: return "storage: ";
    case NodeError::Kind::Prover: return "prover: ";
    case NodeError::Kind::Config: return "config: ";
    // The wrapped kinds take their display from the inner error, and a coded text is shown exactly
    // as given.
    case NodeError::Kind::Coded:
    case NodeError::Kind::Codec:
    case NodeError::Kind::Db:
    case NodeError::Kind::Io: return "";
  }
  return "";
}

}  // namespace

std::string_view error_code_name(ErrorCode code) { return kCodeNames.at(static_cast<std::size_t>(code)); }

NodeError::NodeError(Kind kind, std::string text) : kind_(kind), inner_(std::move(text)) {
  // Reads the text back from inner_, because the parameter has already been moved from.
  display_ = std::string(kind_prefix(kind_)) + std::get<std::string>(inner_);
}

NodeError NodeError::coded(std::string text, ErrorCode code) {
  NodeError error(Kind::Coded, std::move(text));
  error.code_ = code;
  return error;
}

NodeError NodeError::chain(std::string text, ChainFailure failure) {
  NodeError error(Kind::Chain, std::move(text));
  error.chain_failure_ = std::move(failure);
  return error;
}

NodeError NodeError::io(std::error_code code, std::string display) {
  if (display.empty()) display = code.message();
  return NodeError(IoError{code, std::move(display)});
}

NodeError::NodeError(codec::Error error) : kind_(Kind::Codec), inner_(std::move(error)) {
  display_ = std::get<codec::Error>(inner_).display();
}

NodeError::NodeError(DbError error) : kind_(Kind::Db), inner_(std::move(error)) {
  display_ = std::get<DbError>(inner_).display();
}

NodeError::NodeError(IoError error) : kind_(Kind::Io), inner_(std::move(error)) {
  display_ = std::get<IoError>(inner_).display;
}

// The text without its kind prefix: "x" for a chain error displayed as "chain: x". Wrapped errors
// hold no plain text, so their display is returned.
const std::string& NodeError::text() const noexcept {
  if (const auto* text = std::get_if<std::string>(&inner_)) return *text;
  return display_;
}

std::optional<NodeError> NodeError::from_current_exception() {
  try {
    // Rethrows the exception being handled, so this must be called inside a catch block; with none
    // active the program terminates.
    throw;
  } catch (const NodeError& error) {
    return error;
  } catch (const codec::Error& error) {
    return NodeError(error);
  } catch (const DbError& error) {
    // filesystem_error derives from system_error, so its handler has to stay ahead of the general
    // one to be reached.
    return NodeError(error);
  } catch (const std::filesystem::filesystem_error& error) {
    return NodeError(IoError{error.code(), error.what()});
  } catch (const std::system_error& error) {
    return NodeError(IoError{error.code(), error.what()});
  } catch (...) {
    return std::nullopt;
  }
}

namespace error_rules {

std::uint32_t queued_upload_k(std::int64_t k) {
  // Checked before the cast, which would turn -1 into 4294967295; 0 passes.
  if (k < 0 || k > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    throw NodeError::invalid_input(std::string(sentence::kInvalidK));
  }
  return static_cast<std::uint32_t>(k);
}

std::uint64_t sync_cursor(std::string_view text) {
  if (auto value = units::parse_u64(text)) return *value;
  throw NodeError::storage("The chain sync cursor is corrupted.");
}

std::uint64_t stored_shard_size(std::int64_t size) {
  if (size < 0) throw NodeError::invalid_input(std::string(sentence::kInvalidShardSize));
  return static_cast<std::uint64_t>(size);
}

std::uint64_t order_id(std::string_view text) {
  if (auto value = units::parse_u64(text)) return *value;
  throw NodeError::invalid_input(std::string(sentence::kInvalidOrderId));
}

NodeError manifest_key_mismatch() {
  return NodeError::coded(std::string(sentence::kKeyCannotOpenManifest), ErrorCode::Unauthorized);
}

NodeError storage_from_io(const std::error_code& code) { return NodeError::storage(code.message()); }

}  // namespace error_rules

bool ChainFailure::rate_limited() const {
  // An HTTP status decides alone: a 503 whose text says "too many requests" is not a rate limit.
  if (reason == Reason::HttpStatus) return http_status == 429;
  std::string lower = endpoint_text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool worded = lower.find("rate limit") != std::string::npos || lower.find("too many requests") != std::string::npos;
  return rpc_code == 429 || worded || names_status_429(lower);
}

}  // namespace vortan
