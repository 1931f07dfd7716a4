// The listening socket and its accept loop; each connection goes to the plain or the TLS
// transport on a strand of its own, and no Beast code is compiled here. The server runs one
// io_context per thread and gives each new connection to the next of them: a connection's reads,
// writes and timers then stay on one thread, and only a datagram for a client on another thread
// crosses over (one wake-up per batch, when that client's queue was empty). One io_context shared
// by every thread woke a thread for almost every completion, and spent its time doing so.
#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plain_transport.hpp"
#include "session.hpp"
#include "tls_transport.hpp"

namespace vortan::tools::relay {

using tcp = asio::ip::tcp;

namespace {

// The network an address belongs to, as the caps count it: its IPv4 /24 or IPv6 /48 (an IPv4
// address mapped into IPv6 is the IPv4 address).
std::string prefix_of(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return prefix_of(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    bytes[3] = 0;
    return asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 6, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/48";
}

// Without `tls` the connection is plain HTTP.
Task<void> serve_connection(tcp::socket socket, Shared& shared, TlsTransport* tls, std::string remote) {
  struct Leave {
    Shared& shared;
    const std::string& remote;
    ~Leave() { shared.ended(remote); }
  } leave{shared, remote};
  try {
    if (tls) {
      co_await tls->serve(std::move(socket), shared);
    } else {
      co_await serve_plain(std::move(socket), shared);
    }
  } catch (const std::exception& error) {
    kLog.debug("kết nối relay kết thúc", {{"error", error.what()}});
  }
}

Task<void> accept_loop(tcp::acceptor& acceptor, const std::vector<std::unique_ptr<asio::io_context>>& contexts,
                       Shared& shared, TlsTransport* tls) {
  std::size_t next = 0;
  while (true) {
    // Everything one connection does runs on its socket's strand; connections run in parallel.
    auto& context = *contexts[next++ % contexts.size()];
    auto [error, socket] =
        co_await acceptor.async_accept(asio::make_strand(context.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      kLog.warn("relay không nhận được kết nối", {{"error", error.message()}});
      continue;
    }
    boost::system::error_code unknown;
    const auto peer = socket.remote_endpoint(unknown);
    if (unknown) continue;
    // Datagrams go out as they come: Nagle's algorithm would hold a small one back until the
    // client acknowledged the bytes before it, and QUIC's acknowledgements with it.
    socket.set_option(tcp::no_delay(true), unknown);
    const std::string source = peer.address().to_string();
    std::string remote = source + ":" + std::to_string(peer.port());
    if (!shared.admit(remote, source, prefix_of(peer.address()))) {
      kLog.debug("relay từ chối kết nối: đã đủ", {{"remote", remote}});
      continue;  // the socket closes as it goes
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_connection(std::move(socket), shared, tls, std::move(remote)), asio::detached);
  }
}

}  // namespace

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The name of a Host header without its port ("[::1]:80" -> "[::1]"); none when the port is not digits.
std::optional<std::string_view> name_of(std::string_view host) {
  std::size_t end = host.size();
  if (host.starts_with('[')) {
    end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    end = colon;
  }
  const auto port = host.substr(end);
  if (!port.empty() && (port.size() < 2 || port[0] != ':' ||
                        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
    return std::nullopt;
  }
  return host.substr(0, end);
}

bool is_loopback_name(std::string_view name) {
  if (same_name(name, "localhost") || name == "[::1]") return true;
  if (name.empty() || name.size() > 15 || name.find('\0') != std::string_view::npos) return false;
  const std::string text(name);
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

std::size_t default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

bool serves_host(const Options& options, std::string_view host) {
  if (!options.public_hosts.empty()) {
    return std::any_of(options.public_hosts.begin(), options.public_hosts.end(),
                       [&](const std::string& name) { return same_name(name, host); });
  }
  const auto name = name_of(host);
  return name && is_loopback_name(*name);
}

int serve(const Options& options) {
  logging::init();
  Shared shared(options);
  std::unique_ptr<TlsTransport> tls;
  try {
    if (options.tls_certificate) tls = std::make_unique<TlsTransport>(*options.tls_certificate, *options.tls_key);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vortan-relay: cannot load the TLS certificate or key: %s\n", error.what());
    return 1;
  }

  const std::size_t threads = std::max<std::size_t>(1, options.threads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (std::size_t i = 0; i < threads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    keep_running.push_back(asio::make_work_guard(*contexts.back()));
  }
  auto& context = *contexts.front();
  tcp::acceptor acceptor(context);
  try {
    const tcp::endpoint where(asio::ip::make_address(options.listen_host), options.listen_port);
    acceptor.open(where.protocol());
    // A restarted server takes its port back at once.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vortan-relay: cannot listen on %s:%u: %s\n", options.listen_host.c_str(),
                 static_cast<unsigned>(options.listen_port), error.what());
    return 1;
  }
  const auto bound = acceptor.local_endpoint();
  std::printf("listening %s:%u\n", bound.address().to_string().c_str(), static_cast<unsigned>(bound.port()));
  std::fflush(stdout);
  kLog.info("relay đang lắng nghe", {{"address", bound.address().to_string()}, {"port", bound.port()},
                                    {"tls", tls != nullptr}, {"threads", threads}});

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& each : contexts) each->stop();
  });
  asio::co_spawn(context, accept_loop(acceptor, contexts, shared, tls.get()), asio::detached);
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back([&each = *contexts[i]] { each.run(); });
  context.run();
  for (auto& thread : pool) thread.join();
  shared.hub.release_all();
  return 0;
}

}  // namespace vortan::tools::relay
