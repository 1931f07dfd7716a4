/*
 * Runs turnserver as a child process on a configuration written to a temporary folder, and keeps
 * the constructor waiting until the server's log shows that it is up. The port, user name and
 * credential written there are the ones the accessors return, so a client can be set up from the
 * object alone. The destructor stops the child while the folder with its files still exists.
 */
#include "support/turn_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <iterator>
#include <thread>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace vortan::testing {

namespace {

constexpr const char* kTurnProgram = "/usr/bin/turnserver";
constexpr auto kTurnStartTimeout = std::chrono::seconds(10);
constexpr std::uint16_t kRelayPorts = 64;

// Binds port 0 and reports the number the system chose; the socket closes on return, which frees
// the port for the server.
std::uint16_t free_udp_port() {
  boost::asio::io_context context;
  boost::asio::ip::udp::socket socket(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return socket.local_endpoint().port();
}

}  // namespace

bool TurnServer::installed() { return ::access(kTurnProgram, X_OK) == 0; }

TurnServer::TurnServer() {
  port_ = free_udp_port();
  std::mt19937 random(std::random_device{}());
  // The random start makes it unlikely that servers running side by side share relay ports. A
  // start of 59000, the highest, ends at 59064, still a valid port.
  const auto min_port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(50'000, 59'000)(random));
  const auto config = dir_ / "turnserver.conf";
  // A log file, not a pipe that nobody reads once the server is up.
  const auto log = dir_ / "turnserver.log";
  {
    std::ofstream out(config);
    out << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port_ << "\nmin-port=" << min_port
        << "\nmax-port=" << min_port + kRelayPorts << "\nlt-cred-mech\nuser=" << username_ << ":" << credential_
        << "\nrealm=vortan.test\nfingerprint\nno-tls\nno-dtls\nno-cli\nno-multicast-peers\n"
           "allow-loopback-peers\nsimple-log\nlog-file="
        << log.string() << "\npidfile=" << (dir_ / "turnserver.pid").string() << "\n";
  }
  child_ = std::make_unique<Child>(std::vector<std::string>{std::string(kTurnProgram), "-c", config.string()},
                                   Pipes{.input = false, .output = false});
  const auto deadline = std::chrono::steady_clock::now() + kTurnStartTimeout;
  while (true) {
    // The log is opened afresh and read from its beginning each round; while it does not exist
    // yet, the text is empty and the wait goes on.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("turn server id=") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child is ended here.
      child_->kill();
      throw std::runtime_error("coturn did not start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TurnServer::~TurnServer() {
  if (child_) child_->stop();
}

std::string TurnServer::url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

}  // namespace vortan::testing
