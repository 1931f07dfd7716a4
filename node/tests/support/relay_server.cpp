#include "support/relay_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vortan::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

// Reads one line from the descriptor, waiting at most until the deadline; empty on timeout or EOF.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<RelayServer::Event> parse_event(const std::string& line) {
  std::istringstream words(line);
  RelayServer::Event event;
  std::string what;
  if (!(words >> event.at_ns >> what >> event.id)) return std::nullopt;
  if (what != "registered" && what != "unregistered") return std::nullopt;
  event.registered = what == "registered";
  return event;
}

}  // namespace

RelayServer::RelayServer() { start(0); }

RelayServer::~RelayServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server must run to see the SIGTERM
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RelayServer::start(std::uint16_t port) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string binary = VORTAN_RELAY_BINARY;
  std::string listen_flag = "--listen";
  std::string listen_value = listen;
  char* argv[] = {binary.data(), listen_flag.data(), listen_value.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    pid_ = -1;
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + binary);
  }
  const std::string line = read_line(out[0], std::chrono::steady_clock::now() + kStartTimeout);
  const std::string_view prefix = "listening 127.0.0.1:";
  if (!line.starts_with(prefix)) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the relay server did not start: " + line);
  }
  port_ = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
  reader_ = std::thread([this, fd = out[0]] { read_events(fd); });
}

void RelayServer::read_events(int fd) {
  while (true) {
    const std::string line = read_line(fd, std::chrono::steady_clock::time_point::max());
    if (line.empty()) break;
    if (auto event = parse_event(line)) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }
  ::close(fd);
}

void RelayServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
}

void RelayServer::restart() {
  kill();
  start(port_);
}

void RelayServer::pause() { ::kill(pid_, SIGSTOP); }

void RelayServer::resume() { ::kill(pid_, SIGCONT); }

std::string RelayServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::vector<RelayServer::Event> RelayServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::set<std::string> RelayServer::registered() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> ids;
  for (const auto& event : events_) {
    if (event.registered) {
      ids.insert(event.id);
    } else {
      ids.erase(event.id);
    }
  }
  return ids;
}

bool RelayServer::wait_for(const std::function<bool(const std::vector<Event>&)>& condition,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
}

RelayListServer::RelayListServer()
    : state_(std::make_shared<State>()), server_([state = state_](const std::string& target) {
        if (target != "/relays.json") return HttpServer::status(404, "Not Found");
        std::lock_guard lock(state->mutex);
        return HttpServer::body(state->document);
      }) {}

void RelayListServer::publish(const std::vector<std::string>& relay_urls) {
  std::string relays;
  for (const auto& url : relay_urls) {
    if (!relays.empty()) relays += ",";
    relays += R"({"iroh_relay":")" + url + R"(","signal":"ws://127.0.0.1:9/"})";
  }
  set_document(R"({"version":1,"relays":[)" + relays + "]}");
}

void RelayListServer::set_document(std::string document) {
  std::lock_guard lock(state_->mutex);
  state_->document = std::move(document);
}

std::string RelayListServer::url() const { return server_.url("/relays.json"); }

}  // namespace vortan::testing
