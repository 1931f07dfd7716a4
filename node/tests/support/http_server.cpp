/*
 * Runs a scripted HTTP server on a loopback socket. The constructor binds the port, opens a wake
 * pipe and starts a thread in State::serve, which accepts a client, reads its request, records the
 * target, asks the handler for a Reply and writes it out. The waits for a client or for its bytes
 * also watch the pipe, so one byte written by the destructor ends the loop even when a client has
 * gone silent. The recorded targets are shared with other threads under a mutex.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vortan::testing {

namespace {

// A TCP socket bound to a port of 127.0.0.1 that the system chooses, listening when `listening`.
int bind_loopback(std::uint16_t& port, bool listening) {
  // Close-on-exec keeps a program started by the test from inheriting the socket and with it the
  // port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // The zeroed port asks the system for a free one; getsockname reads back which it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  port = ntohs(address.sin_port);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // closed into an error here instead of a SIGPIPE, which would end the test process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client went away; nothing to report to it
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string render(const HttpServer::Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // A set content_length is announced as it stands: 10 with a body of 5 bytes promises ten and
  // sends five. A chunked reply ignores it.
  head += reply.chunked ? "Transfer-Encoding: chunked\r\n"
                        : "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
  if (!reply.close_unannounced) head += "Connection: close\r\n";
  head += "\r\n";
  if (!reply.chunked) return head + reply.body;
  char size[32];
  // Each piece follows its size in hex: 5,000 bytes go out as "1000" with 4,096 bytes and "388"
  // with 904. The zero-size chunk after the loop ends the body, and is the whole of an empty one.
  for (std::size_t at = 0; at < reply.body.size(); at += 4096) {
    const auto piece = std::string_view(reply.body).substr(at, 4096);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    head += size;
    head += piece;
    head += "\r\n";
  }
  return head + "0\r\n\r\n";
}

}  // namespace

struct HttpServer::State {
  ExchangeHandler handler;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once to stop the thread
  std::uint16_t port = 0;
  mutable std::mutex mutex;  // guards `targets`
  std::vector<std::string> targets;
  std::vector<int> stalled;  // connections held open; touched by the server thread only
  std::thread thread;

  // Waits for the descriptor to be readable; false once the server is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // Stopping wins even when `fd` is readable too. The wake byte is not read out of the pipe, so
    // later waits return false as well. A hang-up on `fd` returns true, and the recv that follows
    // then reports the end.
    return (fds[1].revents & POLLIN) == 0;
  }

  // The request's target and body; an empty target when the client sent no complete request.
  std::pair<std::string, std::string> read_request(int fd) const {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd)) return {};
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return {};
    const auto end = head.find("\r\n\r\n");
    // A recv may run past the blank line; what came after it is the start of the body.
    std::string body = head.substr(end + 4);
    head.resize(end + 2);
    // Header names are case-insensitive, so the length is looked up in a lower-case copy while the
    // target is cut from the original.
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:"; strtoull skips the space after it. Without the
      // header the length stays 0 and no more is read.
      length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    }
    while (body.size() < length) {
      if (!wait_readable(fd)) return {};
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return {};
      body.append(buffer, static_cast<std::size_t>(got));
    }
    // The target lies between the first two spaces: "GET /a HTTP/1.1" gives "/a".
    return {head.substr(first + 1, second - first - 1), std::move(body)};
  }

  void serve() {
    while (wait_readable(listener)) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const auto [target, body] = read_request(client);
      if (target.empty()) {
        ::close(client);
        continue;
      }
      {
        // Recorded before the handler runs, so the target is listed by the time the client has its
        // reply. The lock ends before the handler, which may therefore call targets() itself.
        std::lock_guard lock(mutex);
        targets.push_back(target);
      }
      const Reply reply = handler(target, body);
      if (reply.stall) {
        // Left open and unanswered while the loop goes on to the next client; closed after the
        // loop ends.
        stalled.push_back(client);
        continue;
      }
      send_all(client, render(reply));
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
    for (const int fd : stalled) ::close(fd);
  }
};

HttpServer::HttpServer(Handler handler)
    : HttpServer(ExchangeHandler([handler = std::move(handler)](const std::string& target, const std::string&) {
        return handler(target);
      })) {}

HttpServer::HttpServer(ExchangeHandler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->listener = bind_loopback(state_->port, true);
  if (::pipe2(state_->wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Started last, since the thread uses the handler, the listener and the pipe at once. The raw
  // pointer holds because State is on the heap and the destructor joins the thread before State is
  // freed.
  state_->thread = std::thread([state = state_.get()] { state->serve(); });
}

// The order matters: wake the thread, join it, then close. Closed earlier, a descriptor's number
// could be reused while the thread still polls it. The join waits for a handler that is running to
// return.
HttpServer::~HttpServer() {
  const char stop = 1;
  [[maybe_unused]] const auto written = ::write(state_->wake[1], &stop, 1);
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
}

HttpServer::Reply HttpServer::body(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

HttpServer::Reply HttpServer::chunked(std::string body) {
  Reply reply = HttpServer::body(std::move(body));
  reply.chunked = true;
  return reply;
}

HttpServer::Reply HttpServer::status(int status, std::string reason, std::string body) {
  Reply reply = HttpServer::body(std::move(body));
  reply.status = status;
  reply.reason = std::move(reason);
  return reply;
}

HttpServer::Reply HttpServer::redirect(int status, std::string location) {
  Reply reply = HttpServer::status(status, "Redirect");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

HttpServer::Reply HttpServer::stall() {
  Reply reply;
  reply.stall = true;
  return reply;
}

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(target);
}

std::vector<std::string> HttpServer::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

std::uint16_t HttpServer::closed_port() {
  // Bound but not listening, and kept for the life of the process: a connection is refused at once,
  // and no other program can take the port, as it could one that was closed after it was picked.
  static const std::uint16_t port = [] {
    std::uint16_t bound = 0;
    // The returned descriptor is dropped unclosed, which is what keeps the port taken.
    bind_loopback(bound, false);
    return bound;
  }();
  return port;
}

}  // namespace vortan::testing
