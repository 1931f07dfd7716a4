// Absolute URLs as browsers read them: the node checks and compares the URLs of its relay list,
// chain endpoint, signalling servers and interface with this one parser. It follows the standard
// URL rules for what the node meets (special schemes with their default ports, lower-cased
// scheme and host, IPv4 and IPv6 hosts, dot segments, percent-encoding); hosts outside ASCII are
// refused rather than converted. Pure; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vortan::url {

// Why a text is not a URL, in the words of the URL rules: "relative URL without a base",
// "empty host", "invalid port number", "invalid domain character", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Url {
  std::string scheme;  // lower case: "http", "wss", "stun"
  std::string username;
  std::string password;
  // Lower case for the special schemes (http, https, ws, wss, ftp, file); IPv6 hosts keep their
  // brackets. Empty when the URL has no host.
  std::string host;
  bool has_host = false;              // written with "//" (an empty host counts for file URLs)
  std::optional<std::uint16_t> port;  // none when absent or equal to the scheme's default
  std::string path;                   // "/" at least for the special schemes
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL written out in its normal form: "http://example.com/", "stun:host:3478".
  std::string href() const;
  // 80 for http and ws, 443 for https and wss, 21 for ftp.
  std::optional<std::uint16_t> default_port() const;
  bool special() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL. Throws Error when the text is not one.
Url parse(std::string_view text);

}  // namespace vortan::url
