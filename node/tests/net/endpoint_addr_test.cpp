/*
 * Checks that an endpoint address written as JSON reads back as the same value, and that bad ids,
 * addresses and texts are refused. The sample address goes out through endpoint_addr_json or
 * relay_addr_json and comes back through parse_endpoint_addr, while the failure helper turns a
 * refusal into its text for comparison. Two constants spell one id in hex and in base32, and the
 * tests build their JSON around them. Socket addresses are also parsed on their own, for their
 * notation, their order and embedded NUL characters.
 */
#include "net/endpoint_addr.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/hex.hpp"

namespace vortan::net {
namespace {

// The public key of the first test vector of RFC 8032, 7.1.
const std::string kIdHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same 32 bytes as the hex constant, without padding: 256 bits at five per character take 52
// characters, the last of which carries a single bit.
const std::string kIdBase32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";

// Only for hex that is known to decode to an id's length: the result is used without a check.
EndpointId id_of(const std::string& text) {
  EndpointId id{};
  const auto bytes = hex::decode(text);
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

// The entries are given out of order, with custom first, IPv6 before IPv4 and relay b before a, so
// the expected JSON matches only if the code orders them itself. One relay URL has capitals and no
// final slash, to be normalised on the way.
EndpointAddr sample() {
  EndpointAddr addr;
  addr.id = id_of(kIdHex);
  addr.addrs = {
      CustomAddr{.id = 7, .data = {1, 2}},
      *SocketAddr::parse("[2001:db8::1]:9"),
      *SocketAddr::parse("192.0.2.1:7842"),
      RelayUrl::parse("https://Relay-B.example.com"),
      RelayUrl::parse("https://relay-a.example.com/"),
  };
  return addr;
}

// Gives the error's text, or "accepted" when the text parses. A wrong kind is recorded but the
// text is still returned; an exception of another type escapes and fails the test.
std::string failure(const std::string& text) {
  try {
    parse_endpoint_addr(text);
  } catch (const NodeError& error) {
    EXPECT_EQ(error.kind(), NodeError::Kind::Network);
    return error.text();
  }
  return "accepted";
}

TEST(EndpointAddr, TheFullFormListsRelaysThenIpThenCustomInOrder) {
  EXPECT_EQ(endpoint_addr_json(sample()),
            R"({"id":")" + kIdHex +
                R"(","addrs":[{"Relay":"https://relay-a.example.com/"},{"Relay":"https://relay-b.example.com/"},)"
                R"({"Ip":"192.0.2.1:7842"},{"Ip":"[2001:db8::1]:9"},{"Custom":{"id":7,"data":[1,2]}}]})");
  EXPECT_EQ(parse_endpoint_addr(endpoint_addr_json(sample())), sample());
}

TEST(EndpointAddr, TheRelayOnlyFormKeepsTheIdAndReadsBackWrappedOrBare) {
  const auto relay_only = relay_addr_json(sample());
  ASSERT_TRUE(relay_only);
  EXPECT_EQ(*relay_only, R"({"id":")" + kIdHex +
                             R"(","addrs":[{"Relay":"https://relay-a.example.com/"},{"Relay":"https://relay-b.example.com/"}]})");
  const auto bare = parse_endpoint_addr(*relay_only);
  // The wrapper is recognised by its "iroh" key; other keys beside it and white space around the
  // object are ignored.
  EXPECT_EQ(parse_endpoint_addr(R"({"iroh":)" + *relay_only + "}"), bare);
  EXPECT_EQ(parse_endpoint_addr(" {\"other\":1,\"iroh\":" + *relay_only + "}\n"), bare);
  EXPECT_EQ(bare.id, sample().id);
  EXPECT_EQ(bare.addrs.size(), 2u);

  // Without a relay the result is nullopt, not an object with an empty list, so callers have to
  // test it before use.
  EndpointAddr direct_only = sample();
  std::erase_if(direct_only.addrs, [](const TransportAddr& a) { return std::holds_alternative<RelayUrl>(a); });
  EXPECT_EQ(relay_addr_json(direct_only), std::nullopt);
}

TEST(EndpointAddr, ReadsArraysBase32IdsAndNormalisesRelayUrls) {
  // In the array form, id and addresses are told apart by position alone. The URL loses its
  // capitals and the default port 443 and gains the final slash.
  const auto from_array = parse_endpoint_addr(R"([")" + kIdHex + R"(",[{"Relay":"HTTPS://R.example.com:443"}]])");
  EXPECT_EQ(from_array.id, id_of(kIdHex));
  ASSERT_EQ(from_array.addrs.size(), 1u);
  EXPECT_EQ(std::get<RelayUrl>(*from_array.addrs.begin()).text(), "https://r.example.com/");
  // Base32 ids are read in either case, unlike hex ids, whose upper-case form is refused in the
  // next test.
  std::string lower = kIdBase32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& id : {kIdBase32, lower}) {
    EXPECT_EQ(parse_endpoint_addr(R"({"id":")" + id + R"(","addrs":[]})").id, id_of(kIdHex)) << id;
  }
}

TEST(EndpointAddr, RefusesBadIdsAddressesAndTexts) {
  std::string upper = kIdHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bytes are little-endian: the first pair of digits is the lowest byte of y, and the top bit
  // of the last byte is the sign of x. That is why 80 at the end sets the sign and 7f leaves it
  // clear.
  const std::string not_a_point = "02" + std::string(62, '0');          // y = 2 is on no point of the curve
  const std::string y_too_large = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";  // y = p
  const std::string negative_zero = "01" + std::string(60, '0') + "80";  // x = 0 with its sign set
  const std::string neutral = "01" + std::string(62, '0');               // a point, but of order 1
  // Besides the bad points, the list has a hex id one byte short and a base32 id one character
  // short.
  for (const auto& id : {upper, kIdHex.substr(2), kIdBase32.substr(1), not_a_point, y_too_large, negative_zero, neutral}) {
    EXPECT_NE(failure(R"({"id":")" + id + R"(","addrs":[]})"), "accepted") << id;
  }

  const std::string id = R"({"id":")" + kIdHex + R"(",)";
  // Messages are compared by their beginning only, so details may follow them. The three refused
  // IP texts lack a port, have a leading zero in the first number, and use port 65536, one above
  // the highest.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "syntax error"},
      {R"({"id":")" + kIdHex + R"("})", "missing field `addrs`"},
      {id + R"("addrs":[],"addrs":[]})", "duplicate field `addrs`"},
      {id + R"("addrs":[{"Relay":"not a url"}]})", "relative URL without a base"},
      {id + R"("addrs":[{"Ip":"1.2.3.4"}]})", "invalid socket address syntax"},
      {id + R"("addrs":[{"Ip":"01.2.3.4:5"}]})", "invalid socket address syntax"},
      {id + R"("addrs":[{"Ip":"[::1]:65536"}]})", "invalid socket address syntax"},
      {id + R"("addrs":[{"Tor":"x"}]})", "unknown variant `Tor`"},
      {id + R"("addrs":[]} {})", "trailing characters"},
  };
  for (const auto& [text, message] : cases) EXPECT_TRUE(failure(text).starts_with(message)) << text << ": " << failure(text);
}

TEST(EndpointAddr, SocketAddressesKeepTheUsualNotation) {
  for (const char* text : {"0.0.0.0:0", "192.0.2.1:65535", "[::1]:80", "[fe80::1%3]:7842", "[::ffff:192.0.2.1]:1"}) {
    const auto addr = SocketAddr::parse(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(addr->text(), text);
  }
  // The family decides before the address and port do: the highest IPv4 address sorts below the
  // lowest IPv6 one, although its port is larger.
  EXPECT_LT(*SocketAddr::parse("255.255.255.255:9"), *SocketAddr::parse("[::]:1"));
}

TEST(EndpointAddr, SocketAddressesWithANulInTheHostAreRefused) {
  using namespace std::string_literals;
  for (const auto& text : {"1.2.3.4\0x:80"s, "1.2.3.4\0:80"s, "[::1\0x]:80"s, "[::1\0]:80"s, "\0:80"s}) {
    // The size identifies the failing text, since a NUL prints badly and the five lengths differ.
    EXPECT_FALSE(SocketAddr::parse(text)) << text.size();
  }
}

}  // namespace
}  // namespace vortan::net
