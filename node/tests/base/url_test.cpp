#include "base/url.hpp"

#include <gtest/gtest.h>

namespace vortan::url {
namespace {

std::string outcome(std::string_view text) {
  try {
    return parse(text).href();
  } catch (const Error& error) {
    return std::string("error: ") + error.what();
  }
}

using namespace std::string_view_literals;

struct NormalFormCase {
  std::string_view text;
  std::string_view href;
};

const NormalFormCase kNormalForms[] = {
    {"http://example.com", "http://example.com/"},
    {"HTTPS://Relay.Example.COM:443/a/./b/../c?x=1#top", "https://relay.example.com/a/c?x=1#top"},
    {"http://example.com:80/", "http://example.com/"},
    {"http://example.com:8080", "http://example.com:8080/"},
    {"  http://example.com/\t\n  ", "http://example.com/"},
    {"http:example.com/path", "http://example.com/path"},
    {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
    {"ws://127.0.0.1:80", "ws://127.0.0.1/"},
    {"wss://signal.example/ws", "wss://signal.example/ws"},
    {"http://user:pass@host/", "http://user:pass@host/"},
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://[::1]:3000/", "http://[::1]:3000/"},
    {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
    {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
    {"http://example.com/a b", "http://example.com/a%20b"},
    {"http://example.com:/", "http://example.com/"},
    {"stun:stun.example.org:3478", "stun:stun.example.org:3478"},
    {"turn:Turn.Example:3478?transport=udp", "turn:Turn.Example:3478?transport=udp"},
    {"foo://Host/Path", "foo://Host/Path"},
    {"stun:/.//evil.example", "stun:/.//evil.example"},
    {"foo:/a/..//b", "foo:/.//b"},
    {"foo:///x", "foo:///x"},
    {"ftp://files.example:21/x", "ftp://files.example/x"},
    {"", "error: relative URL without a base"},
    {"example.com", "error: relative URL without a base"},
    {"/relative/path", "error: relative URL without a base"},
    {"1http://x", "error: relative URL without a base"},
    {"http://", "error: empty host"},
    {"http:///", "error: empty host"},
    {"https://:443", "error: empty host"},
    {"http://example.com:65536/", "error: invalid port number"},
    {"http://example.com:80a/", "error: invalid port number"},
    {"http://exa mple.com/", "error: invalid domain character"},
    {"http://exa%20mple.com/", "error: invalid domain character"},
    {"http://1.2.3.256/", "error: invalid IPv4 address"},
    {"http://[1::2::3]/", "error: invalid IPv6 address"},
    {"http://bücher.example/", "error: invalid international domain name"},
    {"http://a\0b.example/"sv, "error: invalid domain character"},
    {"http://a%00b.example/", "error: invalid domain character"},
    {"foo://a\0b/"sv, "error: invalid domain character"},
    {"foo://a\x01b/", "error: invalid domain character"},
    {"foo://a\x7f""b/", "error: invalid domain character"},
    {"foo://a<b/", "error: invalid domain character"},
};

TEST(Url, NormalFormsFollowTheUrlRules) {
  for (const auto& c : kNormalForms) EXPECT_EQ(outcome(c.text), c.href) << c.text;
}

// The normal form reads back as the same URL, so whatever is written out and read again (a stored
// relay or server URL) names the same place.
TEST(Url, NormalFormsReadBackUnchanged) {
  for (const auto& c : kNormalForms) {
    if (c.href.starts_with("error: ")) continue;
    const Url first = parse(c.text);
    EXPECT_EQ(parse(first.href()), first) << c.text;
    EXPECT_EQ(parse(first.href()).href(), first.href()) << c.text;
  }
}

TEST(Url, PartsAreSeparated) {
  const Url url = parse("HTTPS://Relay.Example:8443/v1/list?x#y");
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "relay.example");
  EXPECT_EQ(url.port, 8443);
  EXPECT_EQ(url.path, "/v1/list");
  EXPECT_EQ(url.query, "x");
  EXPECT_EQ(url.fragment, "y");
  EXPECT_TRUE(url.special());
  EXPECT_EQ(parse("http://a.example:80").port, std::nullopt);
  EXPECT_EQ(parse("http://a.example:80"), parse("HTTP://A.EXAMPLE/"));
  const Url opaque = parse("mailto:someone@example.com");
  EXPECT_FALSE(opaque.has_host);
  EXPECT_EQ(opaque.path, "someone@example.com");
}

}  // namespace
}  // namespace vortan::url
