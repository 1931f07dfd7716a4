// The provider's proofs of its node key on the WebRTC side: the hello that answers the signalling
// server's challenge and the signature of each call's answer. Each signed byte string begins with
// its own label, so that a signature made for one can never pass as the other. Pure; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "net/node_key.hpp"
#include "net/webrtc/messages.hpp"

namespace vortan::net::webrtc {

inline constexpr std::string_view kHelloLabel = "vortan-signal-hello-v1";
inline constexpr std::string_view kAnswerLabel = "vortan-webrtc-answer-v1";
inline constexpr std::size_t kHelloSignedBytes = 86;
inline constexpr std::size_t kAnswerSignedBytes = 135;

using Signature = std::array<std::uint8_t, 64>;
using Digest256 = std::array<std::uint8_t, 32>;

// The node's Ed25519 key built from its 32 secret bytes; its public key is the node id.
NodeKey node_signing_key(std::span<const std::uint8_t, 32> secret);

Digest256 sha256(std::span<const std::uint8_t> bytes);

// The label, the nonce and the public key: 86 bytes.
std::array<std::uint8_t, kHelloSignedBytes> hello_signed_message(const Nonce& nonce, const EndpointId& node_id);
// The label, the public key, the call id and the SHA-256 of the offer's and of the answer's SDP
// text, as they stand: 135 bytes.
std::array<std::uint8_t, kAnswerSignedBytes> answer_signed_message(const EndpointId& node_id, const CallId& call,
                                                                   std::string_view offer_sdp,
                                                                   std::string_view answer_sdp);

Signature sign_hello(const NodeKey& key, const Nonce& nonce);
Signature sign_answer(const NodeKey& key, const CallId& call, std::string_view offer_sdp,
                      std::string_view answer_sdp);

provider::Hello hello_message(const NodeKey& key, const Nonce& nonce);
// The answer to the offer of `to`, carrying `answer_sdp` as signed.
provider::Answer answer_message(const NodeKey& key, const SessionId& to, const CallId& call,
                                std::string_view offer_sdp, std::string answer_sdp);

}  // namespace vortan::net::webrtc
