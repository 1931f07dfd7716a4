/*
 * Checks how a NodeError turns into the code and sentence that an API caller receives. Tables of
 * errors go through to_api_error, which yields both parts and may write a log record, or through
 * user_message where just the wording of a chain error matters, and the results are compared as
 * exact text. Later tests look at narrower steps: recognising a contract revert by name or by
 * selector, cutting a raw text down to one line, and writing the result as JSON. A change to a
 * sentence or a code must therefore be made here as well.
 */
#include "api/error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>

#include "base/hex.hpp"
#include "base/logging.hpp"

namespace vortan::api::error {
namespace {

// The default text has a space on both sides while the tables expect it without them, so a case
// that uses the default also checks trimming. The arguments are in the opposite order to
// NodeError::coded, which takes the text first.
NodeError coded(ErrorCode code, std::string text = " A coded sentence. ") { return NodeError::coded(std::move(text), code); }

// Several error codes share one interface code, so the mapping cannot be reversed: Conflict and
// RootMismatch both come out as INVALID_INPUT, Unauthorized and Locked both as WALLET_LOCKED. The
// sentence is what tells such cases apart.
TEST(ApiError, EveryKindAndCodeHasItsInterfaceCodeAndSentence) {
  struct Case {
    const char* name;
    // A factory, called inside the loop, so the error is constructed right where it is translated.
    std::function<NodeError()> make;
    const char* code;
    const char* message;
  };
  // The texts exercise the clean-up as well as the mapping. "disk full..." ends with one stop, a
  // network text loses everything after its first line, and the details given to the codec and
  // database errors do not reach the message. A coded error with an empty text keeps an empty
  // message, whereas a network error whose text is nothing but dots falls back to its lead
  // sentence.
  const Case cases[] = {
      {"invalid input", [] { return NodeError::invalid_input("  Invalid order_id.\n"); }, "INVALID_INPUT", "Invalid order_id."},
      {"not found", [] { return NodeError::not_found("Upload 7 not found."); }, "NOT_FOUND", "Upload 7 not found."},
      {"chain", [] { return NodeError::chain("execution reverted: NoOffer()"); }, "CHAIN_ERROR",
       "This provider has no active offer."},
      {"network", [] { return NodeError::network("connection reset by peer\nat stream 4"); }, "TRANSPORT_ERROR",
       "Could not reach the other node: connection reset by peer."},
      {"storage", [] { return NodeError::storage("disk full..."); }, "INTERNAL", "Local storage error: disk full."},
      {"prover", [] { return NodeError::prover("exit status 3"); }, "INTERNAL", "Proof generation failed: exit status 3."},
      {"config", [] { return NodeError::config("The contract addresses are missing."); }, "INTERNAL",
       "The contract addresses are missing."},
      {"db", [] { return NodeError(DbError(5, "database is locked")); }, "INTERNAL", "Internal error."},
      {"io", [] { return NodeError::io(std::make_error_code(std::errc::no_such_file_or_directory)); }, "INTERNAL",
       "File access failed (entity not found)."},
      {"io permission", [] { return NodeError::io(std::make_error_code(std::errc::permission_denied)); }, "INTERNAL",
       "File access failed (permission denied)."},
      {"codec format", [] { return NodeError(codec::Error::format("bản kê")); }, "INTERNAL",
       "The file data has an invalid format."},
      {"codec commitment", [] { return NodeError(codec::Error::key_commitment_mismatch()); }, "INTERNAL",
       "The key does not match the file's key commitment."},
      {"codec decrypt", [] { return NodeError(codec::Error::decrypt_failed()); }, "INTERNAL",
       "Decryption failed (tampered data or wrong key)."},
      {"codec param", [] { return NodeError(codec::Error::invalid_param("k")); }, "INTERNAL",
       "Invalid input for the file encoder."},
      {"codec shards", [] { return NodeError(codec::Error::not_enough_shards()); }, "INTERNAL",
       "Not enough shards to rebuild the data."},
      {"codec erasure", [] { return NodeError(codec::Error::erasure("matrix")); }, "INTERNAL", "Erasure coding failed."},
      {"coded InvalidInput", [] { return coded(ErrorCode::InvalidInput); }, "INVALID_INPUT", "A coded sentence."},
      {"coded NotFound", [] { return coded(ErrorCode::NotFound); }, "NOT_FOUND", "A coded sentence."},
      {"coded Conflict", [] { return coded(ErrorCode::Conflict); }, "INVALID_INPUT", "A coded sentence."},
      {"coded Unauthorized", [] { return coded(ErrorCode::Unauthorized); }, "WALLET_LOCKED", "A coded sentence."},
      {"coded Locked", [] { return coded(ErrorCode::Locked); }, "WALLET_LOCKED", "A coded sentence."},
      {"coded NotReady", [] { return coded(ErrorCode::NotReady); }, "NOT_ONBOARDED", "A coded sentence."},
      {"coded InsufficientFunds", [] { return coded(ErrorCode::InsufficientFunds); }, "INSUFFICIENT_FUNDS",
       "A coded sentence."},
      {"coded RootMismatch", [] { return coded(ErrorCode::RootMismatch); }, "INVALID_INPUT", "A coded sentence."},
      {"coded ProviderUnavailable", [] { return coded(ErrorCode::ProviderUnavailable); }, "TRANSPORT_ERROR",
       "A coded sentence."},
      {"coded WslRequired", [] { return coded(ErrorCode::WslRequired); }, "WSL_MISSING", "A coded sentence."},
      {"coded MetamaskCannotHost", [] { return coded(ErrorCode::MetamaskCannotHost); }, "HOSTING_REQUIRES_NODE_WALLET",
       "A coded sentence."},
      {"coded Cancelled", [] { return coded(ErrorCode::Cancelled); }, "CANCELLED", "A coded sentence."},
      {"coded Chain", [] { return coded(ErrorCode::Chain); }, "CHAIN_ERROR", "A coded sentence."},
      {"coded Network", [] { return coded(ErrorCode::Network); }, "TRANSPORT_ERROR", "A coded sentence."},
      {"coded Storage", [] { return coded(ErrorCode::Storage); }, "INTERNAL", "A coded sentence."},
      {"coded Crypto", [] { return coded(ErrorCode::Crypto); }, "INTERNAL", "A coded sentence."},
      {"coded Prover", [] { return coded(ErrorCode::Prover); }, "INTERNAL", "A coded sentence."},
      {"coded Config", [] { return coded(ErrorCode::Config); }, "INTERNAL", "A coded sentence."},
      {"coded Internal", [] { return coded(ErrorCode::Internal); }, "INTERNAL", "A coded sentence."},
      {"coded empty", [] { return coded(ErrorCode::Locked, ""); }, "WALLET_LOCKED", ""},
      {"network empty", [] { return NodeError::network(" ... "); }, "TRANSPORT_ERROR", "Could not reach the other node."},
  };
  for (const auto& c : cases) {
    // One call yields both the code and the message. The expectations below do not abort the loop,
    // so one run reports every row that is wrong, by its name.
    const ApiError api = to_api_error(c.make());
    EXPECT_EQ(api.code, c.code) << c.name;
    EXPECT_EQ(api.message, c.message) << c.name;
  }
}

// The interface code INTERNAL does not decide whether a record is written. Storage and io errors
// also map to INTERNAL, yet they stay out of the log because their sentence already tells the
// caller what failed.
TEST(ApiError, OnlyDatabaseAndCodedInternalErrorsAreLoggedOnce) {
  struct Case {
    std::function<NodeError()> make;
    bool logged;
  };
  const Case cases[] = {
      {[] { return NodeError(DbError(5, "database is locked")); }, true},
      {[] { return coded(ErrorCode::Internal, "Broken invariant."); }, true},
      {[] { return NodeError::storage("disk full"); }, false},
      {[] { return NodeError::io(std::make_error_code(std::errc::io_error)); }, false},
      {[] { return coded(ErrorCode::Storage); }, false},
      {[] { return NodeError::chain("boom"); }, false},
  };
  for (const auto& c : cases) {
    // The error is built before the capture starts, so the records counted below come from the
    // translation. A copy is handed to to_api_error, which leaves this one intact for the
    // display() calls further down.
    const NodeError error = c.make();
    logging::Capture capture;
    (void)to_api_error(NodeError(error));
    const auto records = capture.records();
    // This has to be an ASSERT: with an empty list, records[0] below would read out of bounds.
    ASSERT_EQ(records.size(), c.logged ? 1u : 0u) << error.display();
    if (!c.logged) continue;
    EXPECT_EQ(records[0].level, logging::Level::Error);
    EXPECT_EQ(records[0].target, "vortan_node::api::error");
    EXPECT_EQ(records[0].message, "lỗi nội bộ");
    // The log keeps the full display text. For the database error the caller is told no more than
    // "Internal error.", so this field is where the detail can still be found.
    EXPECT_EQ(records[0].field("error"), error.display());
  }
}

// The funds rule changes the code of chain errors alone. A coded Chain error that mentions
// "insufficient" becomes INSUFFICIENT_FUNDS but keeps its own sentence, while the same word in a
// network error leaves TRANSPORT_ERROR in place.
TEST(ApiError, TheFundsRuleLooksAtTheDisplayTextOfChainCodesOnly) {
  struct Case {
    NodeError error;
    const char* code;
    const char* message;
  };
  // Upper and lower case make no difference to the match on insufficient funds. The wording then
  // selects the sentence: missing ETH for the fee, missing USDG in the wallet, or missing USDG for
  // the collateral. The HTTP 429 row is a chain error without any funds wording and so keeps
  // CHAIN_ERROR.
  const Case cases[] = {
      {NodeError::chain("server returned: INSUFFICIENT FUNDS for gas * price + value"), "INSUFFICIENT_FUNDS",
       "Not enough ETH to pay the network fee."},
      {NodeError::chain("execution reverted: ERC20: transfer amount exceeds balance"), "INSUFFICIENT_FUNDS",
       "Not enough USDG in the wallet."},
      {NodeError::chain("Insufficient balance for transfer"), "INSUFFICIENT_FUNDS", "Not enough USDG in the wallet."},
      {NodeError::chain("revert InsufficientCollateral()"), "INSUFFICIENT_FUNDS", "Not enough USDG to lock the collateral."},
      {NodeError::chain("HTTP 429 Too Many Requests"), "CHAIN_ERROR",
       "The blockchain RPC is limiting requests. Try again in a moment."},
      {coded(ErrorCode::Chain, "The wallet has insufficient USDG."), "INSUFFICIENT_FUNDS",
       "The wallet has insufficient USDG."},
      {coded(ErrorCode::Network, "insufficient peers"), "TRANSPORT_ERROR", "insufficient peers"},
      {NodeError::network("insufficient funds"), "TRANSPORT_ERROR", "Could not reach the other node: insufficient funds."},
  };
  for (const auto& c : cases) {
    const ApiError api = to_api_error(c.error);
    EXPECT_EQ(api.code, c.code) << c.error.display();
    EXPECT_EQ(api.message, c.message) << c.error.display();
  }
}

// These chain errors carry a text and no structured reason, so the text is all there is to go by.
TEST(ApiError, ChainRules) {
  const std::string slot_not_open = revert_selector("SlotNotOpen");
  std::string upper_selector = slot_not_open;
  // std::toupper has undefined behaviour for a negative char value, hence the cast to unsigned
  // char before the call.
  for (auto& ch : upper_selector) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The loop also turned the prefix into "0X". Restoring the small x leaves a selector whose hex
  // digits alone are in capitals, which must still be found.
  upper_selector[1] = 'x';
  struct Case {
    std::string text;
    std::string message;
  };
  // Names are matched with their exact case, while selectors and the word "revert" are matched in
  // either case. When two names occur, the one that stands first in the text does not win by that:
  // "NoOffer() after Overflow()" reports Overflow. A text that already reads as a full sentence is
  // passed on unchanged, other unknown texts get the lead in front, and an empty text or one of
  // dots leaves the lead alone.
  const Case cases[] = {
      {"execution reverted: NoOffer()", "This provider has no active offer."},
      {"execution reverted: Overflow()", "The market contract refused the transaction (Overflow)."},
      // A refused proof says what it comes from and what to look at.
      {"execution reverted: InvalidProof()",
       "The market refused the storage proof as invalid: the shard files it was made from could not be read as they "
       "were stored (missing or changed). Check that the storage folder and its files are in place."},
      {"execution reverted: NoOffer() after Overflow()", "The market contract refused the transaction (Overflow)."},
      {"execution reverted: nooffer()", "The blockchain request failed: execution reverted: nooffer()."},
      {"REVERT data " + slot_not_open, "This slot is no longer open."},
      {"reverted with data " + upper_selector, "This slot is no longer open."},
      {"reverted: nooffer() " + revert_selector("NoOffer"), "This provider has no active offer."},
      {"call failed: NoOffer", "The blockchain request failed: call failed: NoOffer."},
      {"call failed: NoOffer, rate limit", "The blockchain RPC is limiting requests. Try again in a moment."},
      // Only the RPC client's reason says that the endpoint could not be reached, never a text.
      {"tcp connect: Connection refused", "The blockchain request failed: tcp connect: Connection refused."},
      {"request timed out", "The blockchain request failed: request timed out."},
      {"The node answered with a malformed block.", "The node answered with a malformed block."},
      {"", "The blockchain request failed."},
      {" ... ", "The blockchain request failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(user_message(NodeError::chain(c.text)), c.message) << c.text;
}

// Once a ChainFailure is attached, its reason outranks the wording of the text. The rows pair a
// reason with a text that would mislead a search for words, such as a host name that contains
// "revert".
TEST(ApiError, TheReasonOfAFailedRequestDecidesOverItsText) {
  // The decoded value is dereferenced without a check, so the argument must be valid hex. The 0x
  // prefix is part of what the rows pass in.
  const auto bytes_of = [](const std::string& selector) { return *hex::decode(selector); };
  struct Case {
    const char* name;
    std::string text;
    ChainFailure failure;
    std::string message;
  };
  // In "revert data first" the text names Overflow while the data holds the selector of NoOffer,
  // and the data wins. Data that matches no known selector falls back to the general sentence
  // around the text. The phrase "rate limit" in an answer with status 503 is ignored, because
  // there the status has to be 429.
  const Case cases[] = {
      {"unreachable", "Cannot reach the chain endpoint http://revert.example:8545: Connection refused.",
       {.reason = ChainFailure::Reason::Unreachable}, "Cannot reach the blockchain RPC. Check the network connection."},
      {"timed out", "The chain endpoint http://127.0.0.1:8545 did not answer within 30 s.",
       {.reason = ChainFailure::Reason::TimedOut}, "Cannot reach the blockchain RPC. Check the network connection."},
      {"revert data first", "execution reverted: Overflow()",
       {.reason = ChainFailure::Reason::Reverted, .rpc_code = 3, .revert_data = bytes_of(revert_selector("NoOffer"))},
       "This provider has no active offer."},
      {"revert without data", "execution reverted: NoOffer()",
       {.reason = ChainFailure::Reason::Reverted, .endpoint_text = "execution reverted: NoOffer()"},
       "This provider has no active offer."},
      {"a collateral withdrawal before its last check is settled", "execution reverted",
       {.reason = ChainFailure::Reason::Reverted, .rpc_code = 3, .revert_data = bytes_of(revert_selector("NotSettled"))},
       "Collateral can be withdrawn only after the contract ends and its last check is settled."},
      {"revert of another contract", "execution reverted (data 0xdeadbeef)",
       {.reason = ChainFailure::Reason::Reverted, .rpc_code = 3, .revert_data = bytes_of("0xdeadbeef")},
       "The blockchain request failed: execution reverted (data 0xdeadbeef)."},
      {"status other than 429", "The chain endpoint http://127.0.0.1:8545 answered HTTP 503: rate limit.",
       {.reason = ChainFailure::Reason::HttpStatus, .http_status = 503},
       "The chain endpoint http://127.0.0.1:8545 answered HTTP 503: rate limit."},
      {"status 429", "The chain endpoint http://127.0.0.1:8545 answered HTTP 429 Too Many Requests.",
       {.reason = ChainFailure::Reason::HttpStatus, .http_status = 429},
       "The blockchain RPC is limiting requests. Try again in a moment."},
      {"malformed, not a revert", "The chain endpoint's answer has an invalid result: \"revert NoOffer\".",
       {.reason = ChainFailure::Reason::Malformed},
       "The chain endpoint's answer has an invalid result: \"revert NoOffer\"."},
  };
  for (const auto& c : cases) EXPECT_EQ(user_message(NodeError::chain(c.text, c.failure)), c.message) << c.name;
}

TEST(ApiError, RevertNamesAndSelectors) {
  const auto names = revert_names();
  // The size is asserted before front() and back() are used, since both are undefined on an empty
  // list. Adding a revert name means changing this number and the one at the end of the test.
  ASSERT_EQ(names.size(), 36u);
  EXPECT_EQ(names.front().name, "AlreadyInitialized");
  EXPECT_EQ(names.back().name, "AlreadyPublic");
  EXPECT_EQ(revert_selector("Unauthorized"), "0x82b42900");
  // Collects the selectors to expose a collision: two names with the same selector would leave
  // fewer than 36 members, and a revert could then no longer be traced to one name.
  std::set<std::string> distinct;
  for (const auto& revert : names) {
    const std::string selector = revert_selector(revert.name);
    // Four bytes written as "0x" and eight hex digits make 10 characters.
    EXPECT_EQ(selector.size(), 10u);
    distinct.insert(selector);
    // Each name is found by its selector alone.
    const std::string expected = revert.sentence ? std::string(*revert.sentence)
                                                 : "The market contract refused the transaction (" + std::string(revert.name) + ").";
    // The text holds the selector without the name, so a match cannot come from the name. A revert
    // with no sentence of its own is expected to show its name inside the general refusal.
    EXPECT_EQ(user_message(NodeError::chain("execution reverted, data: " + selector)), expected) << revert.name;
  }
  EXPECT_EQ(distinct.size(), 36u);
}

TEST(ApiError, FirstLineMessage) {
  // Given without a final stop, because the function appends either a stop or a colon and the
  // detail.
  const std::string lead = "Could not reach the other node";
  struct Case {
    std::string raw;
    std::string message;
  };
  // The first line with content counts, so "\n\nlater" yields "later". A text with a capital at
  // its start and a closing mark stands alone, but "Ends without a stop" still gets the lead. A
  // text that already begins with the lead does not get it twice. The cut falls at 200 characters
  // rather than bytes: 199 x and two é keep one é, which is 201 bytes in UTF-8, and no character
  // is split.
  const Case cases[] = {
      {"The peer closed the stream.", "The peer closed the stream."},
      {"  Timed out!  ", "Timed out!"},
      {"connection reset", lead + ": connection reset."},
      {"first line\r\nsecond line.", lead + ": first line."},
      {"first line...\nsecond", lead + ": first line."},
      {"....", lead + "."},
      {"", lead + "."},
      {"\n\nlater", lead + ": later."},
      {"first\n\nsecond", lead + ": first."},
      {lead + " over relay", lead + " over relay."},
      {"Ends without a stop", lead + ": Ends without a stop."},
      {"\u00a0Ünïcode spaces\u2003", lead + ": Ünïcode spaces."},
      {std::string(250, 'x'), lead + ": " + std::string(200, 'x') + "."},
      {std::string(199, 'x') + "éé", lead + ": " + std::string(199, 'x') + "é."},
  };
  for (const auto& c : cases) EXPECT_EQ(first_line_message(lead, c.raw), c.message) << c.raw;
}

TEST(ApiError, WrittenAsCodeThenMessage) {
  // Comparing the dumped string instead of the parsed value also fixes the order of the keys and
  // the absence of spaces.
  EXPECT_EQ(to_json(ApiError{"NOT_FOUND", "Upload 7 not found."}).dump(),
            R"({"code":"NOT_FOUND","message":"Upload 7 not found."})");
}

}  // namespace
}  // namespace vortan::api::error
