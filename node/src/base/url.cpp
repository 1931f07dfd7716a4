/*
 * Turns URL text into normalised parts and writes those parts back as text. parse strips stray
 * characters and reads the scheme, then cuts off the fragment and the query, so that only the
 * authority and the path are left to split. Hosts go through parse_host, which hands bracketed
 * text to parse_ipv6 and number-like names to parse_ipv4; paths go through parse_path, which
 * resolves dot segments. Membership in kSpecial changes the slash, host and query rules, so the
 * scheme has to be known first. Bad input leaves as Error, and the only shared data is constant.
 */
#include "base/url.hpp"

#include <array>
#include <vector>

namespace vortan::url {

namespace {

struct Scheme {
  std::string_view name;
  std::optional<std::uint16_t> port;
};

// A scheme listed without a port, as file is, still counts as special; default_port gives none for
// it, just as for an unlisted scheme.
constexpr std::array<Scheme, 6> kSpecial = {{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
}};

// Compares exactly, so the scheme must already be lower case, as parse stores it. The result
// points into kSpecial and is null for other schemes.
const Scheme* special_scheme(std::string_view scheme) {
  for (const auto& entry : kSpecial) {
    if (entry.name == scheme) return &entry;
  }
  return nullptr;
}

// These tests cover ASCII only and ignore the locale, so bytes of 0x80 and up are in no class.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Call only after is_hex has accepted c: 'F' gives 'f' - 'a' + 10 = 15, but 'g' would give 16.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The characters to escape depend on the part of the URL. Userinfo builds on Path, and Path and
// SpecialQuery build on Query, so a character added to Query reaches all of them.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo, C0 };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// '%' is in no set, so escapes already in the text pass unchanged: "a%20b c" becomes "a%20b%20c"
// in a path, and encoding that again changes nothing.
std::string encode(std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and index kHex out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// A '%' without two hex digits after it is copied as it stands. Decoding runs once, so "%2541"
// gives "%41" and not "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default: return false;
  }
}

// '%' is refused because special hosts are checked after decoding; parse_host lets it through for
// other schemes, whose hosts stay encoded.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// One part of an IPv4 address: decimal, octal with a leading 0, or hexadecimal with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    // Nothing may be left after the prefix; the loop then does not run and "0x" alone counts as 0.
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so a long run of digits cannot overflow 64 bits. This is only a
    // coarse bound; parse_ipv4 applies the exact limits.
    if (value > 0xffffffffULL * 256) return std::nullopt;
  }
  return value;
}

// A host whose last label is a number is an IPv4 address, or not a host at all.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." is judged by its "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // Digits alone are enough, even when they form no valid number: "a.09" counts as numeric, and
  // parse_ipv4 then rejects it instead of letting it pass as a name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::string parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) throw Error("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw Error("invalid IPv4 address");
  }
  const std::size_t rest = 5 - numbers.size();
  // With a single part the shift is 32, which is why the constant has to be 64 bits wide.
  if (numbers.back() >= (1ULL << (8 * rest))) throw Error("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Reads up to eight 16-bit pieces from the text between the brackets, then writes them in a
// compressed lower-case form. index is the next piece to fill; compress, once set, is the first
// piece after the "::".
std::string parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reading past the end yields '\0', which matches none of the characters looked for; comparing i
  // with the size tells it from a real NUL in the text.
  const auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') throw Error("invalid IPv6 address");
    i = 2;
    // The "::" stands for at least one zero piece, so index steps over that one.
    compress = ++index;
  }
  while (i < input.size()) {
    if (index == 8) throw Error("invalid IPv6 address");
    if (at(i) == ':') {
      // With a second "::" it would be open how the missing zeros are shared between the two.
      if (compress) throw Error("invalid IPv6 address");
      ++i;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(i))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || index > 6) throw Error("invalid IPv6 address");
      // These digits were just read as hexadecimal; go back and read them again as decimal.
      i -= length;
      std::size_t seen = 0;
      while (i < input.size()) {
        std::optional<std::uint32_t> number;
        if (seen > 0) {
          if (at(i) != '.' || seen >= 4) throw Error("invalid IPv6 address");
          ++i;
        }
        if (!is_digit(at(i))) throw Error("invalid IPv6 address");
        while (is_digit(at(i))) {
          const auto digit = static_cast<std::uint32_t>(at(i) - '0');
          // A part that is already 0 takes no further digit, so "0" is accepted and "01" is not.
          if (number && *number == 0) throw Error("invalid IPv6 address");
          number = number.value_or(0) * 10 + digit;
          if (*number > 255) throw Error("invalid IPv6 address");
          ++i;
        }
        // Two decimal parts share a piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8. index
        // therefore moves on only after the second and the fourth part.
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + *number);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) throw Error("invalid IPv6 address");
      break;
    }
    if (at(i) == ':') {
      ++i;
      // A single colon at the end, as in "1:", is refused; in "1::" the second colon is still
      // there for the next round to read.
      if (i >= input.size()) throw Error("invalid IPv6 address");
    } else if (i < input.size()) {
      throw Error("invalid IPv6 address");
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2" compress is 2 and index is 3, so one swap exchanges pieces[2] and pieces[7].
    std::size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    throw Error("invalid IPv6 address");
  }
  // The longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  // Starting at 1 keeps a lone zero piece written as "0", and the strict comparison below lets the
  // first of equal runs win. Without such a run best_start stays 8, which k never reaches.
  std::size_t best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    std::size_t length = 0;
    while (k + length < 8 && pieces[k + length] == 0) ++length;
    if (length > best_length) {
      best_start = k;
      best_length = length;
    }
    k += length == 0 ? 1 : length;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore_zero && pieces[k] == 0) continue;
    ignore_zero = false;
    if (k == best_start) {
      // A piece before the run has already written its own ':', so one more completes the "::".
      out += k == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    std::uint16_t value = pieces[k];
    do {
      piece.insert(piece.begin(), kHex[value & 0xf]);
      value = static_cast<std::uint16_t>(value >> 4);
    } while (value != 0);
    out += piece;
    if (k != 7) out += ':';
  }
  return out + "]";
}

std::string parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') throw Error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (const char c : input) {
      // Control bytes too: a NUL or line break in a host would cut or split the name wherever it is used next.
      if (forbidden_domain_char(static_cast<unsigned char>(c)) && c != '%') throw Error("invalid domain character");
    }
    return encode(input, Set::C0);
  }
  // Decoding comes before the checks, so an escaped character meets the same rules as a plain one:
  // "%2F" is refused like '/', and "%41" ends up as 'a'.
  const std::string decoded = percent_decode(input);
  std::string host;
  for (const char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) throw Error("invalid international domain name");
    if (forbidden_domain_char(byte)) throw Error("invalid domain character");
    host += lower(c);
  }
  if (host.empty()) throw Error("empty host");
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

// "." and ".." segments, also percent-encoded, as the URL rules see them.
bool single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }
// Either dot may be plain or escaped, with the e in either case, so the length picks the form to
// compare: 2, 4 or 6 characters.
bool double_dot(std::string_view segment) {
  if (segment.size() == 2) return segment == "..";
  if (segment.size() == 4) return segment[0] == '.' ? (segment.substr(1) == "%2e" || segment.substr(1) == "%2E")
                                                    : (segment == "%2e." || segment == "%2E.");
  return segment.size() == 6 && (segment[1] == '2') && (segment[4] == '2') && segment[0] == '%' && segment[3] == '%' &&
         lower(segment[2]) == 'e' && lower(segment[5]) == 'e';
}

// Keeps a stack of encoded segments, where ".." drops the newest and does nothing when the stack
// is empty. "/a/b/../c" pushes a and b, pops b, pushes c and gives "/a/c".
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  std::string_view rest = input;
  // Only one leading slash goes; a further one marks an empty segment, so "//x" stays "//x".
  if (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) rest.remove_prefix(1);
  while (true) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    const std::string_view segment = rest.substr(0, end);
    const bool last = end == rest.size();
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the final slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, Set::Path));
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

bool Url::special() const { return special_scheme(scheme) != nullptr; }

std::optional<std::uint16_t> Url::default_port() const {
  const auto* entry = special_scheme(scheme);
  return entry ? entry->port : std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    // A password without a user name is written too, as ":password@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path starting with "//" would read back as one; "/." keeps it a path.
  if (!has_host && path.starts_with("//")) out += "/.";
  out += path;
  // A query that is present but empty still writes its '?', so it differs from having none.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Url parse(std::string_view text) {
  // Surrounding C0 controls and spaces are dropped, and tabs and line breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // rest and the pieces cut from it are views into input, so input must not change from there on;
  // the fields of url hold their own strings.
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  const auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) throw Error("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') throw Error("relative URL without a base");
    url.scheme += lower(c);
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // Takes the text up to the first stop character and leaves rest starting at that character, so
  // the path keeps its slash. Without a stop character it takes everything.
  const auto cut = [&](std::string_view stops) {
    const auto end = rest.find_first_of(stops);
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return piece;
  };
  const bool special = url.special();
  // The fragment goes first because a '?' behind the '#' belongs to it: "x:a#b?c" has no query.
  // With both cut off, neither can end up in the host.
  const auto fragment_at = rest.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment = encode(rest.substr(fragment_at + 1), Set::Fragment);
    rest = rest.substr(0, fragment_at);
  }
  const auto query_at = rest.find('?');
  if (query_at != std::string_view::npos) {
    url.query = encode(rest.substr(query_at + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, query_at);
  }

  const bool file = url.scheme == "file";
  bool authority = false;
  if (special && !file) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    authority = true;
  } else if (rest.starts_with("//") || (file && rest.starts_with("\\\\"))) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    url.has_host = true;
    std::string_view hostport = cut(special ? "/\\" : "/");
    // The last '@' ends the user info; earlier ones belong to it and are escaped, so "a@b@host"
    // has the user name "a%40b".
    const auto at = hostport.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = hostport.substr(0, at);
      const auto split = userinfo.find(':');
      url.username = encode(userinfo.substr(0, split), Set::Userinfo);
      if (split != std::string_view::npos) url.password = encode(userinfo.substr(split + 1), Set::Userinfo);
      hostport.remove_prefix(at + 1);
    }
    std::string_view host = hostport;
    std::optional<std::string_view> port_text;
    const auto bracket = hostport.find(']');
    // Colons inside brackets belong to the IPv6 address, so the search starts at the ']':
    // "[::1]:8080" splits just before 8080.
    const auto port_colon = hostport.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (port_colon != std::string_view::npos) {
      host = hostport.substr(0, port_colon);
      port_text = hostport.substr(port_colon + 1);
    }
    if (host.empty()) {
      if (special && !file) throw Error("empty host");
      if (port_text || !url.username.empty()) throw Error("empty host");
    } else {
      url.host = parse_host(host, special);
      if (file && url.host == "localhost") url.host.clear();
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (const char c : *port_text) {
        if (!is_digit(c)) throw Error("invalid port number");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the number cannot overflow however long the text is; "0080"
        // reads as 80.
        if (port > 65535) throw Error("invalid port number");
      }
      // A scheme with no default compares unequal to every number, so its port is always kept.
      if (port != url.default_port()) url.port = static_cast<std::uint16_t>(port);
    }
  }

  if (special) {
    url.path = parse_path(rest, true);
    if (url.path.empty()) url.path = "/";
  } else if (authority || rest.starts_with("/")) {
    url.path = rest.empty() ? std::string() : parse_path(rest, false);
  } else {
    // An opaque path ("stun:relay.example:3478", "mailto:someone").
    url.path = encode(rest, Set::C0);
  }
  return url;
}

}  // namespace vortan::url
