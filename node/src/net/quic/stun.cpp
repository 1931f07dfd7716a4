/*
 * Builds and reads the STUN binding messages by which a host learns the address its datagrams
 * appear to come from. Both builders start from the same header, and a success adds one masked
 * address. parse_stun first applies looks_like_stun, then walks the attributes, and gives nothing
 * for a message that is malformed or of another type. It only copies the transaction id out;
 * matching it to a request is up to the caller.
 */
#include "net/quic/stun.hpp"

#include <algorithm>

namespace vortan::net::quic {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Neither this nor read32 checks bounds: the caller makes sure the bytes are there.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(bytes[at]) << 24) | (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | bytes[at + 3];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value));
}

// The length counts only what follows the 20 header bytes, so a request without attributes passes
// 0.
std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t length, const StunTransactionId& transaction) {
  std::vector<std::uint8_t> out;
  out.reserve(kStunHeaderBytes + length);
  put16(out, type);
  put16(out, length);
  put32(out, kStunMagicCookie);
  out.insert(out.end(), transaction.begin(), transaction.end());
  return out;
}

// The key that XOR-MAPPED-ADDRESS masks an address with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_key(const StunTransactionId& transaction) {
  // An IPv4 address uses only the first four bytes, the cookie; IPv6 uses all 16, so its masked
  // form changes with the transaction.
  std::array<std::uint8_t, 16> key{};
  key[0] = 0x21;
  key[1] = 0x12;
  key[2] = 0xA4;
  key[3] = 0x42;
  std::copy(transaction.begin(), transaction.end(), key.begin() + 4);
  return key;
}

// The address of a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value; none for a bad length or family.
std::optional<SocketAddr> read_address(std::span<const std::uint8_t> value, bool masked,
                                       const StunTransactionId& transaction) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  const std::size_t ip_bytes = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  // The value is a reserved byte, the family, two port bytes and the address, so it must be
  // exactly 8 bytes for IPv4 or 20 for IPv6.
  if (ip_bytes == 0 || value.size() != 4 + ip_bytes) return std::nullopt;
  const auto key = xor_key(transaction);
  SocketAddr addr;
  addr.family = family == 0x01 ? SocketAddr::Family::V4 : SocketAddr::Family::V6;
  addr.port = read16(value, 2);
  // The port is masked with the cookie's upper half: 7842 is 0x1EA2 and travels as 0x3FB0.
  if (masked) addr.port ^= 0x2112;
  for (std::size_t i = 0; i < ip_bytes; ++i) addr.ip[i] = static_cast<std::uint8_t>(value[4 + i] ^ (masked ? key[i] : 0));
  return addr;
}

}  // namespace

bool looks_like_stun(std::span<const std::uint8_t> datagram) {
  // The size test must come first, as the reads after it rely on it. STUN has the two top bits
  // zero, while a QUIC packet ordinarily has the second one set, which tells the two apart.
  return datagram.size() >= kStunHeaderBytes && (datagram[0] & 0xC0) == 0 && read32(datagram, 4) == kStunMagicCookie;
}

std::vector<std::uint8_t> stun_binding_request(const StunTransactionId& transaction) {
  return header(kBindingRequest, 0, transaction);
}

std::vector<std::uint8_t> stun_binding_success(const StunTransactionId& transaction, const SocketAddr& mapped) {
  const bool v4 = mapped.family == SocketAddr::Family::V4;
  const std::size_t ip_bytes = v4 ? 4 : 16;
  const auto value_bytes = static_cast<std::uint16_t>(4 + ip_bytes);
  // The extra 4 are the attribute's own type and length. IPv4 gives a value of 8, a message length
  // of 12 and 32 bytes in all; IPv6 gives 20, 24 and 44. Both values are multiples of 4 and need
  // no padding.
  auto out = header(kBindingSuccess, static_cast<std::uint16_t>(4 + value_bytes), transaction);
  put16(out, kXorMappedAddress);
  put16(out, value_bytes);
  out.push_back(0);
  out.push_back(v4 ? 0x01 : 0x02);
  put16(out, static_cast<std::uint16_t>(mapped.port ^ 0x2112));
  const auto key = xor_key(transaction);
  for (std::size_t i = 0; i < ip_bytes; ++i) out.push_back(static_cast<std::uint8_t>(mapped.ip[i] ^ key[i]));
  return out;
}

std::optional<StunMessage> parse_stun(std::span<const std::uint8_t> datagram) {
  if (!looks_like_stun(datagram)) return std::nullopt;
  const std::uint16_t type = read16(datagram, 0);
  const std::uint16_t length = read16(datagram, 2);
  // The subtraction cannot wrap, because looks_like_stun has checked the size. Bytes after the
  // stated length make the whole message invalid.
  if (length % 4 != 0 || length != datagram.size() - kStunHeaderBytes) return std::nullopt;
  StunMessage message;
  if (type == kBindingRequest) {
    message.kind = StunMessage::Kind::BindingRequest;
  } else if (type == kBindingSuccess) {
    message.kind = StunMessage::Kind::BindingSuccess;
  } else {
    return std::nullopt;
  }
  std::copy(datagram.begin() + 8, datagram.begin() + 20, message.transaction.begin());
  std::optional<SocketAddr> plain;
  std::optional<SocketAddr> masked;
  std::size_t at = kStunHeaderBytes;
  while (at < datagram.size()) {
    if (datagram.size() - at < 4) return std::nullopt;
    const std::uint16_t attribute = read16(datagram, at);
    const std::size_t value_bytes = read16(datagram, at + 2);
    // Values are padded to 4 bytes, and the stated length leaves the padding out: 5 becomes 8, and
    // 8 stays 8.
    const std::size_t padded = (value_bytes + 3) & ~std::size_t{3};
    // Comparing with what is left, after the check for 4 bytes above, keeps both the value and the
    // next step inside the datagram.
    if (datagram.size() - at - 4 < padded) return std::nullopt;
    const auto value = datagram.subspan(at + 4, value_bytes);
    // The first readable address of each kind counts; an unreadable one leaves its place open for
    // a later one. Other attributes are stepped over.
    if (attribute == kXorMappedAddress && !masked) masked = read_address(value, true, message.transaction);
    if (attribute == kMappedAddress && !plain) plain = read_address(value, false, message.transaction);
    at += 4 + padded;
  }
  if (message.kind == StunMessage::Kind::BindingSuccess) {
    // The masked address is preferred because some NATs rewrite plain addresses they find in a
    // payload. A success with neither is useless and is turned down.
    message.mapped = masked ? masked : plain;
    if (!message.mapped) return std::nullopt;
  }
  return message;
}

}  // namespace vortan::net::quic
