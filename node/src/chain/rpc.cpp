// The JSON-RPC framing and the chain's error texts; the connections and their reuse are the HTTP
// layer's.
#include "chain/rpc.hpp"

#include <atomic>
#include <optional>

#include "base/error.hpp"
#include "http/exchange.hpp"

namespace vortan::chain {

using runtime::Task;
using nlohmann::json;
using http::ExchangeError;

namespace {

constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// Printable ASCII only and short, for an error text that quotes what the endpoint said.
std::string excerpt(const std::string& body) {
  std::string out;
  for (const char c : body) {
    if (out.size() >= 200) {
      out += "...";
      break;
    }
    out.push_back(c >= 0x20 && c < 0x7f ? c : ' ');
  }
  return out;
}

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

struct RpcClient::Impl {
  explicit Impl(http::Origin where) : pool(std::move(where)) {}

  http::ConnectionPool pool;
  std::string target;  // path and query
  std::string origin;
  RpcOptions options;
  std::atomic<std::uint64_t> next_id{1};

  NodeError failed(const ExchangeError& error) const {
    if (error.kind() == ExchangeError::Kind::TimedOut) {
      return NodeError::chain("The chain endpoint " + origin + " did not answer within " +
                              http::duration_text(options.request_timeout) + ".");
    }
    const std::string detail = error.what();
    switch (error.stage()) {
      case ExchangeError::Stage::Resolve:
        return NodeError::chain("Cannot find the chain endpoint " + origin + ": " + detail + ".");
      case ExchangeError::Stage::Connect:
        return NodeError::chain("Cannot reach the chain endpoint " + origin + ": " + detail + ".");
      case ExchangeError::Stage::Handshake:
        return NodeError::chain("The TLS handshake with the chain endpoint " + origin + " failed: " + detail + ".");
      case ExchangeError::Stage::Transfer:
        break;
    }
    return NodeError::chain("The request to the chain endpoint " + origin + " failed: " + detail + ".");
  }

  Task<std::string> exchange(std::string body) const {
    http::Request request{
        .method = http::Method::Post,
        .target = target,
        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", "vortan-node"}},
        .body = std::move(body),
    };
    http::ExchangeLimits limits{.deadline = std::chrono::steady_clock::now() + options.request_timeout,
                                .max_body_bytes = kMaxReplyBytes,
                                .read_body = {}};
    std::optional<NodeError> failure;
    http::Reply reply;
    try {
      reply = co_await pool.exchange(std::move(request), std::move(limits));
    } catch (const ExchangeError& error) {
      failure.emplace(failed(error));
    }
    if (failure) throw *failure;
    const auto status = reply.head.status;
    if (status < 200 || status >= 300) {
      std::string text = "The chain endpoint " + origin + " answered HTTP " + std::to_string(status);
      if (!reply.head.reason.empty()) text += " " + reply.head.reason;
      if (!reply.body.empty()) text += ": " + excerpt(reply.body);
      throw NodeError::chain(text + ".");
    }
    co_return std::move(reply.body);
  }
};

RpcClient::RpcClient(const url::Url& endpoint, RpcOptions options)
    : impl_(std::make_shared<Impl>(http::Origin::of(endpoint))) {
  impl_->target = http::request_target(endpoint);
  impl_->origin = endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(impl_->pool.origin().port);
  impl_->options = options;
}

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

Task<json> RpcClient::request(std::string_view method_name, json params) const {
  const std::string method(method_name);
  const auto id = impl_->next_id.fetch_add(1);
  const json envelope = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto body = envelope.dump();
  auto impl = impl_;
  const auto reply_text = co_await impl->exchange(std::move(body));
  const auto reply = json::parse(reply_text, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    throw NodeError::chain("The chain endpoint " + impl->origin + " answered " + method +
                           " with something that is not a JSON-RPC reply: " + excerpt(reply_text) + ".");
  }
  const auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) throw NodeError::chain(error_text(*error));
  const auto result = reply.find("result");
  if (result == reply.end()) {
    throw NodeError::chain("The chain endpoint " + impl->origin + " answered " + method + " without a result.");
  }
  co_return *result;
}

}  // namespace vortan::chain
