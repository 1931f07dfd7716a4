/*
 * Converts endpoint addresses between their JSON or text forms and the values the node works with.
 * Reading checks that the text is one complete JSON value, steps inside an optional wrapper, then
 * reads the id and the set of transport addresses, each by its own reader. Writing goes through
 * one function, whether all addresses or only the relays are wanted. JSON failures in either
 * direction leave as NodeError::network.
 */
#include "net/endpoint_addr.hpp"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "base/error.hpp"
#include "base/hex.hpp"
#include "base/json/reader.hpp"

namespace vortan::net {

namespace {

// Digits only: a sign, a space or an empty text is refused, while leading zeros pass. Ten digits
// at most keep the sum far below the 64-bit limit, so `max` can be compared after the loop;
// callers keep `max` within 32 bits, which makes the final cast lossless.
std::optional<std::uint32_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// RFC 4648 base32 without padding; the bits left over after the last byte must be zero.
std::optional<std::vector<std::uint8_t>> decode_base32(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const auto digit = kAlphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint32_t>(digit);
    count += 5;
    // At most seven bits wait between digits, so one digit completes at most one byte. For "ME",
    // 12 and 4 make 388 in ten bits: 388 >> 2 gives the byte 97, and the two bits left are zero,
    // so the text is accepted.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
      bits &= (1u << count) - 1;
    }
  }
  // Five or more left-over bits mean a length no encoding produces.
  if (count >= 5 || bits != 0) return std::nullopt;
  return out;
}

// inet_pton reads a C string: a host with a NUL inside would be read only up to it ("1.2.3.4\0x" as 1.2.3.4).
bool read_ip(int family, const std::string& host, std::uint8_t* out) {
  if (host.find('\0') != std::string::npos) return false;
  // Only 1 means success: 0 is a malformed address and -1 an unsupported family. `out` needs room
  // for 4 bytes with AF_INET and 16 with AF_INET6.
  return ::inet_pton(family, host.c_str(), out) == 1;
}

}  // namespace

// An opening bracket selects IPv6, anything else is tried as IPv4, and a port is required in both.
// "[fe80::1%3]:443" gives the address fe80::1, scope 3 and port 443.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr addr;
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // The scope is cut off before read_ip, since inet_pton does not accept one. It must be
    // numeric: an interface name such as "%eth0" is refused.
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      const auto scope = read_decimal(inside.substr(percent + 1), 0xffff'ffff);
      if (!scope) return std::nullopt;
      addr.scope_id = *scope;
      inside = inside.substr(0, percent);
    }
    addr.family = Family::V6;
    host = std::string(inside);
    if (!read_ip(AF_INET6, host, addr.ip.data())) return std::nullopt;
  } else {
    // An IPv6 address without brackets fails here: "::1:80" splits into "::1" and "80", and
    // AF_INET refuses the first.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (!read_ip(AF_INET, host, addr.ip.data())) return std::nullopt;
  }
  const auto number = read_decimal(port, 0xffff);
  // read_decimal lets ten characters through, so the length is limited separately: "00080" is port
  // 80, "000080" is refused.
  if (!number || port.size() > 5) return std::nullopt;
  addr.port = static_cast<std::uint16_t>(*number);
  return addr;
}

std::string SocketAddr::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    ::inet_ntop(AF_INET, ip.data(), buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, ip.data(), buffer, sizeof buffer);
  std::string out = "[" + std::string(buffer);
  // Zero stands for no scope, so an address parsed with "%0" is written back without it.
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  return out + "]:" + std::to_string(port);
}

}  // namespace vortan::net

namespace vortan::json {

using net::CustomAddr;
using net::EndpointAddr;
using net::EndpointId;
using net::RelayUrl;
using net::SocketAddr;
using net::TransportAddr;

namespace {

EndpointId read_endpoint_id(Cursor& cursor) {
  if (cursor.peek() != Token::String) cursor.fail_invalid_type("an endpoint id");
  const std::string& text = cursor.current().text;
  std::optional<std::vector<std::uint8_t>> bytes;
  // The length alone picks the encoding. A 64-character text with an upper-case digit is refused
  // without trying base32, which would give 40 bytes anyway. In base32, either case is accepted,
  // and 52 digits carry 260 bits: 32 bytes and four bits that must be zero.
  if (text.size() == 64) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      bytes = hex::decode(text);
    }
  } else {
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    bytes = net::decode_base32(upper);
  }
  if (!bytes || bytes->size() != 32) cursor.fail_invalid_value("64 lower-case hexadecimal digits or 52 base32 digits");
  EndpointId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  if (!net::is_valid_endpoint_id(id)) cursor.fail("invalid endpoint id: not an Ed25519 public key");
  // Moves on only once `text`, a reference into the current token, is no longer needed.
  cursor.next();
  return id;
}

std::string read_text(Cursor& cursor) { return read_value<std::string>(cursor); }

TransportAddr read_transport_addr(Cursor& cursor) {
  const std::initializer_list<std::string_view> kinds = {"Relay", "Ip", "Custom"};
  if (cursor.peek() != Token::BeginObject) cursor.fail_invalid_type("enum TransportAddr");
  cursor.next();
  if (cursor.peek() != Token::Key) cursor.fail("invalid value: empty map, expected enum TransportAddr");
  const std::string kind = cursor.current().text;
  // The position in `kinds` selects the branch below, so the order of the list and the branches
  // must change together.
  const auto index = static_cast<std::size_t>(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
  if (index == kinds.size()) cursor.fail(unknown_variant_message(kind, kinds));
  cursor.next();
  std::optional<TransportAddr> addr;
  if (index == 0) {
    // Reading the string moves `cursor` past it; this copy stays on the value, so a bad URL is
    // reported there and not at the token after it.
    Cursor at = cursor;
    const std::string text = read_text(cursor);
    try {
      addr.emplace(RelayUrl::parse(text));
    } catch (const url::Error& error) {
      at.fail(error.what());
    }
  } else if (index == 1) {
    Cursor at = cursor;
    const auto socket = SocketAddr::parse(read_text(cursor));
    if (!socket) at.fail("invalid socket address syntax");
    addr.emplace(*socket);
  } else {
    addr.emplace(read_record<CustomAddr>(cursor, "struct CustomAddr", required("id", &CustomAddr::id),
                                         required("data", &CustomAddr::data)));
  }
  if (cursor.peek() != Token::EndObject) cursor.fail("invalid type: map, expected enum TransportAddr with one member");
  cursor.next();
  return std::move(*addr);
}

std::set<TransportAddr> read_addrs(Cursor& cursor) {
  if (cursor.peek() != Token::BeginArray) cursor.fail_invalid_type("a sequence");
  cursor.next();
  // Equal addresses collapse into one, and the order of the array gives way to the set's own.
  std::set<TransportAddr> addrs;
  while (cursor.peek() != Token::EndArray) addrs.insert(read_transport_addr(cursor));
  cursor.next();
  return addrs;
}

// The wrapped form's inner value when the object has an "iroh" member; the value itself otherwise.
Cursor unwrap(const Cursor& cursor) {
  if (cursor.peek() != Token::BeginObject) return cursor;
  Cursor probe = cursor;
  probe.next();
  std::optional<Cursor> inner;
  while (probe.peek() == Token::Key) {
    const bool wrapper = probe.current().text == "iroh";
    // The walk goes on after the wrapper is found, so that a second one is caught; members with
    // other names are skipped.
    if (wrapper && inner) probe.fail("duplicate field `iroh`");
    probe.next();
    // Copied before skip_value, so the copy stands at the start of the inner value.
    if (wrapper) inner = probe;
    probe.skip_value();
  }
  return inner ? *inner : cursor;
}

}  // namespace

template <>
struct Reader<EndpointAddr> {
  static EndpointAddr read(Cursor& cursor) {
    return read_record<EndpointAddr>(cursor, "struct EndpointAddr", required("id", &EndpointAddr::id, &read_endpoint_id),
                                     required("addrs", &EndpointAddr::addrs, &read_addrs));
  }
};

}  // namespace vortan::json

namespace vortan::net {

using nlohmann::ordered_json;

namespace {

// Mirrors read_transport_addr: the keys must match its `kinds`. std::get throws for an alternative
// not handled above, so a new kind needs its own branch here.
ordered_json addr_entry(const TransportAddr& addr) {
  if (const auto* relay = std::get_if<RelayUrl>(&addr)) return ordered_json{{"Relay", relay->text()}};
  if (const auto* socket = std::get_if<SocketAddr>(&addr)) return ordered_json{{"Ip", socket->text()}};
  const auto& custom = std::get<CustomAddr>(addr);
  return ordered_json{{"Custom", ordered_json{{"id", custom.id}, {"data", custom.data}}}};
}

std::string write(const EndpointId& id, const std::set<TransportAddr>& addrs) {
  ordered_json entries = ordered_json::array();
  for (const auto& addr : addrs) entries.push_back(addr_entry(addr));
  const ordered_json out{{"id", hex::encode(id)}, {"addrs", std::move(entries)}};
  // dump() throws on a string that is not valid UTF-8.
  try {
    return out.dump();
  } catch (const nlohmann::json::exception& failure) {
    throw NodeError::network(failure.what());
  }
}

}  // namespace

std::string endpoint_addr_json(const EndpointAddr& addr) { return write(addr.id, addr.addrs); }

std::optional<std::string> relay_addr_json(const EndpointAddr& addr) {
  std::set<TransportAddr> relays;
  for (const auto& entry : addr.addrs) {
    if (std::holds_alternative<RelayUrl>(entry)) relays.insert(entry);
  }
  // No relay gives no text at all, rather than an address with an empty list.
  if (relays.empty()) return std::nullopt;
  return write(addr.id, relays);
}

EndpointAddr parse_endpoint_addr(std::string_view text) {
  try {
    const json::Cursor cursor = json::Cursor::parse(text);
    // Walks the entire text on a copy first. After unwrapping, the reader sees only the inner
    // value, so anything trailing the outer object would otherwise go unnoticed.
    json::Cursor whole = cursor;
    whole.skip_value();
    whole.expect_end();
    json::Cursor value = json::unwrap(cursor);
    return json::Reader<EndpointAddr>::read(value);
  } catch (const json::Error& error) {
    throw NodeError::network(error.what());
  }
}

}  // namespace vortan::net
