/*
 * Builds the byte strings that the provider signs on the WebRTC side and wraps the signatures in
 * the messages to send. Control runs from hello_message and answer_message through the two sign
 * functions to the two message builders, which lay their parts end to end in a fixed-size array.
 * No state is kept between calls; the key comes in by reference each time.
 */
#include "net/webrtc/signatures.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "base/error.hpp"

namespace vortan::net::webrtc {

namespace {

// Copies `bytes` to `out` and returns the position after them.
template <class Out, class Bytes>
Out append(Out out, const Bytes& bytes) {
  // Does no bounds check: the destination must have room for everything appended.
  return std::copy(std::begin(bytes), std::end(bytes), out);
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

NodeKey node_signing_key(std::span<const std::uint8_t, 32> secret) { return NodeKey::from_secret(secret); }

Digest256 sha256(std::span<const std::uint8_t> bytes) {
  Digest256 digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw NodeError::network("SHA-256 failed");
  }
  return digest;
}

std::array<std::uint8_t, kHelloSignedBytes> hello_signed_message(const Nonce& nonce, const EndpointId& node_id) {
  std::array<std::uint8_t, kHelloSignedBytes> message{};
  // The parts fill the array exactly: 22 label bytes, 32 of nonce and 32 of public key make 86. A
  // longer label needs a larger kHelloSignedBytes, or the last copy runs past the end.
  auto at = append(message.begin(), kHelloLabel);
  at = append(at, nonce.bytes);
  append(at, node_id);
  return message;
}

std::array<std::uint8_t, kAnswerSignedBytes> answer_signed_message(const EndpointId& node_id, const CallId& call,
                                                                   std::string_view offer_sdp,
                                                                   std::string_view answer_sdp) {
  std::array<std::uint8_t, kAnswerSignedBytes> message{};
  // 23 label bytes, 32 of node id, 16 of call id and two 32-byte digests make 135. Hashing the SDP
  // texts keeps the length fixed whatever their size.
  auto at = append(message.begin(), kAnswerLabel);
  at = append(at, node_id);
  at = append(at, call.bytes);
  at = append(at, sha256(text_bytes(offer_sdp)));
  append(at, sha256(text_bytes(answer_sdp)));
  return message;
}

Signature sign_hello(const NodeKey& key, const Nonce& nonce) {
  return key.sign(hello_signed_message(nonce, key.public_key()));
}

Signature sign_answer(const NodeKey& key, const CallId& call, std::string_view offer_sdp,
                      std::string_view answer_sdp) {
  return key.sign(answer_signed_message(key.public_key(), call, offer_sdp, answer_sdp));
}

provider::Hello hello_message(const NodeKey& key, const Nonce& nonce) {
  return provider::Hello{key.public_key(), sign_hello(key, nonce)};
}

provider::Answer answer_message(const NodeKey& key, const SessionId& to, const CallId& call,
                                std::string_view offer_sdp, std::string answer_sdp) {
  // Signed before the move below empties answer_sdp.
  const auto sig = sign_answer(key, call, offer_sdp, answer_sdp);
  return provider::Answer{to, call, std::move(answer_sdp), sig};
}

}  // namespace vortan::net::webrtc
