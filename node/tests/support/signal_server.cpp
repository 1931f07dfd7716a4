/*
 * Runs the Node signalling server as a child process and turns its output, one JSON object per
 * line, into a list of events that tests can wait on. The constructor reads the first line itself
 * to learn the port, then hands the output to a reader thread. That thread appends under the mutex
 * and wakes the waiters; commands go the other way, through the child's input.
 */
#include "support/signal_server.hpp"
#include "support/paths.hpp"

#include <stdexcept>

namespace vortan::testing {

namespace {
constexpr auto kSignalStartTimeout = std::chrono::seconds(10);
}  // namespace

SignalServer::SignalServer(Options options) : tls_(options.tls.has_value()) {
  std::vector<std::string> arguments = {"node", std::string(VORTAN_SOURCE_DIR) + "/tools/signal/server.mjs",
                                        "--listen", "127.0.0.1:0", "--handshake", options.handshake};
  if (options.first) arguments.insert(arguments.end(), {"--first", *options.first});
  if (options.reply) arguments.insert(arguments.end(), {"--reply", *options.reply});
  if (options.tls) {
    arguments.insert(arguments.end(),
                     {"--tls-cert", options.tls->certificate.string(), "--tls-key", options.tls->key.string()});
  }
  child_ = std::make_unique<Child>(arguments, Pipes{.input = true, .output = true});
  std::string line;
  try {
    line = child_->read_line(std::chrono::steady_clock::now() + kSignalStartTimeout);
  } catch (const std::runtime_error&) {
    // no line in time: reported below like a wrong one
  }
  // Parsing without exceptions turns an empty or malformed line into a discarded value, so a
  // timeout and a wrong line end in the same error.
  const auto first = nlohmann::json::parse(line, nullptr, false);
  if (first.is_discarded() || !first.is_object() || first.value("event", "") != "listening") {
    child_->kill();
    throw std::runtime_error("the signalling test server did not start: " + line);
  }
  port_ = first.at("port").get<std::uint16_t>();
  // Started only now so that two readers never compete for the child's output; the listening line
  // is therefore not among the events.
  reader_ = std::thread([this] { read_events(); });
}

SignalServer::~SignalServer() {
  // The child is stopped before the join because the reader leaves its loop only on an empty line.
  if (child_) child_->stop();
  if (reader_.joinable()) reader_.join();
}

std::string SignalServer::url(const std::string& path) const {
  return (tls_ ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

void SignalServer::command(const std::string& line) {
  // Counted before the write, since a quick answer would otherwise be counted as old and the wait
  // would time out. With 2 done events so far, it waits for the third. Send commands one at a
  // time, because any further done event ends the wait.
  const std::size_t done_before = events("done").size();
  child_->write_line(line);
  if (!wait_for_count("done", done_before + 1)) throw std::runtime_error("the server did not take: " + line);
}

void SignalServer::read_events() {
  while (true) {
    const std::string line = child_->read_line();
    if (line.empty()) break;
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded()) continue;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
}

std::vector<nlohmann::json> SignalServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> SignalServer::events(const std::string& name) const {
  std::vector<nlohmann::json> named;
  // Iterates over a copy taken under the lock, so moving elements out leaves the stored events
  // intact.
  for (auto& event : events()) {
    if (event.value("event", "") == name) named.push_back(std::move(event));
  }
  return named;
}

bool SignalServer::wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so events that came earlier count. It runs with
  // the mutex held and must not call events or the wait methods, which would lock it again.
  return changed_.wait_for(lock, timeout, [&] { return condition(events_); });
}

bool SignalServer::wait_for_count(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const std::vector<nlohmann::json>& all) {
        std::size_t found = 0;
        for (const auto& event : all) found += event.value("event", "") == name ? 1 : 0;
        return found >= count;
      },
      timeout);
}

}  // namespace vortan::testing
