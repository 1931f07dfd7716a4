// Beast and Asio's networking stay in this file: the rest of the chain client sees only RpcClient.
#include "shared/integrations/chain/rpc.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "shared/error.hpp"

namespace vortan::integrations::chain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using runtime::Task;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// A body above 64 MiB (67,108,864 bytes) ends the read with Beast's body_limit error, which
// exchange reports as a failed request.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// Counted per client, not per process; a connection returned beyond this number is closed instead
// of kept.
constexpr std::size_t kMaxIdleConnections = 8;

// The one thread on which every chain connection of the process lives, whichever executor its
// caller runs on: a connection kept alive must not belong to a caller's short-lived io_context.
class IoThread {
 public:
  // The members are initialised in the order of their declaration, so the context and its work
  // guard exist before the thread starts. Without the guard, run() would return at once for lack
  // of work and later posts would never be executed.
  IoThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  // stop() makes run() return even with operations still pending, and the join must come before
  // the members are destroyed: the thread uses context_, and destroying a joinable std::thread
  // terminates the process.
  ~IoThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The thread starts at the first call and is shared from then on; the language makes the
// initialisation of a local static happen once even when several threads arrive together.
asio::io_context& chain_io() {
  static IoThread thread;
  return thread.context();
}

// Whole seconds are shown as seconds: 30000 ms gives "30 s", while 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to the endpoint, plain or TLS, with its read buffer. The buffer belongs with the
// stream because a read may take in bytes beyond the reply it was for, and the next read on that
// connection has to begin with them.
struct Connection {
  // The tag picks the variant's alternative, and the stream is built in place from the remaining
  // arguments: an executor, plus the TLS context for a TlsStream.
  template <class Stream, class... Args>
  explicit Connection(std::in_place_type_t<Stream> type, Args&&... args) : stream(type, std::forward<Args>(args)...) {}

  std::variant<PlainStream, TlsStream> stream;
  beast::flat_buffer buffer;

  // The TCP layer under either kind of stream. Deadlines are set here, and they also bound the TLS
  // operations, which do their reads and writes through this layer.
  beast::tcp_stream& lowest() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  }
};

}  // namespace

// The state behind a client, held by shared_ptr so that an exchange on the chain thread keeps it
// alive on its own. The constructor fills in the endpoint's fields and they are only read
// afterwards; next_id and `idle` are what changes from request to request. request() runs on the
// caller's executor, while exchange, connect and round_trip run on the chain thread.
struct RpcClient::Impl {
  std::string scheme;
  std::string host;  // as written in the Host header
  std::string connect_host;  // without IPv6 brackets
  std::uint16_t port = 0;
  std::string target;  // path and query
  // Scheme, host and port, for error texts; path and query are left out.
  std::string origin;
  RpcOptions options;
  // Has a value only for an https endpoint, so testing it also tells which kind of stream and
  // which default port apply.
  std::optional<asio::ssl::context> tls;
  // Atomic because requests may be numbered from several callers' threads at once.
  std::atomic<std::uint64_t> next_id{1};

  std::mutex idle_mutex;  // guards `idle`
  std::vector<std::unique_ptr<Connection>> idle;

  // Takes the connection returned last, the one likeliest to be still open at the server; null
  // when there is none.
  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(idle_mutex);
    if (idle.empty()) return nullptr;
    auto connection = std::move(idle.back());
    idle.pop_back();
    return connection;
  }

  // Expects a connection whose reply has been read to its end and allowed keep-alive. When the
  // pool is full, the connection is destroyed with the parameter, which closes it.
  void put_idle(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(idle_mutex);
    if (idle.size() < kMaxIdleConnections) idle.push_back(std::move(connection));
  }

  NodeError timed_out() const {
    return NodeError::chain("The chain endpoint " + origin + " did not answer within " +
                            duration_text(options.request_timeout) + ".");
  }

  // Beast reports an expired deadline as an error code like any other; it is singled out so that
  // the text names the time limit.
  NodeError failed(const boost::system::error_code& code) const {
    if (code == beast::error::timeout) return timed_out();
    return NodeError::chain("The request to the chain endpoint " + origin + " failed: " + code.message() + ".");
  }

  // Each step takes the same absolute deadline, so resolving, connecting, the handshake and the
  // round trip share one time limit instead of getting one each.
  Task<std::unique_ptr<Connection>> connect(std::chrono::steady_clock::time_point deadline);
  Task<std::string> round_trip(Connection& connection, const std::string& body,
                               std::chrono::steady_clock::time_point deadline, bool& keep_alive);
  Task<std::string> exchange(std::string body);
};

namespace {

// A template because the two alternatives of the variant are unrelated types. A transport failure
// leaves it as boost::system::system_error, which exchange catches.
template <class Stream>
Task<void> write_and_read(Stream& stream, beast::flat_buffer& buffer, http::request<http::string_body>& request,
                          http::response_parser<http::string_body>& parser) {
  co_await http::async_write(stream, request, asio::use_awaitable);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
}

// The errors that a connection gives when the server has closed it while it lay idle. A timeout is
// not among them, so a slow endpoint is not asked twice.
bool stale_connection(const boost::system::error_code& code) {
  return code == http::error::end_of_stream || code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::broken_pipe || code == asio::ssl::error::stream_truncated;
}

// Printable ASCII only and short, for an error text that quotes what the endpoint said.
std::string excerpt(const std::string& body) {
  std::string out;
  for (const char c : body) {
    // At most 200 characters and the three dots, so 203 in all.
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    // Replaced byte by byte: a line break becomes one space, and a letter of two UTF-8 bytes
    // becomes two.
    out.push_back(c >= 0x20 && c < 0x7f ? c : ' ');
  }
  return out;
}

}  // namespace

// Resolves the name, opens the TCP connection and, for https, does the TLS handshake, each with
// its own error text. On a failure the half-built connection is destroyed as the exception leaves.
Task<std::unique_ptr<Connection>> RpcClient::Impl::connect(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // The resolver has no time limit of its own: a timer cancels it.
  asio::steady_timer timer(executor, deadline);
  // A cancelled resolve ends with a plain "operation aborted" error; this flag tells that it was
  // the deadline.
  bool resolve_timed_out = false;
  timer.async_wait([&resolver, &resolve_timed_out](const boost::system::error_code& code) {
    if (!code) {
      resolve_timed_out = true;
      resolver.cancel();
    }
  });
  tcp::resolver::results_type endpoints;
  boost::system::error_code resolve_error;
  const auto service = std::to_string(port);
  endpoints = co_await resolver.async_resolve(connect_host, service,
                                              asio::redirect_error(asio::use_awaitable, resolve_error));
  timer.cancel();
  // Tested before resolve_error, which is set as well when the timer cancelled the resolve.
  if (resolve_timed_out) throw timed_out();
  if (resolve_error) {
    throw NodeError::chain("Cannot find the chain endpoint " + origin + ": " + resolve_error.message() + ".");
  }

  auto connection = tls ? std::make_unique<Connection>(std::in_place_type<TlsStream>, executor, *tls)
                        : std::make_unique<Connection>(std::in_place_type<PlainStream>, executor);
  auto& lowest = connection->lowest();
  // Stays in force for the TLS handshake below too, until round_trip sets the deadline again.
  lowest.expires_at(deadline);
  boost::system::error_code connect_error;
  co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, connect_error));
  if (connect_error == beast::error::timeout) throw timed_out();
  if (connect_error) {
    throw NodeError::chain("Cannot reach the chain endpoint " + origin + ": " + connect_error.message() + ".");
  }
  if (auto* secure = std::get_if<TlsStream>(&connection->stream)) {
    // The server name goes out in the first handshake message, so it has to be set before
    // async_handshake; a server with several certificates picks one by it.
    if (!SSL_set_tlsext_host_name(secure->native_handle(), connect_host.c_str())) {
      throw NodeError::chain("Cannot set up TLS for the chain endpoint " + origin + ".");
    }
    secure->set_verify_mode(asio::ssl::verify_peer);
    // Checks that the certificate was issued for this host. A valid chain alone would let the
    // certificate of any other host pass.
    secure->set_verify_callback(asio::ssl::host_name_verification(connect_host));
    boost::system::error_code handshake_error;
    co_await secure->async_handshake(asio::ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, handshake_error));
    if (handshake_error == beast::error::timeout) throw timed_out();
    if (handshake_error) {
      throw NodeError::chain("The TLS handshake with the chain endpoint " + origin +
                             " failed: " + handshake_error.message() + ".");
    }
  }
  co_return connection;
}

// Sends one POST and returns the body of a 2xx reply. `keep_alive` tells the caller whether the
// connection can serve another request. A transport failure leaves as system_error, which may be
// retried; a bad HTTP status leaves as NodeError, which is not.
Task<std::string> RpcClient::Impl::round_trip(Connection& connection, const std::string& body,
                                              std::chrono::steady_clock::time_point deadline, bool& keep_alive) {
  http::request<http::string_body> request(http::verb::post, target, 11);
  // The port is named only when it is not the scheme's default: an https endpoint on 443 sends the
  // bare host, one on 8443 sends the host followed by ":8443".
  request.set(http::field::host, port == (tls ? 443 : 80) ? host : host + ":" + std::to_string(port));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  request.set(http::field::user_agent, "vortan-node");
  request.keep_alive(true);
  request.body() = body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  request.prepare_payload();

  // A parser instead of a plain response, because the body limit can only be set on a parser.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  // A reused connection still carries the deadline of its last exchange, which may have passed;
  // without a new one the write could time out at once.
  connection.lowest().expires_at(deadline);
  if (auto* plain = std::get_if<PlainStream>(&connection.stream)) {
    co_await write_and_read(*plain, connection.buffer, request, parser);
  } else {
    co_await write_and_read(std::get<TlsStream>(connection.stream), connection.buffer, request, parser);
  }
  auto& response = parser.get();
  keep_alive = response.keep_alive();
  const auto status = response.result_int();
  // Redirects are not followed: a 301 ends here as an error like a 404 or a 500. The exception
  // passes exchange's put_idle, so the connection is closed.
  if (status < 200 || status >= 300) {
    keep_alive = false;
    std::string text = "The chain endpoint " + origin + " answered HTTP " + std::to_string(status);
    const auto reason = std::string(response.reason());
    if (!reason.empty()) text += " " + reason;
    if (!response.body().empty()) text += ": " + excerpt(response.body());
    throw NodeError::chain(text + ".");
  }
  co_return std::move(response.body());
}

// Runs one request on a pooled or new connection, at most twice, within a deadline fixed before
// the first attempt. The connection is owned by the loop's body, so it is closed on every way out
// except through put_idle.
Task<std::string> RpcClient::Impl::exchange(std::string body) {
  const auto deadline = std::chrono::steady_clock::now() + options.request_timeout;
  for (int attempt = 0;; ++attempt) {
    auto connection = take_idle();
    const bool reused = connection != nullptr;
    if (!connection) connection = co_await connect(deadline);
    boost::system::error_code failure;
    std::string reply;
    bool keep_alive = false;
    try {
      reply = co_await round_trip(*connection, body, deadline, keep_alive);
    } catch (const boost::system::system_error& error) {
      // Only the code is kept here; the decision follows outside the handler, because co_await is
      // not allowed inside a catch block.
      failure = error.code();
    }
    if (!failure) {
      if (keep_alive) put_idle(std::move(connection));
      co_return reply;
    }
    // A kept-alive connection the server has closed since is tried once more on a fresh one.
    if (!(reused && attempt == 0 && stale_connection(failure))) throw failed(failure);
  }
}

namespace {

// Hands a request to the chain thread and completes on the caller's executor. Cancelling the
// caller's wait cancels the exchange where it waits on the chain thread.
struct ExchangeOp {
  runtime::detail::Completion<std::exception_ptr, std::string> handler;
  // Counts as outstanding work on the caller's executor. The real work goes on in another thread,
  // so a caller's io_context with nothing else to do would otherwise return from run() before the
  // reply arrives.
  asio::any_io_executor work;
  asio::cancellation_slot caller_slot;
  asio::cancellation_signal signal;  // touched only on the chain thread
};

// Starts the operation on the caller's side. The state sits in a shared ExchangeOp because the
// cancellation handler, the posted start and the completion each need it and may outlive one
// another.
struct ExchangeInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<RpcClient::Impl> impl, std::string body) const {
    auto op = std::make_shared<ExchangeOp>();
    // Executor and cancellation slot are read from the handler before it is moved into `op` below.
    op->work = asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                            asio::execution::outstanding_work.tracked);
    op->caller_slot = asio::get_associated_cancellation_slot(handler);
    if (op->caller_slot.is_connected()) {
      op->caller_slot.assign([op](asio::cancellation_type type) {
        // Posted instead of emitted directly: the caller may cancel from its own thread, and the
        // signal must not be used from two threads at once.
        asio::post(chain_io(), [op, type] { op->signal.emit(type); });
      });
    }
    op->handler = runtime::detail::erase_handler<std::exception_ptr, std::string>(std::move(handler));
    // Spawned from the chain thread, so that binding the signal's slot happens on the thread that
    // emits it.
    asio::post(chain_io(), [op, impl = std::move(impl), body = std::move(body)]() mutable {
      asio::co_spawn(chain_io(), impl->exchange(std::move(body)),
                     asio::bind_cancellation_slot(op->signal.slot(), [op](std::exception_ptr error, std::string reply) {
                       auto executor = std::move(op->work);
                       // Back to the caller's executor before its handler runs; resuming it here
                       // would run the caller's code on the chain thread.
                       asio::post(executor, [op, error, reply = std::move(reply)]() mutable {
                         // Cleared before the handler runs, because the resumed caller may use the
                         // slot for its next operation or destroy it.
                         if (op->caller_slot.is_connected()) op->caller_slot.clear();
                         op->handler(error, std::move(reply));
                       });
                     }));
    });
  }
};

// Makes the initiation awaitable. With an exception_ptr as first completion argument,
// use_awaitable rethrows the exchange's exception in the awaiting coroutine.
Task<std::string> exchange_on_chain_thread(std::shared_ptr<RpcClient::Impl> impl, std::string body) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::string)>(
      ExchangeInitiation{}, asio::use_awaitable, std::move(impl), std::move(body));
}

// Message "execution reverted" with data "0x08" gives "execution reverted (data 0x08)". Data that
// is not a string is left out, and an error with neither text is shown whole, as in error
// {"code":-32000}.
std::string error_text(const json& error) {
  std::string text;
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string()) text = message->get<std::string>();
    const auto data = error.find("data");
    if (data != error.end() && data->is_string() && !data->get_ref<const std::string&>().empty()) {
      text += (text.empty() ? "" : " ") + std::string("(data ") + data->get<std::string>() + ")";
    }
  }
  if (text.empty()) text = "error " + error.dump();
  return text;
}

}  // namespace

RpcClient::RpcClient(const url::Url& endpoint, RpcOptions options) : impl_(std::make_shared<Impl>()) {
  auto& impl = *impl_;
  impl.scheme = endpoint.scheme;
  impl.host = endpoint.host;
  impl.connect_host = endpoint.host;
  // The brackets of an IPv6 host belong in the URL and the Host header, but the resolver and the
  // certificate check take the bare address: "[::1]" becomes "::1".
  if (impl.connect_host.size() >= 2 && impl.connect_host.front() == '[') {
    impl.connect_host = impl.connect_host.substr(1, impl.connect_host.size() - 2);
  }
  const bool secure = endpoint.scheme == "https";
  impl.port = endpoint.port.value_or(secure ? 443 : 80);
  // A request line needs a path, so an empty one becomes "/"; path "/v1" with query "k=1" gives
  // "/v1?k=1".
  impl.target = endpoint.path.empty() ? "/" : endpoint.path;
  if (endpoint.query) impl.target += "?" + *endpoint.query;
  impl.origin = endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(impl.port);
  impl.options = options;
  if (secure) {
    impl.tls.emplace(asio::ssl::context::tls_client);
    // Loads the system's default certificate authorities; with peer verification on and none
    // loaded, every handshake would fail.
    impl.tls->set_default_verify_paths();
    impl.tls->set_verify_mode(asio::ssl::verify_peer);
  }
}

// Checks the URL and reports a bad one as a configuration error. Nothing is connected yet: the
// first request does that.
RpcClient RpcClient::open(std::string_view rpc_url, RpcOptions options) {
  url::Url endpoint;
  try {
    endpoint = url::parse(rpc_url);
  } catch (const url::Error& error) {
    throw NodeError::config("Invalid RPC URL: " + std::string(error.what()) + ".");
  }
  // A text like "localhost:8545" parses as a URL of the scheme "localhost".
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    throw NodeError::config("Invalid RPC URL: the scheme must be http or https.");
  }
  if (endpoint.host.empty()) throw NodeError::config("Invalid RPC URL: empty host.");
  return RpcClient(endpoint, options);
}

const std::string& RpcClient::origin() const { return impl_->origin; }

// Wraps the call in a JSON-RPC envelope, has it exchanged on the chain thread and unpacks the
// reply on the caller's executor. An error member, an unreadable reply and a missing result each
// end as a chain error.
Task<json> RpcClient::request(std::string_view method_name, json params) const {
  const std::string method(method_name);
  const auto id = impl_->next_id.fetch_add(1);
  const json envelope = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto body = envelope.dump();
  // A copy of the pointer, so that the exchange owns a share of the state while it runs on the
  // other thread.
  auto impl = impl_;
  const auto reply_text = co_await exchange_on_chain_thread(std::move(impl), std::move(body));
  // With the last argument false, a malformed text gives a discarded value instead of an
  // exception, so it shares the error below with replies that are not objects.
  const auto reply = json::parse(reply_text, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    throw NodeError::chain("The chain endpoint " + impl_->origin + " answered " + method +
                           " with something that is not a JSON-RPC reply: " + excerpt(reply_text) + ".");
  }
  const auto error = reply.find("error");
  // An "error" of null counts as no error, since some servers send both members.
  if (error != reply.end() && !error->is_null()) throw NodeError::chain(error_text(*error));
  const auto result = reply.find("result");
  // Only a missing "result" is an error; a result of null is an answer and is returned as it is.
  if (result == reply.end()) {
    throw NodeError::chain("The chain endpoint " + impl_->origin + " answered " + method + " without a result.");
  }
  co_return *result;
}

}  // namespace vortan::integrations::chain
