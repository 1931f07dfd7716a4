// Read permits both ways with ethers in Node.js: a permit signed by ethers verifies here and one
// signed here recovers to the owner in ethers; then the verification table: the expiry bounds, the
// owner's spelling, every "0x" form, v as 0, 1, 27, 28 and EIP-155, a high s, wrong lengths and
// wrong signers, each with its sentence.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "chain/signing_key.hpp"
#include "features/public_read/service.hpp"
#include "features/wallet/keys.hpp"
#include "support/program.hpp"
#include "test_support/error_of.hpp"

namespace vortan::features::public_read {
namespace {

// Dev-chain test keys, never real funds.
const std::string kOwnerKey = "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
// Kept in lower case because the permit message embeds this text as it stands and ethers' answer
// is compared with it as a string, so another spelling would fail both.
const std::string kOwner = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";
const std::string kStrangerKey = "0x5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a";
// Passed to the verifier as the current time, which makes the expiry bounds exact to the second
// whatever the machine's clock says.
constexpr std::uint64_t kNow = 1'700'000'000;

// The decoded key is dereferenced without a check, so `key` must be valid hex; the callers pass
// the constants above.
wallet::LocalSigner permit_signer(const std::string& key) {
  const auto bytes = hex::decode(key);
  return wallet::LocalSigner::from_secret(SecretBytes(std::span<const std::uint8_t>(*bytes)));
}

// Gives the signature as "0x" and 130 hex digits, r, s and v in that order; the table below cuts
// and edits that text by position.
std::string signed_text(const std::string& key, const std::string& message) {
  return chain::signature_text(permit_signer(key).sign_message(message));
}

// The permit's 65 signature bytes changed by `edit`, written back with "0x".
std::string edited(const std::string& sig, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto bytes = *hex::decode(sig);
  edit(bytes);
  return hex::encode_prefixed(bytes);
}

// s replaced by n − s and the recovery bit flipped: the same key, the other of the two forms.
void to_high_s(std::vector<std::uint8_t>& bytes) {
  // Big-endian, like s in bytes 32 to 63 of the signature, so index 31 is the lowest byte and the
  // subtraction starts there.
  static constexpr std::array<std::uint8_t, 32> kOrder{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                        0xff, 0xff, 0xff, 0xff, 0xfe, 0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48,
                                                        0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  // Schoolbook subtraction with a borrow. In the lowest byte 0x41 is 65; if s ends in 80 the
  // difference is -15, so 241 is stored and 1 is taken from the next byte up. No borrow is left at
  // the end as long as s is below n.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int difference = kOrder[static_cast<std::size_t>(i)] - bytes[32 + static_cast<std::size_t>(i)] - borrow;
    borrow = difference < 0 ? 1 : 0;
    bytes[32 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(difference + (borrow ? 256 : 0));
  }
  // Negating s mirrors the nonce point, so without this flip the signature would recover another
  // key. Expects v as 27 or 28, the form the signer here writes; the 0/1 form would be turned into
  // 27.
  bytes[64] = bytes[64] == 27 ? 28 : 27;
}

// Goes through the real ethers library in both directions, so a mistake shared by our signing and
// our verifying cannot hide.
TEST(ReadPermitInterop, EthersPermitVerifiesHereAndOursRecoversInEthers) {
  const std::uint64_t expiry = kNow + 86'400;
  const std::string message = read_permit_message(kOwner, expiry);
  // Pins the signed text itself, 1,700,000,000 + 86,400 in plain decimal, because a signer
  // elsewhere must rebuild it byte for byte.
  EXPECT_EQ(message, "vortan-read:" + kOwner + ":1700086400");

  const std::string by_ethers = test_support::ethers_signatures({"sign-message", kOwnerKey, message})["signature"];
  EXPECT_NO_THROW(verify_read_permit({kOwner, expiry, by_ethers}, kOwner, kNow));

  const std::string ours = signed_text(kOwnerKey, message);
  EXPECT_EQ(ours, by_ethers) << "deterministic nonces on both sides";
  EXPECT_EQ(test_support::ethers_signatures({"recover-message", message, ours})["address"], kOwner);
}

// Each row is one call of the verifier with its expected sentence. Where a row breaks one thing
// and leaves the rest valid, the sentence shows which check refused it.
TEST(ReadPermitInterop, VerificationTable) {
  const std::uint64_t expiry = kNow + 86'400;
  const std::string sig = signed_text(kOwnerKey, read_permit_message(kOwner, expiry));
  const std::string digits = sig.substr(2);
  // Signs anew for the given expiry, so the signature matches and the time bound alone decides.
  // Reusing `sig` with another expiry would fail as a wrong signer, which is what the last row
  // checks.
  auto permit_for = [](std::uint64_t at) { return net::wire::ReadAuth{kOwner, at, signed_text(kOwnerKey, read_permit_message(kOwner, at))}; };
  const std::string upper_owner = "0x70997970C51812DC3A010C7D01B50E0D17DC79C8";
  // Has the length of an address and is given both in the permit and as the data owner, so the two
  // agree and the refusal has to come from reading the address.
  const std::string not_hex_owner = "0x" + std::string(40, 'z');

  const std::string not_owner = "The read permit is not from the data owner.";
  const std::string expired = "The read permit has expired or is valid for too long.";
  const std::string bad_sig = "Invalid read permit signature.";
  const std::string bad_owner = "Invalid owner address.";
  const std::string wrong_signer = "The read permit was not signed by the data owner.";
  struct Row {
    const char* name;
    net::wire::ReadAuth auth;
    std::string owner;
    std::string refusal;  // empty: accepted
  };
  // Some of the numbers: 604,800 is seven days and still accepted. `sig.substr(0, 130)` keeps "0x"
  // and 128 digits, which is 64 bytes. A v of 27 or 28 becomes 0 or 1 in one row and 37 or 38 in
  // the EIP-155 row. The message over the upper-case owner is spelled out by hand, and its refusal
  // shows that the verifier rebuilds the text with the owner in lower case.
  const std::vector<Row> rows{
      {"as issued", {kOwner, expiry, sig}, kOwner, ""},
      {"owner given in upper case", {kOwner, expiry, sig}, upper_owner, ""},
      {"owner without its 0x", {kOwner, expiry, sig}, kOwner.substr(2), not_owner},
      {"another owner", {kOwner, expiry, sig}, "0x3c44cdddb6a900fa2b585dd299e03d12fa4293bc", not_owner},
      {"expiry equal to now", permit_for(kNow), kOwner, expired},
      {"expiry a second ahead", permit_for(kNow + 1), kOwner, ""},
      {"expiry seven days ahead", permit_for(kNow + 604'800), kOwner, ""},
      {"expiry a second more", permit_for(kNow + 604'801), kOwner, expired},
      {"expiry in the past", permit_for(kNow - 5), kOwner, expired},
      {"no prefix", {kOwner, expiry, digits}, kOwner, ""},
      {"two prefixes", {kOwner, expiry, "0x0x" + digits}, kOwner, ""},
      {"upper-case 0X", {kOwner, expiry, "0X" + digits}, kOwner, bad_sig},
      {"upper-case digits", {kOwner, expiry, "0x" + [&] { std::string u = digits; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }()}, kOwner, ""},
      {"v as 0 or 1", {kOwner, expiry, edited(sig, [](auto& b) { b[64] -= 27; })}, kOwner, ""},
      {"v in the EIP-155 form", {kOwner, expiry, edited(sig, [](auto& b) { b[64] = static_cast<std::uint8_t>(b[64] - 27 + 37); })}, kOwner, ""},
      {"v of 29", {kOwner, expiry, edited(sig, [](auto& b) { b[64] = 29; })}, kOwner, bad_sig},
      {"v of 2", {kOwner, expiry, edited(sig, [](auto& b) { b[64] = 2; })}, kOwner, bad_sig},
      {"high s", {kOwner, expiry, edited(sig, to_high_s)}, kOwner, ""},
      {"64 bytes", {kOwner, expiry, sig.substr(0, 130)}, kOwner, bad_sig},
      {"66 bytes", {kOwner, expiry, sig + "00"}, kOwner, bad_sig},
      {"odd length", {kOwner, expiry, sig + "0"}, kOwner, bad_sig},
      {"not hex", {kOwner, expiry, "0x" + std::string(130, 'g')}, kOwner, bad_sig},
      {"r of zero", {kOwner, expiry, edited(sig, [](auto& b) { std::fill_n(b.begin(), 32, 0); })}, kOwner, bad_sig},
      {"owner text not an address", {not_hex_owner, expiry, signed_text(kOwnerKey, read_permit_message(not_hex_owner, expiry))}, not_hex_owner, bad_owner},
      {"signed by a stranger", {kOwner, expiry, signed_text(kStrangerKey, read_permit_message(kOwner, expiry))}, kOwner, wrong_signer},
      {"signed over an upper-case owner", {upper_owner, expiry, signed_text(kOwnerKey, "vortan-read:" + upper_owner + ":" + std::to_string(expiry))}, kOwner, wrong_signer},
      {"another expiry than signed", {kOwner, expiry + 1, sig}, kOwner, wrong_signer},
  };
  for (const auto& row : rows) {
    // Catches a NodeError and hands it back; the result is empty when the verifier returns
    // normally, which is how acceptance shows.
    const auto error = testing::error_of<NodeError>([&] { verify_read_permit(row.auth, row.owner, kNow); });
    if (row.refusal.empty()) {
      // The streamed text is evaluated when the expectation fails, so `error` is dereferenced only
      // if it holds something.
      EXPECT_FALSE(error) << row.name << ": " << error->text();
      continue;
    }
    // An assertion, not an expectation: the next lines dereference `error`, so a permit wrongly
    // accepted has to stop the test here.
    ASSERT_TRUE(error) << row.name;
    EXPECT_EQ(error->text(), row.refusal) << row.name;
    // Every refusal carries the same code, whether the cause is the expiry, the address or the
    // signature, so a caller can tell them apart by the text alone.
    EXPECT_EQ(error->code(), ErrorCode::Unauthorized) << row.name;
  }
}

}  // namespace
}  // namespace vortan::features::public_read
