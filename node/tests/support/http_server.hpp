// A small HTTP/1.1 server on 127.0.0.1 for tests of the node's HTTP client and its users. It answers
// each request with the reply its handler gives for the request's target, one connection at a time
// on a thread of its own, and closes the connection after the reply. The handler runs on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vortan::testing {

class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // the body in chunks of at most 4,096 bytes, without a length
    bool stall = false;    // no answer at all; the connection stays open until the server stops
    // The reply does not announce that the connection closes after it, as the last reply of a
    // server that drops idle kept-alive connections does not.
    bool close_unannounced = false;
    // Announces this length instead of the body's: a longer one is a body cut short.
    std::optional<std::size_t> content_length{};
  };
  using Handler = std::function<Reply(const std::string& target)>;
  // For servers that read the request's body too (a JSON-RPC endpoint, a proxy in front of one).
  using ExchangeHandler = std::function<Reply(const std::string& target, const std::string& body)>;

  static Reply body(std::string body);
  static Reply chunked(std::string body);
  static Reply status(int status, std::string reason, std::string body = {});
  static Reply redirect(int status, std::string location);
  static Reply stall();

  explicit HttpServer(Handler handler);
  explicit HttpServer(ExchangeHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{target}".
  std::string url(std::string_view target) const;
  // The targets of the requests received so far, in order.
  std::vector<std::string> targets() const;

  // A loopback port on which nothing listens, so that connecting is refused at once; the same port
  // for every call, held by this process until it ends.
  static std::uint16_t closed_port();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vortan::testing
