/*
 * Pins the texts and codes that errors carry, and the number parsing that leads to some of them.
 * Errors are built through NodeError's factories, converted from codec and database errors or
 * caught from the standard library, then read back through kind(), display(), text() and code().
 * The later tests cover units::parse_u64 and the error_rules helpers, which turn a stored or typed
 * value into a number or throw a NodeError. The tests share no state and can run in any order.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/units.hpp"

namespace vortan {
namespace {

TEST(NodeError, DisplayTextOfEveryKind) {
  // The kind is checked apart from the display text because coded, codec, database and io errors
  // show their message without a prefix, so the text alone does not reveal the kind.
  struct Case {
    NodeError error;
    NodeError::Kind kind;
    const char* display;
  };
  // The codec and database rows rely on implicit conversion to NodeError, so making those
  // constructors explicit would stop this table from compiling.
  const Case cases[] = {
      {NodeError::invalid_input("Invalid k."), NodeError::Kind::InvalidInput, "invalid input: Invalid k."},
      {NodeError::coded("The wallet is locked. Enter your password to unlock it.", ErrorCode::Locked),
       NodeError::Kind::Coded, "The wallet is locked. Enter your password to unlock it."},
      {NodeError::not_found("No such order."), NodeError::Kind::NotFound, "not found: No such order."},
      {NodeError::chain("The RPC endpoint failed."), NodeError::Kind::Chain, "chain: The RPC endpoint failed."},
      {NodeError::network("Relay unreachable."), NodeError::Kind::Network, "network: Relay unreachable."},
      {NodeError::storage("Disk full."), NodeError::Kind::Storage, "storage: Disk full."},
      {NodeError::prover("Prover exited."), NodeError::Kind::Prover, "prover: Prover exited."},
      {NodeError::config("Bad file."), NodeError::Kind::Config, "config: Bad file."},
      {codec::Error::not_enough_shards(), NodeError::Kind::Codec, "không đủ mảnh để dựng lại dữ liệu"},
      {DbError(5, "database is locked"), NodeError::Kind::Db, "database is locked"},
      {NodeError::io(std::make_error_code(std::errc::permission_denied), "open x: Permission denied"),
       NodeError::Kind::Io, "open x: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.display;
    EXPECT_EQ(c.error.display(), c.display);
    // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.error.what(), c.display);
  }
  // text() is the bare message, while display() of the same error adds "not found: " in front.
  EXPECT_EQ(NodeError::not_found("No such order.").text(), "No such order.");
}

TEST(NodeError, WrappedErrorsKeepTheirDetails) {
  const NodeError codec_error = codec::Error::format("magic");
  ASSERT_NE(codec_error.codec_error(), nullptr);
  EXPECT_EQ(codec_error.codec_error()->kind(), codec::Error::Kind::Format);

  // The code survives beside the text: a caller can branch on Unauthorized without matching the
  // sentence.
  const NodeError coded = error_rules::manifest_key_mismatch();
  EXPECT_EQ(coded.code(), ErrorCode::Unauthorized);
  EXPECT_EQ(coded.display(), "This encryption key cannot open the file's manifest.");

  try {
    (void)std::filesystem::file_size("/definitely/not/here");
    // FAIL() returns from the test instead of throwing, so the catch-all below does not swallow
    // it.
    FAIL();
  } catch (...) {
    // Has to be called inside a catch block, since it works on the exception being handled, here
    // the filesystem_error thrown by file_size.
    auto error = NodeError::from_current_exception();
    ASSERT_TRUE(error);
    ASSERT_NE(error->io_error(), nullptr);
    // Comparing with std::errc goes through error conditions, so it matches the system's own code
    // for a missing file.
    EXPECT_EQ(error->io_error()->code, std::errc::no_such_file_or_directory);
  }
  try {
    throw std::runtime_error("not ours");
  } catch (...) {
    // An exception of an unrelated type gives an empty result rather than some general NodeError,
    // which leaves the decision to the caller.
    EXPECT_FALSE(NodeError::from_current_exception());
  }
}

TEST(ErrorCode, SerializedNames) {
  const std::pair<ErrorCode, const char*> names[] = {
      {ErrorCode::InvalidInput, "INVALID_INPUT"},
      {ErrorCode::NotFound, "NOT_FOUND"},
      {ErrorCode::Conflict, "CONFLICT"},
      {ErrorCode::Unauthorized, "UNAUTHORIZED"},
      {ErrorCode::Locked, "LOCKED"},
      {ErrorCode::NotReady, "NOT_READY"},
      {ErrorCode::InsufficientFunds, "INSUFFICIENT_FUNDS"},
      {ErrorCode::RootMismatch, "ROOT_MISMATCH"},
      {ErrorCode::ProviderUnavailable, "PROVIDER_UNAVAILABLE"},
      {ErrorCode::WslRequired, "WSL_REQUIRED"},
      {ErrorCode::MetamaskCannotHost, "METAMASK_CANNOT_HOST"},
      {ErrorCode::Cancelled, "CANCELLED"},
      {ErrorCode::Chain, "CHAIN"},
      {ErrorCode::Network, "NETWORK"},
      {ErrorCode::Storage, "STORAGE"},
      {ErrorCode::Crypto, "CRYPTO"},
      {ErrorCode::Prover, "PROVER"},
      {ErrorCode::Config, "CONFIG"},
      {ErrorCode::Internal, "INTERNAL"},
  };
  // A new code without a row here stops the build. Only the number of rows is checked, so a
  // repeated row would hide a missing one.
  static_assert(std::size(names) == error_code_count);
  for (const auto& [code, name] : names) EXPECT_EQ(error_code_name(code), name);
}

// One leading plus and leading zeros are accepted; a minus, spaces, a second plus, a base prefix
// and a fraction are not. 18446744073709551615 is the largest 64-bit value, and one more gives
// nullopt rather than wrapping to 0.
TEST(ParseU64, StrictUnsignedDecimal) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {"+42", 42},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"0x2a", std::nullopt},
      {"4.2", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(units::parse_u64(text), expected) << '"' << text << '"';
}

// The accepted range for k ends at 4294967295, the largest 32-bit value; 4294967296 would become 0
// if it were simply narrowed, so it must throw. The cursor follows the same text rules as
// parse_u64 for the inputs tried here, but reports bad text as a storage error, not as invalid
// input.
TEST(ErrorRules, ConversionsOfStoredValues) {
  EXPECT_EQ(error_rules::queued_upload_k(4'294'967'295), 4'294'967'295U);
  for (std::int64_t bad : {std::int64_t{4'294'967'296}, std::int64_t{-1}}) {
    try {
      error_rules::queued_upload_k(bad);
      FAIL() << bad;
    } catch (const NodeError& e) {
      EXPECT_EQ(e.display(), "invalid input: Invalid k.");
    }
  }
  EXPECT_EQ(error_rules::sync_cursor("+42"), 42U);
  for (const char* bad : {"-1", " 42", ""}) {
    try {
      error_rules::sync_cursor(bad);
      FAIL() << bad;
    } catch (const NodeError& e) {
      EXPECT_EQ(e.kind(), NodeError::Kind::Storage);
      EXPECT_EQ(e.text(), "The chain sync cursor is corrupted.");
    }
  }
  EXPECT_THROW(error_rules::stored_shard_size(-1), NodeError);
  EXPECT_EQ(error_rules::order_id("12"), 12U);
  EXPECT_THROW(error_rules::order_id("twelve"), NodeError);
}

}  // namespace
}  // namespace vortan
