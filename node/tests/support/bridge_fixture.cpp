/*
 * Runs the bridge's HTTP server inside the test process and talks to it over plain loopback
 * sockets. The fixture joins a bridge service, a scripted browser and an adjustable monotonic
 * time, serves the routes on its runtime and stops them in its destructor. Requests are written
 * out by hand, so a test can send wrong headers or leave them out; raw_http() sends them and
 * splits the reply. The browser records the URLs it is asked to open and can run an action for
 * each.
 */
#include "support/bridge_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "api/http/bridge.hpp"

namespace vortan::test_support {

namespace bridge = features::metamask_bridge;

// Names are compared exactly, and raw_http() stores them in lower case, so the argument must be
// lower case too. The first of several equal headers wins.
std::optional<std::string> RawReply::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::nullopt;
}

// The caller owns the returned descriptor and must close it; -1 means that no connection was made.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Compares socket inodes with the kernel's tables, so another process listening on the same port
// does not count.
bool holds_listener(std::uint16_t port) {
  std::set<std::string> own;  // the inodes of this process's sockets
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between the listing and this read; such an entry is skipped
    // instead of ending the scan with an exception.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // The prefix has 8 characters and the bracket 1, so "socket:[12345]" with its 14 gives
    // substr(8, 5), which is 12345.
    if (!error && target.starts_with("socket:[") && target.ends_with("]")) own.insert(target.substr(8, target.size() - 9));
  }
  // The kernel writes the state in hexadecimal; 0A is a listening socket.
  constexpr std::string_view kListen = "0A";
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      // The address and port are hexadecimal with a colon between them: 0100007F:1F90 is port
      // 8080.
      const auto colon = local.rfind(':');
      if (state != kListen || colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && own.contains(inode)) return true;
    }
  }
  return false;
}

// Reads until the server closes the connection, so the request has to ask for that with
// "Connection: close" or the call may not return.
RawReply raw_http(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to the control port");
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the whole request is in
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  char chunk[4096];
  while (true) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto head_end = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.") || head_end == std::string::npos) {
    throw std::runtime_error("no HTTP reply: " + received);
  }
  RawReply reply;
  // "HTTP/1.1 " takes 9 characters, and the three digits of the status follow.
  reply.status = static_cast<unsigned>(std::stoul(received.substr(9, 3)));
  std::size_t line_start = received.find("\r\n") + 2;
  while (line_start < head_end) {
    // head_end is where the last header's own line break starts, so this search succeeds for each
    // header and the loop stops after the last.
    const auto line_end = received.find("\r\n", line_start);
    const std::string line = received.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(std::move(name), std::move(value));
    line_start = line_end + 2;
  }
  reply.body = received.substr(head_end + 4);
  return reply;
}

void ScriptedBrowser::open(const std::string& url) const {
  Action action;
  {
    std::lock_guard held(mutex_);
    opened_.push_back(url);
    action = action_;
  }
  // Runs on a copy after the lock is released, so the action may itself call opened() or
  // set_action().
  if (action) action(url);
}

void ScriptedBrowser::set_action(Action action) {
  std::lock_guard held(mutex_);
  action_ = std::move(action);
}

std::vector<std::string> ScriptedBrowser::opened() const {
  std::lock_guard held(mutex_);
  return opened_;
}

// Without a slash, rfind() gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string token_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

BridgeFixture::BridgeFixture(std::shared_ptr<const runtime::Clock> clock, http::ServerLimits limits) {
  bridge::BridgeOptions options;
  // This time stands still until offset_ changes, so a test can move it without sleeping.
  options.monotonic = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(offset_.load())); };
  bridge_ = std::make_shared<bridge::BridgeService>(browser_, std::move(clock), options);
  // Port 0 lets the system pick a free port. The real number is known only now, and both the
  // service and the routes need it before serving starts.
  server_ = std::make_unique<http::Server>(runtime_.executor(), 0, limits);
  port_ = server_->port();
  bridge_->set_port(port_);
  http::Router router;
  api::http::add_bridge_routes(router, bridge_, port_);
  serving_ = boost::asio::co_spawn(runtime_.executor(), server_->serve(std::move(router), stop_), boost::asio::use_future);
}

BridgeFixture::~BridgeFixture() {
  stop_.cancel();
  // The server's coroutine uses members of this object, so it must end before they are destroyed.
  // wait() does not rethrow its exception, which get() would do inside a destructor.
  serving_.wait();
}

std::string BridgeFixture::host() const { return "localhost:" + std::to_string(port_); }

RawReply BridgeFixture::get_page(const std::string& token, const std::string& host) const {
  std::string request = "GET /bridge/" + token + " HTTP/1.1\r\n";
  // An empty host leaves the header out altogether.
  if (!host.empty()) request += "Host: " + host + "\r\n";
  request += "Connection: close\r\n\r\n";
  return raw_http(port_, request);
}

RawReply BridgeFixture::post_result(const std::string& token, const std::string& body,
                                    const std::vector<std::string>& headers) const {
  std::string request = "POST /bridge/" + token + "/result HTTP/1.1\r\n";
  // These go out exactly as given; only Content-Length and Connection are added.
  for (const auto& header : headers) request += header + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return raw_http(port_, request);
}

std::vector<std::string> BridgeFixture::page_headers() const {
  return {"Host: " + host(), "Origin: http://" + host(), "Content-Type: application/json"};
}

}  // namespace vortan::test_support
