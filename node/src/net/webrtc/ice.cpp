/*
 * Turns the relay's list of ICE servers into what a peer connection is built with.
 * filter_ice_servers gives the list in the form that discover_host_addrs takes; that coroutine
 * splits each kept URL with parse_ice_url, resolves the host and has probe_local_ip ask the system
 * which local address would reach it. unique_host_addrs then reduces the probes to the final list.
 * No state is shared between calls, and a URL or probe that yields nothing is dropped rather than
 * reported.
 */
#include "net/webrtc/ice.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>

#include "base/platform/descriptors.hpp"
#include "base/platform/name_lookup.hpp"

namespace vortan::net::webrtc {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// An optional "+" and decimal digits only, at most 65535.
std::optional<std::uint16_t> read_ice_port(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed first: "+3478" reads as 3478, while "+"
  // alone leaves an empty text and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for `unsigned` is an error of from_chars; the last test catches those that
  // fit there but not in 16 bits, so 65535 passes and 65536 gives none.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The colon belongs to the scheme that is passed in, so "turns:" does not pass for "turn:".
bool starts_with_scheme(const std::string& url, std::string_view scheme) {
  return url.size() >= 5 && url.starts_with(scheme);
}

}  // namespace

std::optional<IceEndpoint> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // The query goes before the port is looked for, so "turn:host:3478?transport=udp" still ends in
  // its port.
  if (const auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  const std::uint16_t default_port = scheme == "turns" ? 5349 : 3478;

  std::string_view host;
  // Becomes none only when a port is written but unreadable: "stun:host" keeps 3478, "stun:host:"
  // is rejected below.
  std::optional<std::uint16_t> port = default_port;
  // Brackets come first because an IPv6 address has colons of its own, at which the search for the
  // last colon would cut it.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = read_ice_port(rest.substr(close + 2));
  } else if (const auto last = rest.rfind(':'); last != std::string_view::npos) {
    host = rest.substr(0, last);
    port = read_ice_port(rest.substr(last + 1));
  } else {
    host = rest;
  }
  if (!port || host.empty()) return std::nullopt;
  return IceEndpoint{std::string(host), *port};
}

namespace call {

std::vector<StackIceServer> filter_ice_servers(const std::vector<IceServer>& servers) {
  std::vector<StackIceServer> kept;
  for (const IceServer& server : servers) {
    const bool credentials =
        server.username && server.credential && !server.username->empty() && !server.credential->empty();
    StackIceServer out;
    for (const std::string& url : server.urls) {
      const bool stun = starts_with_scheme(url, "stun:");
      const bool turn =
          credentials && starts_with_scheme(url, "turn:") && url.find("transport=tcp") == std::string::npos;
      if (stun || turn) out.urls.push_back(url);
    }
    if (out.urls.empty()) continue;
    // Set for a server that kept only "stun:" URLs too, if it came with both values.
    if (credentials) {
      out.username = *server.username;
      out.credential = *server.credential;
    }
    kept.push_back(std::move(out));
  }
  return kept;
}

std::optional<asio::ip::address> probe_local_ip(const udp::endpoint& target) noexcept try {
  asio::io_context context;
  udp::socket socket(context);
  std::error_code refused;
  const int descriptor = platform::open_own_socket(target.protocol().family(), SOCK_DGRAM, IPPROTO_UDP, refused);
  if (descriptor < 0) return std::nullopt;
  boost::system::error_code error;
  socket.assign(target.protocol(), descriptor, error);
  // The socket owns the descriptor only once assign has succeeded; until then it must be closed by
  // hand. The later early returns leave that to the socket's destructor.
  if (error) {
    ::close(descriptor);
    return std::nullopt;
  }
  const udp::endpoint any(target.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any()),
                          0);
  socket.bind(any, error);
  if (error) return std::nullopt;
  // Connecting a UDP socket sends nothing: the system only picks a route, and with it the local
  // address read next.
  socket.connect(target, error);
  if (error) return std::nullopt;
  const udp::endpoint local = socket.local_endpoint(error);
  boost::system::error_code ignored;
  // Closing reports into its own variable, so that the result of local_endpoint is still in
  // `error` for the test below.
  socket.close(ignored);
  if (error || local.address().is_unspecified()) return std::nullopt;
  return local.address();
} catch (const std::exception&) {
  return std::nullopt;  // the system could not give the context a socket service
}

std::vector<udp::endpoint> unique_host_addrs(const std::vector<std::optional<asio::ip::address>>& probes) {
  std::vector<udp::endpoint> addrs;
  for (const auto& probe : probes) {
    if (!probe || probe->is_unspecified()) continue;
    // With port 0 on every entry, two probes of one address compare equal and the second is
    // dropped.
    const udp::endpoint addr(*probe, 0);
    if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(addr);
  }
  return addrs;
}

// `servers` is held by reference across each suspension, so the caller must keep the list alive
// until the task has finished.
runtime::Task<std::vector<udp::endpoint>> discover_host_addrs(const std::vector<StackIceServer>& servers) {
  std::vector<std::optional<asio::ip::address>> probes;
  probes.push_back(probe_local_ip(udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9)));
  for (const StackIceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const auto endpoint = parse_ice_url(url);
      if (!endpoint) continue;
      // Lookups run one after another, so the waits add up: two names that never resolve can take
      // about 6 seconds.
      const auto answer = co_await platform::look_up(endpoint->host, platform::LookupParty::RelayList, kResolveLimit);
      for (const auto& address : answer.addresses) probes.push_back(probe_local_ip(udp::endpoint(address, endpoint->port)));
    }
  }
  co_return unique_host_addrs(probes);
}

}  // namespace call
}  // namespace vortan::net::webrtc
