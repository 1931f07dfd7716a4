/*
 * Translates the node's errors into the code and the sentence that the interface receives.
 * to_api_error picks the code from the error's kind, logs the kinds marked for it, and takes the
 * sentence from user_message. Chain errors need the most work: their reason, revert data and words
 * are tried in a fixed order, and a contract's revert is looked up in one table by name or by
 * selector. Errors whose text was not written for people are reduced to a fixed sentence or to one
 * cleaned line behind a lead-in.
 */
#include "api/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

#include "base/hex.hpp"
#include "base/logging.hpp"
#include "base/sentences.hpp"
#include "base/text.hpp"
#include "vortan/core/merkle/keccak.hpp"

namespace vortan::api::error {

namespace {

constexpr logging::Logger kLog("vortan_node::api::error");

// The contract errors the node can recognise, each with its sentence; nullopt means that the name
// itself is shown in a general refusal. The position matters, since selectors() runs parallel to
// this table and the first match wins. The array size must equal the number of rows: a surplus row
// would have an empty name, which find_revert would match in any text.
constexpr std::array<RevertName, 36> kRevertNames = {{
    {"AlreadyInitialized", std::nullopt},
    {"InvalidParams", sentence::kMarketRejectedParameters},
    {"Unauthorized", sentence::kNotAllowed},
    {"Overflow", std::nullopt},
    {"TransferFailed", sentence::kTransferFailed},
    {"NoOffer", sentence::kNoActiveOffer},
    {"OrderNotFound", sentence::kOrderNotOnChain},
    {"SlotNotFound", std::nullopt},
    {"NothingToCancel", sentence::kNothingToCancel},
    {"SlotNotOpen", sentence::kSlotNotOpen},
    {"OfferNotAutoMatch", sentence::kProviderNotAutoMatch},
    {"PriceOutOfRange", sentence::kPriceOutOfRange},
    {"PeriodsTooLong", sentence::kPeriodsTooLong},
    {"InsufficientCapacity", sentence::kNoCapacityLeft},
    {"InsufficientCollateral", sentence::kNotEnoughUsdgForCollateral},
    {"AlreadyHoldsSlot", sentence::kAlreadyHoldsSlot},
    {"BadRefBlock", std::nullopt},
    {"InvalidFirstProof", std::nullopt},
    {"NotInWindow", sentence::kWindowNotOpen},
    {"WindowNotClosed", std::nullopt},
    {"SeedNotSet", std::nullopt},
    {"AlreadyProven", std::nullopt},
    {"AlreadyReported", std::nullopt},
    {"EmptyDataset", std::nullopt},
    {"InvalidProof", sentence::kProofRefused},
    {"TooEarly", std::nullopt},
    {"AlreadySettled", std::nullopt},
    {"SlotNotMatched", std::nullopt},
    {"RetrievalCooldown", sentence::kRetrievalCooldown},
    {"ChallengeNotFound", std::nullopt},
    {"ChallengeNotOpen", std::nullopt},
    {"DeadlinePassed", sentence::kDeadlinePassed},
    {"DeadlineNotReached", std::nullopt},
    {"InvalidRetrievalAnswer", std::nullopt},
    {"NotSettled", sentence::kCollateralAfterEnd},
    {"AlreadyPublic", sentence::kAlreadyPublic},
}};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The code the interface sees, and whether the error is also written to the log. The flag is false
// unless a case sets it.
struct Mapping {
  std::string_view code;
  bool logged = false;
};

// Several internal codes share one public code, so a client cannot tell a conflict from a bad
// argument by the code alone; the message carries the difference. The switch has no default, which
// lets the compiler warn about a new enumerator that has no case.
Mapping coded_mapping(ErrorCode code) {
  switch (code) {
    case ErrorCode::InvalidInput:
    case ErrorCode::Conflict:
    case ErrorCode::RootMismatch: return {"INVALID_INPUT"};
    case ErrorCode::NotFound: return {"NOT_FOUND"};
    case ErrorCode::Unauthorized:
    case ErrorCode::Locked: return {"WALLET_LOCKED"};
    case ErrorCode::NotReady: return {"NOT_ONBOARDED"};
    case ErrorCode::InsufficientFunds: return {"INSUFFICIENT_FUNDS"};
    case ErrorCode::ProviderUnavailable:
    case ErrorCode::Network: return {"TRANSPORT_ERROR"};
    case ErrorCode::WslRequired: return {"WSL_MISSING"};
    case ErrorCode::MetamaskCannotHost: return {"HOSTING_REQUIRES_NODE_WALLET"};
    case ErrorCode::Cancelled: return {"CANCELLED"};
    case ErrorCode::Chain: return {"CHAIN_ERROR"};
    case ErrorCode::Storage:
    case ErrorCode::Crypto:
    case ErrorCode::Prover:
    case ErrorCode::Config: return {"INTERNAL"};
    // The one named code that is logged; Storage, Crypto, Prover and Config answer the same
    // "INTERNAL" without a log line.
    case ErrorCode::Internal: return {"INTERNAL", true};
  }
  // Reached for a value outside the enumerators, and treated as an internal error that is worth
  // logging.
  return {"INTERNAL", true};
}

Mapping mapping(const NodeError& error) {
  switch (error.kind()) {
    case NodeError::Kind::InvalidInput: return {"INVALID_INPUT"};
    case NodeError::Kind::NotFound: return {"NOT_FOUND"};
    case NodeError::Kind::Chain: return {"CHAIN_ERROR"};
    case NodeError::Kind::Network: return {"TRANSPORT_ERROR"};
    case NodeError::Kind::Storage:
    case NodeError::Kind::Prover:
    case NodeError::Kind::Config:
    case NodeError::Kind::Codec:
    case NodeError::Kind::Io: return {"INTERNAL"};
    case NodeError::Kind::Db: return {"INTERNAL", true};
    // A coded error that holds no code counts as Internal, and so it is logged as well.
    case NodeError::Kind::Coded: return coded_mapping(error.code().value_or(ErrorCode::Internal));
  }
  return {"INTERNAL", true};
}

// The selectors are hashed once, on the first call, and kept for the life of the program; the
// initialisation of a local static is thread-safe. Entry i belongs to kRevertNames[i], and both
// lookups below rely on that.
const std::vector<std::string>& selectors() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const auto& revert : kRevertNames) out.push_back(revert_selector(revert.name));
    return out;
  }();
  return all;
}

// The revert named in the text: first by name as written, then by selector, each in table order.
const RevertName* find_revert(std::string_view text, std::string_view lower) {
  // Names are matched with their case, against the text as written. If the text holds several
  // names, the earliest row wins, not the earliest place in the text.
  for (const auto& revert : kRevertNames) {
    if (contains(text, revert.name)) return &revert;
  }
  const auto& all = selectors();
  // Selectors are looked for in the lowered text, so hex digits written in capitals match too.
  // This relies on encode_prefixed giving lower-case digits.
  for (std::size_t i = 0; i < kRevertNames.size(); ++i) {
    if (contains(lower, all[i])) return &kRevertNames[i];
  }
  return nullptr;
}

// The revert whose selector leads the revert data the endpoint gave.
const RevertName* revert_of_data(std::span<const std::uint8_t> data) {
  // A selector is four bytes long; shorter data holds none, and first(4) on it would be undefined.
  if (data.size() < 4) return nullptr;
  const std::string selector = hex::encode_prefixed(data.first(4));
  const auto& all = selectors();
  for (std::size_t i = 0; i < kRevertNames.size(); ++i) {
    // An exact comparison, not a search: the selector counts only at the start of the data, so the
    // same bytes inside an argument do not match.
    if (all[i] == selector) return &kRevertNames[i];
  }
  return nullptr;
}

constexpr std::string_view kUnreachableSentence = sentence::kRpcUnreachable;
constexpr std::string_view kRateLimitSentence = sentence::kRpcLimiting;

// The words the mapping reads for what the endpoint or the contract said: of a failed request, the
// endpoint's own, never the error's text, which names the endpoint's address (a port, a host name);
// of a chain error without one, its text.
std::string_view chain_words(const NodeError& error) {
  // The view points into the error, so it must not be used after the error is gone.
  const ChainFailure* failure = error.chain_failure();
  return failure != nullptr ? std::string_view(failure->endpoint_text) : std::string_view(error.text());
}

// A rate limit is what the endpoint answered (ChainFailure::rate_limited). A chain error without a
// failed request holds the node's numbers (a block, a hash), so only its words count there.
bool rate_limited(const ChainFailure* failure, std::string_view lower) {
  if (failure != nullptr) return failure->rate_limited();
  return contains(lower, "rate limit") || contains(lower, "too many requests");
}

// A failed request names its reason; the words are read only for what the endpoint or the
// contract said (missing funds, a revert, a rate limit), which has no reason of its own.
std::string chain_message(const NodeError& error) {
  const ChainFailure* failure = error.chain_failure();
  using Reason = ChainFailure::Reason;
  // Without an answer there are no words to interpret, so these two reasons are settled first.
  if (failure != nullptr && (failure->reason == Reason::Unreachable || failure->reason == Reason::TimedOut)) {
    return std::string(kUnreachableSentence);
  }
  const std::string_view words = chain_words(error);
  const std::string lower = vortan::text::to_lower(words);
  // Missing funds come before the revert lookup, so a failed call whose words say "insufficient
  // balance" answers the plain balance sentence and not a contract error. "insufficient funds" is
  // about ETH for the fee, the other two phrases about USDG.
  if (contains(lower, "insufficient funds")) return std::string(sentence::kNotEnoughEthForFee);
  if (contains(lower, "exceeds balance") || contains(lower, "insufficient balance")) {
    return std::string(sentence::kNotEnoughUsdg);
  }
  // A failed request states whether it was a revert; without one, the word "revert" in the text
  // decides.
  const bool reverted = failure != nullptr ? failure->reason == Reason::Reverted : contains(lower, "revert");
  if (reverted) {
    // Revert data is the firmer evidence and is tried first; the words are searched when there is
    // no data or its selector is not in the table.
    const RevertName* revert = failure != nullptr ? revert_of_data(failure->revert_data) : nullptr;
    if (revert == nullptr) revert = find_revert(words, lower);
    if (revert != nullptr) {
      // For example, NoOffer answers kNoActiveOffer, while TooEarly has no sentence and is filled
      // by name into kMarketRefused.
      if (revert->sentence) return std::string(*revert->sentence);
      return sentence::fill(sentence::kMarketRefused, {revert->name});
    }
  }
  // A revert that matched no row also gets this far, and then falls to the general line below.
  if (rate_limited(failure, lower)) return std::string(kRateLimitSentence);
  return first_line_message("The blockchain request failed", error.text());
}

// Only the kind is used: the codec error's own text is not shown to the user. The final return
// covers a value outside the named kinds.
std::string codec_message(const codec::Error& error) {
  switch (error.kind()) {
    case codec::Error::Kind::Format: return std::string(sentence::kFileDataInvalid);
    case codec::Error::Kind::KeyCommitmentMismatch: return std::string(sentence::kKeyCommitmentMismatch);
    case codec::Error::Kind::DecryptFailed: return std::string(sentence::kDecryptionFailed);
    case codec::Error::Kind::InvalidParam: return std::string(sentence::kEncoderInvalidInput);
    case codec::Error::Kind::NotEnoughShards: return std::string(sentence::kNotEnoughShardsToRebuild);
    case codec::Error::Kind::Erasure: return std::string(sentence::kErasureFailed);
  }
  return std::string(sentence::kFileDataInvalid);
}

// The usual short description of an input/output failure's kind, as people meet it in file
// errors: "entity not found", "permission denied".
std::string_view io_kind_description(const std::error_code& code) {
  // The platform's own code is first mapped to a portable condition, so one switch serves
  // different systems: on Windows, for instance, ERROR_ACCESS_DENIED becomes EACCES. A code
  // without such a mapping stays in its own category, where its number must not be read as an
  // errno value, hence "other error".
  const std::error_condition condition = code.default_error_condition();
  if (condition.category() != std::generic_category()) return "other error";
  switch (condition.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case ENOSPC: return "no storage space";
    case ESPIPE: return "seek on unseekable file";
    case EDQUOT: return "filesystem quota exceeded";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    case EINTR: return "operation interrupted";
    case ENOSYS: return "unsupported";
    case ENOMEM: return "out of memory";
    // A generic condition that has no phrase of its own, as opposed to "other error" above for a
    // foreign category.
    default: return "uncategorized error";
  }
}

}  // namespace

// The ordered type keeps "code" before "message"; the plain json type would sort the keys by name.
nlohmann::ordered_json to_json(const ApiError& error) {
  return nlohmann::ordered_json{{"code", error.code}, {"message", error.message}};
}

ApiError to_api_error(const NodeError& error) {
  const Mapping chosen = mapping(error);
  // The log gets the full display text. For a Db error this is where the detail stays, since
  // user_message answers it with a general sentence.
  if (chosen.logged) kLog.error("lỗi nội bộ", {{"error", error.display()}});
  std::string code(chosen.code);
  // The kind alone cannot tell missing funds from other chain failures, so the words refine the
  // code. A text such as "insufficient funds for gas" changes CHAIN_ERROR to INSUFFICIENT_FUNDS,
  // and chain_message gives it the matching ETH sentence.
  if (code == "CHAIN_ERROR") {
    const std::string lower = vortan::text::to_lower(chain_words(error));
    if (contains(lower, "insufficient") || contains(lower, "exceeds balance")) code = "INSUFFICIENT_FUNDS";
  }
  return {std::move(code), user_message(error)};
}

ApiError to_api_error(NodeError&& error) {
  // The error is moved into a local and ends with this call. The const name selects the other
  // overload, so the call does not recurse.
  const NodeError owned = std::move(error);
  return to_api_error(owned);
}

// Text of the first three kinds is shown as it stands, merely trimmed, so whoever throws them must
// write it for the user. The other kinds pass through a fixed sentence or a lead-in.
std::string user_message(const NodeError& error) {
  switch (error.kind()) {
    case NodeError::Kind::InvalidInput:
    case NodeError::Kind::Coded:
    case NodeError::Kind::NotFound: return std::string(vortan::text::trim(error.text()));
    case NodeError::Kind::Chain: return chain_message(error);
    case NodeError::Kind::Network: return first_line_message("Could not reach the other node", error.text());
    case NodeError::Kind::Storage: return first_line_message("Local storage error", error.text());
    case NodeError::Kind::Prover: return first_line_message("Proof generation failed", error.text());
    case NodeError::Kind::Config: return first_line_message("Invalid configuration", error.text());
    // Relies on an error of kind Codec carrying its codec error; the Io case below needs its
    // io_error in the same way.
    case NodeError::Kind::Codec: return codec_message(*error.codec_error());
    case NodeError::Kind::Db: return std::string(sentence::kInternalError);
    case NodeError::Kind::Io:
      return sentence::fill(sentence::kFileAccessFailed, {io_kind_description(error.io_error()->code)});
  }
  return std::string(sentence::kInternalError);
}

// Makes one sentence from raw error text. With the lead-in "Local storage error", the text "disk
// full.\ndetails" is cut to its first line, loses its full stop and becomes "Local storage error:
// disk full."
std::string first_line_message(std::string_view lead_in, std::string_view raw) {
  const std::string_view whole = vortan::text::trim(raw);
  // Text that starts with a capital A to Z and ends in a sentence mark counts as finished and is
  // returned whole, without a lead-in, even if it is long or has several lines.
  if (!whole.empty() && whole.front() >= 'A' && whole.front() <= 'Z' &&
      (whole.back() == '.' || whole.back() == '!' || whole.back() == '?')) {
    return std::string(whole);
  }
  std::string_view line = whole.substr(0, whole.find('\n'));
  if (line.size() < whole.size() && line.ends_with('\r')) line.remove_suffix(1);
  line = vortan::text::trim(line);
  while (line.ends_with('.')) line.remove_suffix(1);
  // The limit applies to the raw line alone; the lead-in and the final full stop come on top of
  // it.
  line = vortan::text::first_chars(line, 200);
  // Empty text, or a line of nothing but full stops, leaves the lead-in as the whole message.
  if (line.empty()) return std::string(lead_in) + ".";
  // Text that already begins with the lead-in does not get it twice.
  if (line.starts_with(lead_in)) return std::string(line) + ".";
  return std::string(lead_in) + ": " + std::string(line) + ".";
}

// The span refers to a table with static storage, so callers may keep it.
std::span<const RevertName> revert_names() { return kRevertNames; }

// A Solidity custom error is identified by the first four bytes of the Keccak-256 hash of its
// signature. The "()" means that the error takes no arguments; one with parameters hashes
// differently and would not be found this way. The result is "0x" and eight digits, ten characters
// in all.
std::string revert_selector(std::string_view name) {
  const std::string signature = std::string(name) + "()";
  const core::Digest digest = core::merkle::keccak256(std::string_view(signature));
  return hex::encode_prefixed(std::span<const std::uint8_t>(digest.data(), 4));
}

}  // namespace vortan::api::error
