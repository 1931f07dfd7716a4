// What direct paths read from outside: STUN answers and requests on the UDP socket (RFC 5769's
// sample answers, then malformed and foreign datagrams), the path message with a peer's candidates,
// and the STUN servers among the relay list's ICE server URLs.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/quic/path_message.hpp"
#include "net/quic/peer_net.hpp"
#include "net/quic/stun.hpp"

namespace vortan::net::quic {
namespace {

// Builds datagrams and relay lists in memory and compares what the parsers return, with no socket
// or running node involved. The refusal cases for STUN and path messages start from bytes that
// parse, then spoil a copy at a fixed offset or cut it short, so a refusal can be traced to that
// change. Those offsets depend on the exact layout of the good message, and a byte inserted into
// it shifts them. Round trips through the encoders cover what this side writes itself.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int value : values) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

// RFC 5769 section 2.2 and 2.3: SOFTWARE "test vector", XOR-MAPPED-ADDRESS, then MESSAGE-INTEGRITY
// and FINGERPRINT (whose contents a binding answer's reader does not need).
std::vector<std::uint8_t> rfc5769_answer(bool v6) {
  // The fourth byte is the length after the 20-byte header, so it must follow the size of what is
  // appended. For IPv4 that is 16 for SOFTWARE with its padding byte, 12 for the address, 24 for
  // the integrity and 8 for the fingerprint: 60, or 0x3c. The IPv6 address attribute is 12 bytes
  // longer, hence 0x48.
  auto out = bytes_of({0x01, 0x01, 0x00, v6 ? 0x48 : 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                       0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76,
                       0x65, 0x63, 0x74, 0x6f, 0x72, 0x20});
  // Port and address are XORed with the magic cookie 0x2112a442: 0xa147 ^ 0x2112 is 0x8055, port
  // 32853, and 0xe112a643 ^ 0x2112a442 is 0xc0000201, 192.0.2.1. IPv6 also mixes in the
  // transaction id, so that case fails if the id is left out.
  const auto address = v6 ? bytes_of({0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5,
                                      0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9})
                          : bytes_of({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43});
  out.insert(out.end(), address.begin(), address.end());
  const auto integrity = bytes_of({0x00, 0x08, 0x00, 0x14});
  out.insert(out.end(), integrity.begin(), integrity.end());
  out.insert(out.end(), 20, 0x5a);
  const auto fingerprint = bytes_of({0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96});
  out.insert(out.end(), fingerprint.begin(), fingerprint.end());
  return out;
}

const StunTransactionId kRfcTransaction{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

SocketAddr addr(const char* text) { return SocketAddr::parse(text).value(); }

TEST(StunMessages, ReadRfc5769AnswersAndRefuseWhatIsNotABindingMessage) {
  // Takes the datagram by value, so the shared v4 stays intact for the next case.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
  };
  auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  const auto v4 = rfc5769_answer(false);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> datagram;
    std::optional<SocketAddr> mapped;  // none: refused
  };
  // Where a case cuts the datagram, it also rewrites the length to match, so that the intended
  // check is reached and not the one on size. Cut to 62 bytes, the length becomes 42 (0x2a), which
  // fits but is no multiple of four. Cut to 40, it becomes 20 (0x14): SOFTWARE, then an address
  // header announcing 8 bytes that are not there. Offset 41 is the address family: 20 of header,
  // 16 of SOFTWARE, then 5 into the attribute.
  const std::vector<Case> cases = {
      {"IPv4 answer", v4, addr("192.0.2.1:32853")},
      {"IPv6 answer", rfc5769_answer(true), addr("[2001:db8:1234:5678:11:2233:4455:6677]:32853")},
      {"QUIC's fixed bit in the first byte", with(v4, 0, 0x41), std::nullopt},
      {"another magic cookie", with(v4, 4, 0x22), std::nullopt},
      {"an error answer", with(v4, 1, 0x11), std::nullopt},
      {"a length past the datagram", with(v4, 3, 0x40), std::nullopt},
      {"a length that is no multiple of four", with(cut(v4, 62), 3, 0x2a), std::nullopt},
      {"an attribute cut short", with(cut(v4, 40), 3, 0x14), std::nullopt},
      {"an address of family 3", with(v4, 41, 0x03), std::nullopt},
      {"no address at all", with(cut(v4, 36), 3, 0x10), std::nullopt},
      {"a header alone", cut(v4, 19), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto message = parse_stun(c.datagram);
    if (!c.mapped) {
      EXPECT_FALSE(message.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(message.has_value()) << c.name;
    EXPECT_EQ(message->kind, StunMessage::Kind::BindingSuccess) << c.name;
    EXPECT_EQ(message->transaction, kRfcTransaction) << c.name;
    EXPECT_EQ(message->mapped, c.mapped) << c.name;
  }
}

TEST(StunMessages, WrittenRequestsAndAnswersReadBack) {
  EXPECT_EQ(parse_stun(stun_binding_request(kRfcTransaction)),
            (StunMessage{StunMessage::Kind::BindingRequest, kRfcTransaction, std::nullopt}));
  for (const char* text : {"198.18.0.2:40001", "[2001:db8::7]:1"}) {
    EXPECT_EQ(parse_stun(stun_binding_success(kRfcTransaction, addr(text))),
              (StunMessage{StunMessage::Kind::BindingSuccess, kRfcTransaction, addr(text)}))
        << text;
  }
  // What the endpoint's QUIC packets start with never looks like STUN.
  for (int first : {0xc0, 0x40, 0x7f}) {
    // The rest stays a valid request, so the first byte alone must decide: STUN keeps its top two
    // bits zero, and these three values do not.
    auto datagram = stun_binding_request(kRfcTransaction);
    datagram[0] = static_cast<std::uint8_t>(first);
    EXPECT_FALSE(looks_like_stun(datagram)) << first;
  }
}

TEST(PathMessages, EncodeDecodeAndRefuseMalformedOnes) {
  const PathMessage offer{PathMessage::Kind::Offer, 0x0102030405060708,
                          {addr("198.18.0.2:40001"), addr("[2001:db8::1]:7842")}};
  const auto bytes = encode_path_message(offer);
  // A 10-byte header, then 7 bytes for an IPv4 candidate and 19 for an IPv6 one. The count sits at
  // offset 9 and the first entry's family at offset 10, which the refusals below patch.
  EXPECT_EQ(bytes.size(), 10u + 7u + 19u);
  EXPECT_EQ(decode_path_message(bytes), offer);

  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto copy = bytes;
    copy.at(at) = value;
    return copy;
  };
  auto longer = bytes;
  longer.push_back(0);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> refused = {
      {"kind 3", changed(0, 3)},
      {"a count past the entries", changed(9, 3)},
      {"family 5", changed(10, 5)},
      {"a trailing byte", longer},
      {"cut in an entry", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
      {"no header", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 9)},
  };
  for (const auto& [name, datagram] : refused) EXPECT_FALSE(decode_path_message(datagram).has_value()) << name;

  // However many candidates a side has, one message carries what fits.
  PathMessage many{PathMessage::Kind::Answer, 9, {}};
  for (int i = 0; i < 10'000; ++i) many.candidates.push_back(addr(("10.0.0.1:" + std::to_string(1 + i)).c_str()));
  const auto encoded = encode_path_message(many);
  EXPECT_LE(encoded.size(), kMaxPathMessageBytes);
  const auto decoded = decode_path_message(encoded);
  ASSERT_TRUE(decoded.has_value());
  // The size limit alone would also hold for an empty message; this demands that the encoder fill
  // it with every whole 7-byte IPv4 entry that fits after the header.
  EXPECT_EQ(decoded->candidates.size(), (kMaxPathMessageBytes - 10) / 7);
}

TEST(StunHosts, TakeTheStunUrlsOfTheIceServersOnce) {
  Relays list;
  Relay first;
  first.ice_servers = {IceServer{{"stun:198.18.0.1", "stun:stun.example:19302", "turn:198.18.0.1:3478",
                                  "stuns:stun.example", "stun:[2001:db8::1]:5349?transport=udp"},
                                 {},
                                 {}}};
  Relay second;
  second.ice_servers = {IceServer{{"stun:198.18.0.1:3478", "stun:", "stun:host:0", "stun:host:65536", "stun:host:x",
                                   "stun:[2001:db8::2", "stun:host:"},
                                  {},
                                  {}}};
  list.relays = {first, second};
  const std::vector<std::pair<std::string, std::uint16_t>> expected = {
      {"198.18.0.1", 3478}, {"stun.example", 19302}, {"2001:db8::1", 5349}};
  EXPECT_EQ(stun_hosts(list), expected);
}

}  // namespace
}  // namespace vortan::net::quic
