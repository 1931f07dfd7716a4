// EIP-1559 transactions and their signatures, against a transaction that ethers 6 built and
// signed with the dev chain's first test key (both sides use RFC 6979 nonces, so the bytes agree).
#include <gtest/gtest.h>

#include <string_view>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "chain/signing_key.hpp"
#include "chain/transaction.hpp"

namespace vortan::chain {
namespace {

// A public test key of the dev chain's mnemonic, never real funds.
constexpr std::string_view kBareTestKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// The decoded text is used unchecked, so it must be 64 hex digits: the span reads exactly 32
// bytes. A secret that from_secret refuses surfaces here as the NodeError the last test catches.
SigningKey key_of(std::string_view text) {
  const auto bytes = *hex::decode(text);
  return SigningKey::from_secret(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

Eip1559Transaction sample() {
  Eip1559Transaction transaction;
  transaction.chain_id = 412346;
  transaction.nonce = 5;
  transaction.max_priority_fee_per_gas = 1'000'000'000;
  transaction.max_fee_per_gas = 3'000'000'000ULL;
  transaction.gas_limit = 210'000;
  transaction.to = *Address::parse("0x5fbdb2315678afecb367f032d93f642f64180aa3");
  transaction.value = U256(1'000'000'000'000'000'000ULL);
  // Bytes 0x40 to 0x63. In RLP a string under 56 bytes has the one-byte prefix 0x80 + length, here
  // 0x80 + 36 = 0xa4, which stands before 4041 in both payloads below.
  for (unsigned i = 0; i < 36; ++i) transaction.data.push_back(static_cast<std::uint8_t>(0x40 + i));
  return transaction;
}

TEST(Eip1559Transaction, PayloadHashAndSignatureMatchEthers) {
  const auto key = key_of(kBareTestKey);
  EXPECT_EQ(key.address().text(), "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");

  const auto transaction = sample();
  // After the type byte 02, f857 announces a list of 0x57 = 87 bytes. Its first item, 83064aba, is
  // 412346 in three bytes, and the closing c0 is the empty access list.
  EXPECT_EQ(hex::encode_prefixed(unsigned_payload(transaction)),
            "0x"
            "02f85783064aba05843b9aca0084b2d05e0083033450945fbdb2315678afecb3"
            "67f032d93f642f64180aa3880de0b6b3a7640000a4404142434445464748494a"
            "4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263c0");
  const auto digest = signing_hash(transaction);
  EXPECT_EQ(hash_text(digest), "0xe491f42cf768cb64f913a43fedc0e7873a2828cd24f4ca940633b5e14367ac98");

  const auto raw = signed_payload(transaction, key.sign_digest(digest));
  // The same 87 bytes of fields followed by the signature: one byte of parity (80 for zero) and
  // two 33-byte items, so the list header becomes 87 + 67 = 154 = 0x9a.
  EXPECT_EQ(hex::encode_prefixed(raw),
            "0x"
            "02f89a83064aba05843b9aca0084b2d05e0083033450945fbdb2315678afecb3"
            "67f032d93f642f64180aa3880de0b6b3a7640000a4404142434445464748494a"
            "4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263c080a0f7eb050d"
            "4242140b22f0dcaabc6ea0f94367b4f1d27e7953e92a37dc880e3c8ba038cce5"
            "136a38248c2d87268fa2068a708912d9828761ad3e35cdd94493f255a0");
  // Taken over the signed bytes, so it differs from the signing hash above, which covers the
  // payload without its signature.
  EXPECT_EQ(hash_text(transaction_hash(raw)), "0x5f8000e6aa37ad9a9baad1ef301af416f7c3944c4c1395f3952326c1f91a43f0");
}

TEST(Eip1559Transaction, ZeroFieldsAreEmptyStrings) {
  Eip1559Transaction transaction;
  transaction.chain_id = 1;
  transaction.to = *Address::parse("0x00112233445566778899aabbccddeeff00112233");
  // Nonce, both fees and gas limit are left unset and give the four 80 bytes after chain id 01.
  // RLP writes the integer zero as the empty string 80; a byte 00 there would change the digest
  // and with it the signature.
  const auto raw = signed_payload(transaction, key_of(kBareTestKey).sign_digest(signing_hash(transaction)));
  EXPECT_EQ(hex::encode_prefixed(raw),
            "0x"
            "02f86001808080809400112233445566778899aabbccddeeff001122338080c0"
            "80a050265269ca52f7add7129f215ce97b2e091a84ec8126e36dcec232ac64fe"
            "f7a6a025066976e37633e675f0f9228c9b89a99d4aedc93013cef78585894cea"
            "cf9fda");
}

TEST(SigningKey, SignaturesRecoverToTheKeysAddress) {
  const auto key = key_of(kBareTestKey);
  Hash digest{};
  for (unsigned round = 0; round < 8; ++round) {
    // Each round fills one more byte and keeps the earlier ones, so the eight digests differ. The
    // cast wraps in the last round: 7 * 37 + 1 = 260 becomes 4.
    digest[round] = static_cast<std::uint8_t>(round * 37 + 1);
    const auto signature = key.sign_digest(digest);
    EXPECT_EQ(recover_address(digest, signature), key.address());
    auto other = digest;
    // One flipped bit, in a byte the rounds never write, must be enough to lose the signer's
    // address.
    other[31] ^= 1;
    EXPECT_NE(recover_address(other, signature), key.address());
  }
}

TEST(SigningKey, RefusesSecretsOutsideTheCurveOrder) {
  // The second text is the order of secp256k1 itself: the largest valid secret is one below it, so
  // a check that lets the order through fails here.
  for (const auto* text : {"0000000000000000000000000000000000000000000000000000000000000000",
                           "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
                           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    try {
      key_of(text);
      ADD_FAILURE() << text;
    } catch (const NodeError& error) {
      EXPECT_EQ(error.kind(), NodeError::Kind::InvalidInput);
      EXPECT_EQ(error.text(), "The private key is not a valid secp256k1 key.");
    }
  }
}

}  // namespace
}  // namespace vortan::chain
