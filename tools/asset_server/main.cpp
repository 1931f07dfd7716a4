// A loopback HTTP server over the embedded asset table, for the interface's browser tests: each
// request goes through the same lookup, decompression, MIME type and policy as in the shell.
//
// Usage: vortan-asset-server [--port N]   (0, the default, picks a free port)
// Prints "listening on http://127.0.0.1:<port>/" once it accepts connections; runs until killed.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "app_context/app_context.hpp"
#include "app_context/embedded_assets.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace app = vortan::desktop::app_context;

namespace {

// The request target without its query and fragment.
std::string_view target_path(std::string_view target) {
  // A character that is absent gives npos, the largest value, so the minimum is the first mark
  // present. "/a.js?v=1#top" has them at 5 and 9 and yields "/a.js"; with neither, the whole
  // target stays.
  return target.substr(0, std::min(target.find('?'), target.find('#')));
}

// Builds the response to one request without touching the socket. The early returns also call
// prepare_payload, so that a client on a kept-alive connection knows where the empty body ends.
http::response<http::string_body> answer(const app::AppContext& context, const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::cache_control, "no-store");
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.prepare_payload();
    return response;
  }
  const auto served = app::serve_asset(context, target_path(request.target()));
  if (!served) {
    response.result(http::status::not_found);
    response.prepare_payload();
    return response;
  }
  response.result(http::status::ok);
  response.set(http::field::content_type, served->mime_type);
  if (served->content_security_policy) {
    response.set("Content-Security-Policy", *served->content_security_policy);
  }
  response.body() = request.method() == http::verb::head ? std::string() : served->body;
  response.prepare_payload();
  // HEAD must announce the length GET would send. This has to follow prepare_payload, which sets
  // the length from the empty body, that is to 0.
  if (request.method() == http::verb::head) response.content_length(served->body.size());
  return response;
}

// Runs on a thread of its own and owns the socket, so blocking reads hold up no other connection.
void serve_connection(const app::AppContext& context, tcp::socket socket) {
  beast::error_code error;
  // Outlives the single request, because a read may already take in bytes of the next one, which
  // must not be lost.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    // A client that closes between requests also ends up here, as end of stream.
    if (error) break;
    auto response = answer(context, request);
    http::write(socket, response, error);
    if (error || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, error);
}

// No arguments give 0. Otherwise the number must fill the whole text and fit 16 bits: "8080"
// passes, while "80x" stops early and "65536" is out of range, and both end in the usage error.
unsigned short parse_port(int argc, char** argv) {
  if (argc == 1) return 0;
  const std::string_view flag = argv[1];
  unsigned short port = 0;
  if (argc == 3 && flag == "--port") {
    const std::string_view text = argv[2];
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (failure == std::errc() && end == text.data() + text.size()) return port;
  }
  throw std::invalid_argument("usage: vortan-asset-server [--port N]");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto port = parse_port(argc, argv);
    const auto context = app::build_app_context(app::embedded_assets());
    asio::io_context io;
    // This constructor opens, binds and listens, so clients can already queue when the next line
    // is printed. With port 0 the system picks the port, hence the address is read back from the
    // acceptor.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // std::endl flushes, so a program reading this through a pipe sees the line at once.
    std::cout << "listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << "/" << std::endl;
    for (;;) {
      tcp::socket socket(io);
      acceptor.accept(socket);
      // std::thread copies its arguments, so the context is passed by reference wrapper and the
      // socket, which cannot be copied, is moved.
      std::thread(serve_connection, std::cref(context), std::move(socket)).detach();
    }
  } catch (const std::exception& failure) {
    std::cerr << "vortan-asset-server: " << failure.what() << "\n";
    return 1;
  }
}
