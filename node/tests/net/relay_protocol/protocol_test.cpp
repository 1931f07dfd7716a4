/*
 * Checks the relay protocol's frames and its authentication signature without a network. Valid
 * frames go through encode and decode and must come back equal, with the in-place datagram reader
 * agreeing on the two datagram types. Malformed bytes must be refused by both readers. The
 * signature test starts from one valid signature and changes what it is checked against.
 */
#include "net/relay_protocol/protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/node_key.hpp"

namespace vortan::net::relay_protocol {
namespace {

using net::NodeKey;

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t value) { return std::vector<std::uint8_t>(count, value); }

// Ids filled with one repeated byte are easy to tell apart; frames carry them without their having
// to be real keys.
EndpointId id_of(std::uint8_t value) {
  EndpointId id{};
  id.fill(value);
  return id;
}

TEST(RelayProtocol, FramesReadBackAsWritten) {
  // Includes the edges: a datagram with no bytes and one of exactly kMaxDatagramBytes. Types
  // without an id use an all-zero one, which decode must also give back for the frames to compare
  // equal.
  const Frame frames[] = {
      {FrameType::Challenge, {}, bytes(32, 7)},
      {FrameType::Auth, id_of(1), bytes(64, 9)},
      {FrameType::Ready, {}, {}},
      {FrameType::Send, id_of(2), bytes(1200, 3)},
      {FrameType::Send, id_of(2), {}},
      {FrameType::Receive, id_of(4), bytes(kMaxDatagramBytes, 5)},
      {FrameType::PeerGone, id_of(6), {}},
      {FrameType::Ping, {}, bytes(8, 1)},
      {FrameType::Pong, {}, bytes(8, 2)},
  };
  for (const auto& frame : frames) {
    const auto encoded = encode(frame);
    EXPECT_EQ(decode(encoded), frame) << static_cast<int>(frame.type);
    // The datagram frames read in place give the same id and bytes; the others are not datagrams.
    const auto datagram = decode_datagram(encoded);
    if (frame.type == FrameType::Send || frame.type == FrameType::Receive) {
      ASSERT_TRUE(datagram.has_value()) << static_cast<int>(frame.type);
      EXPECT_EQ(datagram->type, frame.type);
      EXPECT_EQ(datagram->id, frame.id);
      EXPECT_TRUE(std::ranges::equal(datagram->datagram, frame.payload));
    } else {
      EXPECT_FALSE(datagram.has_value()) << static_cast<int>(frame.type);
    }
  }
  EXPECT_EQ(encode_datagram(FrameType::Send, id_of(2), bytes(5, 1)), encode({FrameType::Send, id_of(2), bytes(5, 1)}));
  const auto ready = encode({FrameType::Ready, {}, {}});
  // A frame with neither id nor payload is its type byte alone.
  EXPECT_EQ(ready, std::vector<std::uint8_t>{0x03});
}

TEST(RelayProtocol, MalformedFramesAreRefused) {
  // Lengths sit just beside the valid ones: 31 and 33 bytes around a 32-byte challenge, 7 for an
  // 8-byte ping, one byte over the largest datagram. Where encode builds the case, the refusal has
  // to come from the reader.
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"empty", {}},
      {"unknown type", {0x7f}},
      {"short challenge", encode({FrameType::Challenge, {}, bytes(31, 0)})},
      {"long challenge", encode({FrameType::Challenge, {}, bytes(33, 0)})},
      {"auth without signature", encode({FrameType::Auth, id_of(1), {}})},
      {"send without a whole id", std::vector<std::uint8_t>{0x10, 1, 2, 3}},
      {"oversized datagram", encode({FrameType::Receive, id_of(1), bytes(kMaxDatagramBytes + 1, 0)})},
      {"ready with bytes", std::vector<std::uint8_t>{0x03, 0}},
      {"peer gone with bytes", encode({FrameType::PeerGone, id_of(1), bytes(1, 0)})},
      {"short ping", encode({FrameType::Ping, {}, bytes(7, 0)})},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_FALSE(decode(encoded).has_value()) << name;
    EXPECT_FALSE(decode_datagram(encoded).has_value()) << name;
  }
}

TEST(RelayProtocol, TheSignatureBindsKeyChallengeAndHost) {
  const NodeKey node = NodeKey::generate();
  const NodeKey other = NodeKey::generate();
  const auto challenge = bytes(32, 0x42);
  // The challenge and the host both go into the signed message. The checks below change one input
  // at a time, so each refusal is due to that input.
  const auto signature = node.sign(auth_message(challenge, "relay.example:8443"));
  EXPECT_TRUE(verify_auth(node.public_key(), signature, challenge, "relay.example:8443"));

  EXPECT_FALSE(verify_auth(other.public_key(), signature, challenge, "relay.example:8443")) << "another id";
  EXPECT_FALSE(verify_auth(node.public_key(), signature, bytes(32, 0x43), "relay.example:8443")) << "another challenge";
  EXPECT_FALSE(verify_auth(node.public_key(), signature, challenge, "other.example:8443")) << "another relay";
  // Signs the bare challenge and is checked with an empty host, so the label that auth_message
  // adds is what makes the two messages differ.
  const auto plain = node.sign(std::vector<std::uint8_t>(challenge.begin(), challenge.end()));
  EXPECT_FALSE(verify_auth(node.public_key(), plain, challenge, "")) << "a signature without the label";
  // Bytes that are no valid key must give false like any other mismatch, not an exception.
  EXPECT_FALSE(verify_auth(id_of(0xff), signature, challenge, "relay.example:8443")) << "not a public key";
}

}  // namespace
}  // namespace vortan::net::relay_protocol
