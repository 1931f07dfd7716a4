/*
 * Serves JSON-RPC over plain HTTP on a loopback socket, with replies from a test's script. One
 * thread accepts connections and gives each a thread of its own, which reads a request, records
 * it, applies the fault chosen for it, and then asks the script under the limits. The script,
 * limits and faults are set before the first thread starts and are read without the lock, so the
 * two callbacks may run on several connection threads at once. The destructor wakes all threads,
 * joins them and only then closes the sockets.
 */
#include "support/scripted_rpc.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vortan::test_support {

using nlohmann::json;

namespace {

// A block number of a log filter ("0x" hex), if it has one.
std::optional<std::uint64_t> filter_block(const json& filter, const char* key) {
  const auto found = filter.find(key);
  if (found == filter.end() || !found->is_string()) return std::nullopt;
  const auto text = found->get<std::string>();
  // Tags such as "latest" and a bare "0x" give nothing; "0x1f" gives 31.
  if (!text.starts_with("0x") || text.size() < 3) return std::nullopt;
  return std::stoull(text.substr(2), nullptr, 16);
}

}  // namespace

struct ScriptedRpcServer::State {
  Script script;
  Limits limits;
  FaultScript faults;
  int listener = -1;
  std::uint16_t port = 0;

  std::mutex mutex;  // guards the members below
  std::condition_variable stopped_signal;
  bool stopped = false;
  std::vector<int> sockets;
  std::vector<std::thread> threads;
  std::vector<std::string> methods;
  std::vector<std::size_t> batches;
  std::vector<std::string> authorizations;
  std::size_t connections = 0;

  void accept_loop() {
    for (;;) {
      const int socket = ::accept(listener, nullptr, nullptr);
      if (socket < 0) return;  // the listener was shut down
      std::lock_guard lock(mutex);
      // Checked under the lock that the destructor takes to set it: a socket accepted after that
      // would miss its shutdown, so it is closed here and gets no thread.
      if (stopped) {
        ::close(socket);
        return;
      }
      ++connections;
      sockets.push_back(socket);
      // The socket and its thread are added under one lock, so the destructor never sees a thread
      // whose socket it cannot shut down.
      threads.emplace_back([this, socket] { serve(socket); });
    }
  }

  // Reads one request; false when the peer closed the connection.
  static bool read_request(int socket, std::string& buffer, std::string& body, std::string& authorization) {
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(socket, buffer)) return false;
    }
    std::size_t length = 0;
    const auto headers = buffer.substr(0, header_end);
    for (std::size_t at = 0; at < headers.size();) {
      auto end = headers.find("\r\n", at);
      if (end == std::string::npos) end = headers.size();
      auto line = headers.substr(at, end - at);
      // Header names may come in any case, so a lowered copy is used for matching. The
      // authorization value is cut from the original text, because its case matters.
      for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // 15 is the length of "content-length:", and stoul skips the space after it. Without this
      // header the body counts as empty.
      if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (line.rfind("authorization:", 0) == 0) {
        authorization = headers.substr(at + 14, end - at - 14);
        authorization.erase(0, authorization.find_first_not_of(' '));
      }
      at = end + 2;
    }
    while (buffer.size() < header_end + 4 + length) {
      if (!read_more(socket, buffer)) return false;
    }
    body = buffer.substr(header_end + 4, length);
    // Bytes beyond this request stay in the buffer, as they begin the next one on the same
    // connection.
    buffer.erase(0, header_end + 4 + length);
    return true;
  }

  static bool read_more(int socket, std::string& buffer) {
    char chunk[4096];
    const auto got = ::recv(socket, chunk, sizeof chunk, 0);
    // Zero means that the peer closed or that the destructor shut the socket down; a negative
    // value is an error. Either way serve() ends.
    if (got <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Checks the whole shape, so that answer() can take params[0] as an object without further
  // tests.
  static bool is_get_logs(const json& request) {
    return request.is_object() && request.value("method", "") == "eth_getLogs" && request.contains("params") &&
           request.at("params").is_array() && !request.at("params").empty() && request.at("params")[0].is_object();
  }

  // One request's reply under the log limits; none to leave it unanswered.
  std::optional<std::string> answer(const json& request) {
    if (limits.max_log_blocks && is_get_logs(request)) {
      const auto& filter = request.at("params")[0];
      const auto from = filter_block(filter, "fromBlock");
      const auto to = filter_block(filter, "toBlock");
      // Both ends count: under a limit of 5000, blocks 1 to 5000 pass and 1 to 5001 are refused.
      // The order test comes first, since the unsigned subtraction would wrap around for a
      // reversed range. A filter without two hex bounds is not limited.
      if (from && to && *to >= *from && *to - *from + 1 > *limits.max_log_blocks) {
        return error(request, -32600,
                     "eth_getLogs is limited to a " + std::to_string(*limits.max_log_blocks) + " block range");
      }
    }
    auto reply = script(request);
    if (reply && limits.max_log_results && is_get_logs(request)) {
      // Parsed without exceptions: a reply that is not JSON fails the object test and goes out
      // unchanged, so a script can send broken text.
      const auto parsed = json::parse(*reply, nullptr, false);
      if (parsed.is_object() && parsed.contains("result") && parsed.at("result").is_array() &&
          parsed.at("result").size() > *limits.max_log_results) {
        return error(request, -32005,
                     "query returned more than " + std::to_string(*limits.max_log_results) + " results");
      }
    }
    return reply;
  }

  std::optional<std::string> answer_batch(const json& batch) {
    if (limits.max_batch && batch.size() > *limits.max_batch) {
      // A batch that is too large gets one error object with a null id, not an array of answers,
      // and the script is not asked.
      return json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32600}, {"message", "batch too large"}}}}
          .dump();
    }
    json answers = json::array();
    for (const auto& request : batch) {
      const auto reply = answer(request);
      // One request left unanswered silences the whole batch, because serve() then stalls.
      if (!reply) return std::nullopt;
      // In a batch the script's replies must be valid JSON, unlike a single reply, which is sent
      // as it stands.
      answers.push_back(json::parse(*reply));
    }
    if (limits.reversed_batches) std::reverse(answers.begin(), answers.end());
    // The index counts in the order of sending, after any reversal: with answers 1, 2, 3 reversed,
    // dropping index 0 removes answer 3.
    if (limits.dropped_answer && answers.size() > *limits.dropped_answer) {
      answers.erase(answers.begin() + static_cast<std::ptrdiff_t>(*limits.dropped_answer));
    }
    return answers.dump();
  }

  void stall() {
    std::unique_lock lock(mutex);
    // Waiting releases the lock, so the other connections go on. The client sees an open
    // connection without a reply until the server is destroyed.
    stopped_signal.wait(lock, [this] { return stopped; });
  }

  static void send_all(int socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error return; the default signal would end the test process.
      const auto wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }

  void serve(int socket) {
    std::string buffer;
    std::string body;
    std::string authorization;
    while (read_request(socket, buffer, body, authorization)) {
      const auto request = json::parse(body);
      {
        // Recorded before any fault applies, so requests that get no proper reply are counted as
        // well.
        std::lock_guard lock(mutex);
        authorizations.push_back(authorization);
        if (request.is_array()) {
          // Methods are listed flat while `batches` gets one entry per HTTP request: a batch of
          // three and then a single request give four methods and the sizes 3 and 0.
          for (const auto& each : request) methods.push_back(each.is_object() ? each.value("method", "") : "");
          batches.push_back(request.size());
        } else {
          methods.push_back(request.value("method", ""));
          batches.push_back(0);
        }
      }
      // read_request() sets this only when the header is present, so without clearing it the next
      // request would seem to carry the old value.
      authorization.clear();
      const HttpFault fault = faults ? faults(request) : HttpFault{};
      // The delay applies to every kind of fault, and also to a normal reply.
      if (fault.delay.count() > 0) std::this_thread::sleep_for(fault.delay);
      if (fault.kind == HttpFault::Kind::Stall) return stall();
      // Shut down but not closed: the descriptor is still in `sockets`. If it were closed here,
      // its number could be reused and the destructor would then close a stranger's descriptor.
      if (fault.kind == HttpFault::Kind::Drop) {
        ::shutdown(socket, SHUT_RDWR);
        return;
      }
      if (fault.kind == HttpFault::Kind::Status) {
        const std::string text = "refused";
        send_all(socket, "HTTP/1.1 " + std::to_string(fault.status) + " Refused\r\nContent-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
                             text);
        // The connection stays open, so the client can retry on it. The script is not asked for
        // this request.
        continue;
      }
      const auto reply = request.is_array() ? answer_batch(request) : answer(request);
      if (!reply) return stall();
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply->size()) + "\r\nConnection: keep-alive\r\n\r\n";
      if (fault.kind == HttpFault::Kind::Truncate) {
        // The header still announces the full length: of a 100-byte reply 50 bytes go out before
        // the connection ends, so the client can tell that the body is cut short.
        send_all(socket, head + reply->substr(0, reply->size() / 2));
        ::shutdown(socket, SHUT_RDWR);
        return;
      }
      send_all(socket, head + *reply);
    }
  }
};

ScriptedRpcServer::ScriptedRpcServer(Script script, Limits limits, FaultScript faults)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->limits = limits;
  state_->faults = std::move(faults);
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname() below then writes the real port into
  // `address`.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("the scripted RPC server cannot listen on 127.0.0.1");
  }
  state_->port = ntohs(address.sin_port);
  // The accept thread can add to `threads` as soon as it runs, so the list is already locked here.
  std::lock_guard lock(state_->mutex);
  // The threads use a plain pointer to the state, which holds because the destructor joins them
  // all before releasing it.
  state_->threads.emplace_back([state = state_.get()] { state->accept_loop(); });
}

ScriptedRpcServer::~ScriptedRpcServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    // The flag and the shutdowns share one lock, so a connection is either listed by now and shut
    // down here, or accept_loop() sees the flag and closes it.
    state_->stopped = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    for (const int socket : state_->sockets) ::shutdown(socket, SHUT_RDWR);
  }
  state_->stopped_signal.notify_all();
  // The accept thread may still add a connection thread until it sees the listener shut down.
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->threads.empty()) break;
      threads.push_back(std::move(state_->threads.back()));
      state_->threads.pop_back();
    }
    // Joined without the lock, because the thread may itself need the mutex to finish, as in
    // stall() or accept_loop().
    threads.back().join();
  }
  // Closed only after every thread has ended, so none can still read from a descriptor whose
  // number has been given out again.
  for (const int socket : state_->sockets) ::close(socket);
  ::close(state_->listener);
}

std::string ScriptedRpcServer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port) + "/rpc"; }

std::size_t ScriptedRpcServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::vector<std::string> ScriptedRpcServer::methods() const {
  std::lock_guard lock(state_->mutex);
  return state_->methods;
}

std::vector<std::size_t> ScriptedRpcServer::batches() const {
  std::lock_guard lock(state_->mutex);
  return state_->batches;
}

std::vector<std::string> ScriptedRpcServer::authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}

std::string ScriptedRpcServer::result(const json& request, const json& value) {
  // The request's own id is sent back so that the client can match the reply, even in a reversed
  // batch. A request without an id makes at() throw.
  return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", value}}.dump();
}

std::string ScriptedRpcServer::error(const json& request, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

}  // namespace vortan::test_support
