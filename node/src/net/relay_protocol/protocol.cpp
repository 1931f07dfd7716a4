/*
 * Turns relay frames into bytes and back, and builds and checks the signed answer to a challenge.
 * Encoding and decoding share one rule for which types carry an id, so both sides agree on where
 * the payload starts. Decoding refuses a wrong length, while encoding writes what it is given. The
 * datagram variants skip the Frame struct to save a copy of the payload. The functions share no
 * state.
 */
#include "net/relay_protocol/protocol.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>


namespace vortan::net::relay_protocol {

namespace {

constexpr std::size_t kIdBytes = 32;

// A new frame type with an id must be added here, or encode would drop the id and decode would
// read it as payload.
bool carries_id(FrameType type) {
  return type == FrameType::Auth || type == FrameType::Send || type == FrameType::Receive ||
         type == FrameType::PeerGone;
}

// Whether a payload of `size` bytes fits the frame type.
bool payload_fits(FrameType type, std::size_t size) {
  switch (type) {
    case FrameType::Challenge: return size == kChallengeBytes;
    case FrameType::Auth: return size == kSignatureBytes;
    case FrameType::Ready:
    case FrameType::PeerGone: return size == 0;
    case FrameType::Send:
    case FrameType::Receive: return size <= kMaxDatagramBytes;
    case FrameType::Ping:
    case FrameType::Pong: return size == kPingBytes;
  }
  // Reached only for a value outside the enumeration; the switch has no default, so compilers can
  // warn about an unhandled type.
  return false;
}

// The cast is defined for any byte because the enum has a fixed underlying type, so the switch has
// to sort out the named values: 0x10 gives Send, 0x04 gives none.
std::optional<FrameType> frame_type(std::uint8_t byte) {
  switch (static_cast<FrameType>(byte)) {
    case FrameType::Challenge:
    case FrameType::Auth:
    case FrameType::Ready:
    case FrameType::Send:
    case FrameType::Receive:
    case FrameType::PeerGone:
    case FrameType::Ping:
    case FrameType::Pong: return static_cast<FrameType>(byte);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> encode(const Frame& frame) {
  std::vector<std::uint8_t> bytes;
  // An upper bound that spares a second allocation; types without an id leave 32 bytes of it
  // unused.
  bytes.reserve(1 + kIdBytes + frame.payload.size());
  bytes.push_back(static_cast<std::uint8_t>(frame.type));
  if (carries_id(frame.type)) bytes.insert(bytes.end(), frame.id.begin(), frame.id.end());
  bytes.insert(bytes.end(), frame.payload.begin(), frame.payload.end());
  return bytes;
}

// Checks neither type nor length: the caller passes Send or Receive and at most kMaxDatagramBytes,
// or decode_datagram refuses the result.
std::vector<std::uint8_t> encode_datagram(FrameType type, const EndpointId& id, std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> bytes(1 + kIdBytes + datagram.size());
  bytes[0] = static_cast<std::uint8_t>(type);
  std::copy(id.begin(), id.end(), bytes.begin() + 1);
  std::copy(datagram.begin(), datagram.end(), bytes.begin() + 1 + kIdBytes);
  return bytes;
}

std::optional<Frame> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto type = frame_type(bytes[0]);
  if (!type) return std::nullopt;
  Frame frame;
  frame.type = *type;
  auto rest = bytes.subspan(1);
  if (carries_id(*type)) {
    if (rest.size() < kIdBytes) return std::nullopt;
    std::copy_n(rest.begin(), kIdBytes, frame.id.begin());
    rest = rest.subspan(kIdBytes);
  }
  // Measured after the id is cut off: an auth frame of 97 bytes leaves 97 - 1 - 32 = 64, the
  // signature's length.
  if (!payload_fits(*type, rest.size())) return std::nullopt;
  frame.payload.assign(rest.begin(), rest.end());
  return frame;
}

std::optional<DatagramFrame> decode_datagram(std::span<const std::uint8_t> bytes) {
  // The first test keeps the unsigned subtraction in the second from wrapping. A frame of exactly
  // 33 bytes passes, with an empty datagram.
  if (bytes.size() < 1 + kIdBytes || bytes.size() - 1 - kIdBytes > kMaxDatagramBytes) return std::nullopt;
  const auto type = static_cast<FrameType>(bytes[0]);
  if (type != FrameType::Send && type != FrameType::Receive) return std::nullopt;
  DatagramFrame frame;
  frame.type = type;
  std::copy_n(bytes.begin() + 1, kIdBytes, frame.id.begin());
  frame.datagram = bytes.subspan(1 + kIdBytes);
  return frame;
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge, std::string_view host) {
  std::vector<std::uint8_t> message(kAuthLabel.begin(), kAuthLabel.end());
  message.push_back(0);
  message.insert(message.end(), challenge.begin(), challenge.end());
  message.insert(message.end(), host.begin(), host.end());
  return message;
}

bool verify_auth(const EndpointId& id, std::span<const std::uint8_t> signature, std::span<const std::uint8_t> challenge,
                 std::string_view host) {
  // The fixed challenge length also fixes where the host starts in the signed message: 19 label
  // bytes, one zero and 32 challenge bytes put it at offset 52.
  if (signature.size() != kSignatureBytes || challenge.size() != kChallengeBytes) return false;
  if (!is_valid_endpoint_id(id)) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, id.data(), id.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest is null because Ed25519 does its own hashing and takes the message in one call.
  if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  const auto message = auth_message(challenge, host);
  // Compared with 1 because OpenSSL can also return a negative value on error, which would count
  // as true.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace vortan::net::relay_protocol
