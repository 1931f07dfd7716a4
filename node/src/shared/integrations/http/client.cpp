// Beast and Asio's networking stay in this file: the rest of the node sees only `http::get`.
#include "shared/integrations/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/url.hpp"

namespace vortan::integrations::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using runtime::Task;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Where one request of the fetch goes.
struct Location {
  url::Url url;
  bool tls = false;
  std::string connect_host;  // without the brackets of an IPv6 host
  std::string port;
  std::string host_header;
  std::string target;
};

Location locate(const std::string& text) {
  Location where;
  try {
    where.url = url::parse(text);
  } catch (const url::Error& error) {
    throw GetError(GetError::Kind::Failed, std::string("invalid URL: ") + error.what());
  }
  const auto& u = where.url;
  // This must precede the port lookup below: value_or evaluates its argument even when the URL
  // names a port, so the scheme's default port is dereferenced every time.
  if (u.scheme != "http" && u.scheme != "https") {
    throw GetError(GetError::Kind::Failed, "unsupported URL scheme " + u.scheme);
  }
  // The bracket test below calls front(), which needs a non-empty host.
  if (u.host.empty()) throw GetError(GetError::Kind::Failed, "the URL has no host");
  where.tls = u.scheme == "https";
  where.connect_host = u.host;
  if (where.connect_host.front() == '[') where.connect_host = where.connect_host.substr(1, where.connect_host.size() - 2);
  where.port = std::to_string(u.port.value_or(*u.default_port()));
  where.host_header = u.port ? u.host + ":" + where.port : u.host;
  where.target = u.path + (u.query ? "?" + *u.query : "");
  return where;
}

// A redirect's Location: an absolute URL, or a reference relative to the URL that answered.
std::string resolve_reference(const url::Url& base, const std::string& reference) {
  try {
    return url::parse(reference).href();
  } catch (const url::Error&) {
  }
  // Tested before the single slash, or "//other/p" would become a path on the old host.
  if (reference.starts_with("//")) return base.scheme + ":" + reference;
  const std::string origin = base.scheme + "://" + base.host + (base.port ? ":" + std::to_string(*base.port) : "");
  if (reference.starts_with("/")) return origin + reference;
  if (reference.starts_with("?")) return origin + base.path + reference;
  return origin + base.path.substr(0, base.path.rfind('/') + 1) + reference;
}

// Other 3xx statuses, such as 304, are handed to the caller as final replies.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The outcome of one request: a redirect to follow or the final reply.
struct Hop {
  // When this is set, the reply is left empty.
  std::optional<std::string> redirect;
  GetReply reply;
};

// One fetch with all its redirects. The deadline is fixed at construction, so the time limit
// covers the whole chain of requests and does not start again at each hop.
class Fetch {
 public:
  explicit Fetch(GetLimits limits) : limits_(limits), deadline_(SteadyClock::now() + limits.timeout) {}

  Task<GetReply> run(std::string url) {
    for (unsigned redirects = 0;; ++redirects) {
      const Location where = locate(url);
      Hop hop = co_await guarded(where);
      if (!hop.redirect) co_return std::move(hop.reply);
      // The count is compared after the request, so a limit of 2 allows three requests and fails
      // on the third redirect; a limit of 0 fails on the first.
      if (redirects == limits_.max_redirects) throw GetError(GetError::Kind::Failed, "too many redirects");
      url = resolve_reference(where.url, *hop.redirect);
    }
  }

 private:
  // Turns the networking's failures into the fetch's; a cancellation of the caller passes unchanged.
  Task<Hop> guarded(const Location& where) {
    std::optional<GetError> failure;
    try {
      co_return co_await request(where);
    } catch (const boost::system::system_error& error) {
      const auto code = error.code();
      // Must come before the test for operation_aborted: a name resolution stopped by the deadline
      // ends with that same code, and only the flag tells it from a cancellation by the caller.
      if (code == beast::error::timeout || timed_out_->load()) {
        failure.emplace(GetError::Kind::Failed, "no complete answer within " + timeout_text());
      } else if (code == bhttp::error::body_limit) {
        failure.emplace(too_large());
      } else if (code == asio::error::operation_aborted) {
        throw;
      } else {
        failure.emplace(GetError::Kind::Failed, code.message());
      }
    }
    throw *failure;
  }

  GetError too_large() const {
    return GetError(GetError::Kind::TooLarge,
                    "the body is larger than " + std::to_string(limits_.max_body_bytes) + " bytes");
  }

  // Whole seconds are shown as such: 30000 gives "30 s", while 1500 gives "1500 ms".
  std::string timeout_text() const {
    const auto ms = limits_.timeout.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

  // Name resolution has no time limit of its own: a timer cancels it at the deadline.
  Task<tcp::resolver::results_type> resolve(const Location& where) {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline_);
    // The handler can run after this coroutine has ended, even when the timer was cancelled, so it
    // shares ownership of the resolver and the flag instead of referring to this object.
    auto expired = [resolver, flag = timed_out_](const boost::system::error_code& code) {
      // An error code here means the timer was cancelled because resolution finished first.
      if (code) return;
      // Raised before the cancel, so that guarded() finds it set when the aborted resolution
      // throws.
      flag->store(true);
      resolver->cancel();
    };
    timer.async_wait(std::move(expired));
    auto results = co_await resolver->async_resolve(where.connect_host, where.port, asio::use_awaitable);
    timer.cancel();
    co_return results;
  }

  Task<Hop> request(const Location& where) {
    auto executor = co_await asio::this_coro::executor;
    const auto endpoints = co_await resolve(where);
    if (!where.tls) {
      beast::tcp_stream stream(executor);
      // An absolute time on the stream, which then bounds the connect, the write and the reads
      // together.
      stream.expires_at(deadline_);
      co_await stream.async_connect(endpoints, asio::use_awaitable);
      co_return co_await exchange(stream, where);
    }
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_default_verify_paths();
    // Together with the verify callback below, this makes the handshake fail unless the
    // certificate chains to a trusted root and names the host. Both must be set before the
    // handshake.
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    // Parsing serves only as a test: an error means that the host is a name and not an IP address.
    boost::system::error_code not_an_address;
    asio::ip::make_address(where.connect_host, not_an_address);
    // Server name indication carries host names only, never addresses.
    if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), where.connect_host.c_str())) {
      throw GetError(GetError::Kind::Failed, "cannot set the TLS server name");
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(where.connect_host));
    // The timeout belongs to the TCP layer under the TLS stream, so it has to be set there; it
    // covers the handshake too.
    beast::get_lowest_layer(stream).expires_at(deadline_);
    co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_return co_await exchange(stream, where);
  }

  // Sends the GET and reads the answer over an already connected stream, plain or TLS. It decides
  // in order: redirect, error status, size, body.
  template <class Stream>
  Task<Hop> exchange(Stream& stream, const Location& where) {
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, where.target, 11);
    request.set(bhttp::field::host, where.host_header);
    co_await bhttp::async_write(stream, request, asio::use_awaitable);

    // Shared by both reads: reading the header may already pull in the first bytes of the body,
    // which the second read takes from here.
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // The status decides before the size does, so the header is read without a body limit.
    parser.body_limit(boost::none);
    co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
    const auto& head = parser.get();
    const unsigned status = head.result_int();
    if (is_redirect(status)) {
      const auto location = head.find(bhttp::field::location);
      // A redirect status without a Location header falls through and is returned as the final
      // reply.
      if (location != head.end()) co_return Hop{.redirect = std::string(location->value()), .reply = {}};
    }
    // Thrown before the body is read, so an error page larger than the limit still reports its
    // status.
    if (status >= 400 && status <= 599) {
      throw GetError(GetError::Kind::Status, "HTTP status " + std::to_string(status) + " " + std::string(head.reason()));
    }
    // A declared length is checked here; a body without one is checked as it arrives.
    const auto declared = parser.content_length();
    if (declared && *declared > limits_.max_body_bytes) throw too_large();
    parser.body_limit(limits_.max_body_bytes);
    // An answer without a body, such as a 204, is already complete after its header.
    if (!parser.is_done()) co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    co_return Hop{.redirect = std::nullopt, .reply = GetReply{.status = status, .body = parser.release().body()}};
  }

  GetLimits limits_;
  SteadyClock::time_point deadline_;
  // Shared with the timer's handler in resolve(), which may outlive this object.
  std::shared_ptr<std::atomic<bool>> timed_out_ = std::make_shared<std::atomic<bool>>(false);
};

// Keeps the Fetch in this coroutine's frame, so it lives as long as run(), which uses its members
// across suspensions.
Task<GetReply> fetch(std::string url, GetLimits limits) {
  Fetch fetch(limits);
  co_return co_await fetch.run(std::move(url));
}

}  // namespace

// Runs the fetch as a separate coroutine and waits for it; a GetError thrown inside is rethrown
// here to the caller.
Task<GetReply> get(std::string url, GetLimits limits) {
  // On a strand of its own, so that the deadline's timer never runs beside the fetch.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, fetch(std::move(url), limits), asio::use_awaitable);
}

}  // namespace vortan::integrations::http
