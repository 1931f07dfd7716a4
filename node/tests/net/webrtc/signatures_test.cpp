/*
 * Checks the byte layout that a node signs for its signalling hello and for a WebRTC answer. The
 * tests compare the message builders' output with fixed offsets, then verify the signatures with
 * Crypto++ over those same bytes, so a mistake shared by signing and verifying in one library
 * would show. A fixed key makes the signatures repeatable.
 */
#include "net/webrtc/signatures.hpp"

#include <gtest/gtest.h>

#include <crypto++/xed25519.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vortan::net::webrtc {
namespace {

NodeKey fixed_key() {
  std::array<std::uint8_t, 32> secret{};
  // Gives 1, 8, 15 and so on up to 218, so the bytes differ and the cast loses nothing.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return node_signing_key(secret);
}

// Crypto++'s Ed25519, apart from the OpenSSL one that signs.
bool independent_verify(const EndpointId& public_key, std::span<const std::uint8_t> message, const Signature& signature) {
  CryptoPP::ed25519Verifier verifier(public_key.data());
  return verifier.VerifyMessage(message.data(), message.size(), signature.data(), signature.size());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(SignalSignatures, HelloCoversLabelNonceAndKeyInEightySixBytes) {
  const NodeKey key = fixed_key();
  // 64 hex digits for the 32 bytes of the nonce.
  const Nonce nonce = parse_id<Nonce>(std::string(60, '1') + "abcd");
  const auto message = hello_signed_message(nonce, key.public_key());
  // 22 bytes of label, 32 of nonce and 32 of public key; the offsets 22 and 54 below follow from
  // this order.
  ASSERT_EQ(message.size(), 86u);
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin(), message.begin() + 22), bytes_of("vortan-signal-hello-v1"));
  EXPECT_TRUE(std::equal(nonce.bytes.begin(), nonce.bytes.end(), message.begin() + 22));
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), message.begin() + 54));

  const provider::Hello hello = hello_message(key, nonce);
  EXPECT_EQ(hello.node_id, key.public_key());
  EXPECT_TRUE(independent_verify(hello.node_id, message, hello.sig));
  // Deterministic, and bound to the nonce.
  EXPECT_EQ(sign_hello(key, nonce), hello.sig);
  Nonce other = nonce;
  other.bytes[31] ^= 1;
  EXPECT_NE(sign_hello(key, other), hello.sig);
  EXPECT_FALSE(independent_verify(hello.node_id, hello_signed_message(other, key.public_key()), hello.sig));
}

TEST(SignalSignatures, AnswerCoversKeyCallAndBothSdpDigestsInOneHundredThirtyFiveBytes) {
  const NodeKey key = fixed_key();
  const CallId call = parse_id<CallId>("0102030405060708090a0b0c0d0e0f10");
  const SessionId to = parse_id<SessionId>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const std::string offer = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n";
  const std::string answer_sdp = "v=0\r\no=- 2 2 IN IP4 0.0.0.0\r\n";

  const auto message = answer_signed_message(key.public_key(), call, offer, answer_sdp);
  // 23 bytes of label, 32 of key, 16 of call id and two digests of 32. The parts start at 0, 23,
  // 55, 71 and 103; hashing the SDP texts keeps the length fixed whatever their size.
  ASSERT_EQ(message.size(), 135u);
  EXPECT_EQ(std::vector<std::uint8_t>(message.begin(), message.begin() + 23), bytes_of("vortan-webrtc-answer-v1"));
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), message.begin() + 23));
  EXPECT_TRUE(std::equal(call.bytes.begin(), call.bytes.end(), message.begin() + 55));
  const auto offer_digest = sha256(bytes_of(offer));
  const auto answer_digest = sha256(bytes_of(answer_sdp));
  EXPECT_TRUE(std::equal(offer_digest.begin(), offer_digest.end(), message.begin() + 71));
  EXPECT_TRUE(std::equal(answer_digest.begin(), answer_digest.end(), message.begin() + 103));

  // `to` travels with the answer but is not among the 135 signed bytes.
  const provider::Answer signed_answer = answer_message(key, to, call, offer, answer_sdp);
  EXPECT_EQ(signed_answer.to, to);
  EXPECT_EQ(signed_answer.call, call);
  EXPECT_EQ(signed_answer.sdp, answer_sdp);
  EXPECT_TRUE(independent_verify(key.public_key(), message, signed_answer.sig));

  // One byte more or less anywhere changes what is signed.
  CallId other_call = call;
  other_call.bytes[0] ^= 1;
  // In turn: one bit of the call id flipped, one byte added to the offer, the first byte cut from
  // the answer.
  const std::vector<Signature> variants = {sign_answer(key, other_call, offer, answer_sdp),
                                           sign_answer(key, call, offer + " ", answer_sdp),
                                           sign_answer(key, call, offer, answer_sdp.substr(1))};
  for (const auto& variant : variants) EXPECT_NE(variant, signed_answer.sig);
}

// The answer test above takes its expected digests from sha256 itself, so this comparison with
// known values is what anchors them, empty input included.
TEST(SignalSignatures, Sha256OfKnownTexts) {
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vortan::net::webrtc
