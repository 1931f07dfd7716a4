// Test fixtures for the relay path: the relay server program started on a free loopback port and
// stopped by its process id, and a server of the relay list "relays.json" whose document a test
// can change. The relay server's registration lines are collected as they arrive, so a test can
// see which node ids each server holds and in what order they came and went.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.hpp"
#include "test_support/process.hpp"

namespace vortan::testing {

// A certificate for "localhost" signed by itself, and its key, as PEM files.
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Writes "localhost.pem" and "localhost-key.pem" into the folder.
TlsFiles make_localhost_certificate(const std::filesystem::path& folder);

class RelayServer {
 public:
  struct Event {
    std::int64_t at_ns = 0;  // monotonic, comparable between servers
    bool registered = false;  // else unregistered
    std::string id;           // 64 hexadecimal digits
  };

  // Starts the server on a port the system chooses, over HTTPS with the files when given, serving
  // the public host names given (loopback names when none). Throws when it does not come up.
  explicit RelayServer(std::optional<TlsFiles> tls = std::nullopt, std::vector<std::string> public_hosts = {});
  // Stops the server.
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Kills the process at once (SIGKILL) and waits for it; its clients see their connections drop.
  void kill();
  // Starts it again on the same port, after kill(). Earlier events are kept.
  void restart();
  // Stops and resumes the process (SIGSTOP, SIGCONT): its connections stay open but nothing answers.
  void pause();
  void resume();

  std::uint16_t port() const { return port_; }
  // The process's resident memory, from /proc.
  std::size_t resident_bytes() const;
  // "http://127.0.0.1:{port}/", or "https://localhost:{port}/" over HTTPS.
  std::string url() const;

  std::vector<Event> events() const;
  // The ids registered now.
  std::set<std::string> registered() const;
  // Waits until the events satisfy `condition`; false when they do not within `timeout`.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void start(std::uint16_t port);
  void read_events();

  std::optional<TlsFiles> tls_;
  std::vector<std::string> public_hosts_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> child_;
  std::thread reader_;
  mutable std::mutex mutex_;  // guards `events_`
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Serves "/relays.json" on 127.0.0.1 with the document last set.
class RelayListServer {
 public:
  RelayListServer();

  // Sets the document to a relay list naming these relay URLs, in this order.
  void publish(const std::vector<std::string>& relay_urls);
  void set_document(std::string document);
  // "http://127.0.0.1:{port}/relays.json".
  std::string url() const;

 private:
  struct State {
    std::mutex mutex;  // guards `document`
    std::string document;
  };
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace vortan::testing
