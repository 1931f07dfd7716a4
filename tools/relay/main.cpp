// vortan-relay: the relay server that the deployment's relay list names.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/units.hpp"
#include "server.hpp"

namespace {

// Turns the command line into an Options and hands it to serve(), whose result becomes the exit
// status. Arguments are read left to right, each option but help taking the one after it as its
// value; checks that involve several options wait until all are read. A command line that cannot
// be used ends with status 2 before serve() is called.
constexpr const char* kUsage =
    "usage: vortan-relay [--listen HOST:PORT] [--public-host NAME]... [--tls-cert FILE --tls-key FILE]\n"
    "                    [--threads N]\n"
    "  --listen       address to listen on (default 127.0.0.1:0, a port the system chooses)\n"
    "  --public-host  a name clients reach the server under, as their Host header has it\n"
    "                 (relay.example, or relay.example:8443 off the default port); repeatable.\n"
    "                 Other names are refused. Without it only loopback names are served.\n"
    "  --tls-cert     PEM certificate chain; with --tls-key the server speaks HTTPS\n"
    "  --tls-key      PEM private key\n"
    "  --threads      threads that serve the connections (default one per processor)\n";

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8443" gives host "::1" and port
// 8443. On false, `options` is unchanged.
bool parse_listen(std::string_view text, vortan::tools::relay::Options& options) {
  const auto colon = text.rfind(':');
  // Refusing an empty host here also means front() and back() below have a character to read.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto host = text.substr(0, colon);
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto port = vortan::units::parse_u64(text.substr(colon + 1));
  // Port 0 passes, and the system then picks one; the upper bound keeps the cast to 16 bits
  // lossless.
  if (!port || *port > 65'535) return false;
  options.listen_host = std::string(host);
  options.listen_port = static_cast<std::uint16_t>(*port);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vortan::tools::relay::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Comes after help, the one option without a value.
    if (!has_value) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    // Moves `i` onto the value, so argv[i] in the messages below prints the value, not the option.
    const std::string_view value = argv[++i];
    if (argument == "--listen") {
      if (!parse_listen(value, options)) {
        std::fprintf(stderr, "vortan-relay: invalid --listen %s\n", argv[i]);
        return 2;
      }
    } else if (argument == "--public-host") {
      options.public_hosts.emplace_back(value);
    } else if (argument == "--tls-cert") {
      options.tls_certificate = std::string(value);
    } else if (argument == "--tls-key") {
      options.tls_key = std::string(value);
    } else if (argument == "--threads") {
      const auto threads = vortan::units::parse_u64(value);
      if (!threads || *threads == 0 || *threads > 1024) {
        std::fprintf(stderr, "vortan-relay: invalid --threads %s\n", argv[i]);
        return 2;
      }
      options.threads = static_cast<std::size_t>(*threads);
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // serve() dereferences both once a certificate is set.
  if (options.tls_certificate.has_value() != options.tls_key.has_value()) {
    std::fputs("vortan-relay: --tls-cert and --tls-key go together\n", stderr);
    return 2;
  }
  if (options.public_hosts.empty()) {
    std::fputs("vortan-relay: no --public-host given: serving loopback names only\n", stderr);
  }
  return vortan::tools::relay::serve(options);
}
