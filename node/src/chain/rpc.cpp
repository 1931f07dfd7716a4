// The JSON-RPC framing and the chain's error texts; the connections and their reuse are the HTTP
// layer's.
#include "chain/rpc.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/error.hpp"
#include "base/sentences.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "http/exchange.hpp"

namespace vortan::chain {

using runtime::Task;
using nlohmann::json;
using http::ExchangeError;

namespace {

constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;
// Room for the brackets and separators of a batch's list beside its answers.
constexpr std::size_t kBatchFramingBytes = 1024;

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

NodeError request_failure(std::string text, ChainFailure::Reason reason, std::string endpoint_text = {}) {
  return NodeError::chain(std::move(text), ChainFailure{.reason = reason, .endpoint_text = std::move(endpoint_text)});
}

// An error object as the endpoint wrote it: its message with the data after it in the text, and
// whether it reports a revert. Code 3 is the execution error that carries revert data; endpoints
// that use another code still say "revert" in the message.
NodeError error_object_failure(const json& error) {
  std::string text;
  std::string message;
  std::string data;
  ChainFailure failure{.reason = ChainFailure::Reason::RpcError};
  if (error.is_object()) {
    const auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) failure.rpc_code = code->get<std::int64_t>();
    const auto found_message = error.find("message");
    if (found_message != error.end() && found_message->is_string()) message = found_message->get<std::string>();
    const auto found_data = error.find("data");
    if (found_data != error.end() && found_data->is_string()) data = found_data->get<std::string>();
    text = message;
    if (!data.empty()) text += (text.empty() ? "" : " ") + std::string("(data ") + data + ")";
  }
  if (text.empty()) text = "error " + error.dump();
  failure.endpoint_text = text;
  if (failure.rpc_code == 3 || vortan::text::to_lower(message).find("revert") != std::string::npos) {
    failure.reason = ChainFailure::Reason::Reverted;
    if (data.starts_with("0x") || data.starts_with("0X")) {
      if (auto bytes = hex::decode(data)) failure.revert_data = std::move(*bytes);
    }
  }
  return NodeError::chain(std::move(text), std::move(failure));
}

// The position of the request that an answer's id names, if it names one of the batch's.
std::optional<std::size_t> answered_position(const json& answer, std::uint64_t first_id, std::size_t count) {
  if (!answer.is_object()) return std::nullopt;
  const auto id = answer.find("id");
  if (id == answer.end() || !id->is_number_unsigned()) return std::nullopt;
  const auto value = id->get<std::uint64_t>();
  if (value < first_id || value - first_id >= count) return std::nullopt;
  return static_cast<std::size_t>(value - first_id);
}

// The URL's user name or password as the bytes they stand for: the URL rules keep them
// percent-encoded.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      if (const auto byte = hex::decode_unprefixed(text.substr(at + 1, 2)); byte && byte->size() == 1) {
        out.push_back(static_cast<char>((*byte)[0]));
        at += 2;
        continue;
      }
    }
    out.push_back(text[at]);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      group = (group << 8) | (i < left ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      out.push_back(i <= left ? kAlphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
    }
  }
  return out;
}

// "Basic " and the base64 of "user:password", from the URL's credentials; none without any.
std::optional<SecretBytes> basic_authorization(const url::Url& endpoint) {
  if (endpoint.username.empty() && endpoint.password.empty()) return std::nullopt;
  SecretBytes pair(percent_decoded(endpoint.username) + ":" + percent_decoded(endpoint.password));
  return SecretBytes("Basic " + base64(pair.text()));
}

}  // namespace

json read_reply(std::string_view reply_text, std::string_view method, std::string_view origin) {
  json reply;
  try {
    reply = json::parse(reply_text);
  } catch (const json::parse_error& error) {
    // JSON that stops at the end of the text was cut short (by a proxy's size limit, say).
    const bool cut = error.byte >= reply_text.size();
    throw request_failure(sentence::fill(cut ? sentence::kEndpointAnswerCutShort : sentence::kEndpointAnswerNotRpc,
                                         {origin, method, excerpt(std::string(reply_text))}),
                          ChainFailure::Reason::Malformed, excerpt(std::string(reply_text)));
  }
  if (!reply.is_object()) {
    throw request_failure(
        sentence::fill(sentence::kEndpointAnswerNotRpc, {origin, method, excerpt(std::string(reply_text))}),
        ChainFailure::Reason::Malformed, excerpt(std::string(reply_text)));
  }
  const auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) throw error_object_failure(*error);
  const auto result = reply.find("result");
  if (result == reply.end()) {
    throw request_failure(
        "The chain endpoint " + std::string(origin) + " answered " + std::string(method) + " without a result.",
        ChainFailure::Reason::Malformed, excerpt(std::string(reply_text)));
  }
  return *result;
}

BatchAnswers read_batch_reply(std::string_view reply_text, std::uint64_t first_id, std::size_t count) {
  BatchAnswers answers;
  answers.results.resize(count);
  const auto reply = json::parse(reply_text, nullptr, false);
  if (reply.is_discarded() || !reply.is_array() || reply.size() > count) {
    answers.refused = true;
    return answers;
  }
  std::vector<bool> seen(count, false);
  for (const auto& answer : reply) {
    const auto position = answered_position(answer, first_id, count);
    if (!position) continue;
    if (seen[*position]) {
      // Two answers for one request: neither is trusted.
      answers.results[*position].reset();
      continue;
    }
    seen[*position] = true;
    const auto error = answer.find("error");
    const auto result = answer.find("result");
    if ((error != answer.end() && !error->is_null()) || result == answer.end()) continue;
    answers.results[*position] = *result;
  }
  return answers;
}

struct RpcClient::Impl {
  explicit Impl(http::Origin where) : pool(std::move(where)) {}

  http::ConnectionPool pool;
  std::string target;  // path and query
  std::string origin;
  // The Authorization header of the URL's credentials, sent with every request and nowhere else.
  std::optional<SecretBytes> authorization;
  RpcOptions options;
  // Shared with every other client of the same endpoint.
  std::shared_ptr<Pacer> pacer;
  std::atomic<std::uint64_t> next_id{1};
  mutable std::atomic<std::uint64_t> sent{0};  // HTTP requests, for requests_sent()

  NodeError failed(const ExchangeError& error) const {
    using Reason = ChainFailure::Reason;
    const std::string detail = error.what();
    switch (error.kind()) {
      case ExchangeError::Kind::TimedOut:
        return request_failure(
            sentence::fill(sentence::kEndpointSilent, {origin, http::duration_text(options.request_timeout)}),
            Reason::TimedOut);
      case ExchangeError::Kind::TooLarge:
      case ExchangeError::Kind::CutShort:
        // Both unreadable answers, as endpoints with a size limit give them.
        return request_failure(sentence::fill(sentence::kEndpointRequestFailed, {origin, detail}),
                               Reason::Malformed);
      case ExchangeError::Kind::Failed:
        break;
    }
    switch (error.stage()) {
      case ExchangeError::Stage::Resolve:
        return request_failure(sentence::fill(sentence::kEndpointNotFound, {origin, detail}), Reason::Unreachable);
      case ExchangeError::Stage::Connect:
        return request_failure(sentence::fill(sentence::kEndpointUnreachable, {origin, detail}), Reason::Unreachable);
      case ExchangeError::Stage::Handshake:
        return request_failure(sentence::fill(sentence::kEndpointTlsFailed, {origin, detail}),
                               Reason::Unreachable);
      case ExchangeError::Stage::Transfer:
        break;
    }
    return request_failure(sentence::fill(sentence::kEndpointRequestFailed, {origin, detail}),
                           Reason::Unreachable);
  }

  // What a request has waited out of refusals for the rate: its time limits run from here.
  struct RateWait {
    std::optional<std::chrono::steady_clock::time_point> first_turn;
  };

  // One exchange of `body` at the pacer's turn, counting `units`: the reply's body, or the
  // failure. A refusal for the rate is sent again while `may_send_again` lets it; with `whole`
  // false it is not, and the call answers none instead, for the caller to send it in parts.
  Task<std::optional<std::string>> exchange(std::string body, RequestPriority priority, std::uint64_t units,
                                            RateWait& wait, bool whole = true,
                                            std::size_t max_body_bytes = kMaxReplyBytes) const {
    for (;;) {
      std::optional<std::chrono::milliseconds> retry_after;
      co_await pacer->turn(priority, units);
      const auto now = std::chrono::steady_clock::now();
      if (!wait.first_turn) wait.first_turn = now;
      // A read's limit runs from its first turn (the wait for it is the pacer's, not the
      // endpoint's), so that refusals cannot keep it for longer; a duty's from each sending.
      const auto deadline = (priority == RequestPriority::Duty ? now : *wait.first_turn) + options.request_timeout;
      try {
        auto text = co_await exchange_once(body, deadline, max_body_bytes, retry_after);
        pacer->answered();
        co_return text;
      } catch (const NodeError& error) {
        if (!refused_for_rate(error, retry_after, priority, wait)) {
          if (unanswered(error)) pacer->unanswered();
          throw;
        }
      }
      if (!whole) co_return std::nullopt;
    }
  }

  // Whether `error` says the endpoint gave no answer at all, rather than one the node refuses.
  static bool unanswered(const NodeError& error) {
    const auto* failure = error.chain_failure();
    return failure != nullptr && failure->unanswered();
  }

  // Whether `error` is a refusal for the rate that may be sent again: a read's before its time
  // limit, a duty's while its holds add up to kDutyRateWaitLimits of its time limits at most. The
  // pacer is told of every such refusal.
  bool refused_for_rate(const NodeError& error, std::optional<std::chrono::milliseconds> retry_after,
                        RequestPriority priority, const RateWait& wait) const {
    const auto* failure = error.chain_failure();
    if (failure == nullptr || failure->reason == ChainFailure::Reason::Reverted || !failure->rate_limited()) {
      return false;
    }
    const auto hold = pacer->refused(retry_after);
    const auto again = std::chrono::steady_clock::now() + hold;
    const auto first = wait.first_turn.value_or(std::chrono::steady_clock::now());
    if (priority == RequestPriority::Duty) return again <= first + options.request_timeout * (1 + kDutyRateWaitLimits);
    return again < first + options.request_timeout;
  }

  Task<std::string> exchange_once(const std::string& body, std::chrono::steady_clock::time_point deadline,
                                  std::size_t max_body_bytes,
                                  std::optional<std::chrono::milliseconds>& retry_after) const {
    http::Request request{
        .method = http::Method::Post,
        .target = target,
        .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", "vortan-node"}},
        .body = body,
    };
    if (authorization) request.headers.emplace_back("Authorization", std::string(authorization->text()));
    http::ExchangeLimits limits{.deadline = deadline, .max_body_bytes = max_body_bytes, .read_body = {}};
    std::optional<NodeError> failure;
    http::Reply reply;
    sent.fetch_add(1);
    try {
      reply = co_await pool.exchange(std::move(request), std::move(limits));
    } catch (const ExchangeError& error) {
      failure.emplace(failed(error));
    }
    if (failure) throw *failure;
    const auto status = reply.head.status;
    if (status < 200 || status >= 300) {
      if (reply.head.retry_after) retry_after = retry_after_delay(*reply.head.retry_after);
      std::string said = excerpt(reply.head.reason);
      if (!reply.body.empty()) said += (said.empty() ? "" : ": ") + excerpt(reply.body);
      std::string answer = std::to_string(status);
      if (!reply.head.reason.empty()) answer += " " + reply.head.reason;
      if (!reply.body.empty()) answer += ": " + excerpt(reply.body);
      throw NodeError::chain(sentence::fill(sentence::kEndpointAnsweredHttp, {origin, answer}),
                             ChainFailure{.reason = ChainFailure::Reason::HttpStatus,
                                          .http_status = status,
                                          .endpoint_text = std::move(said)});
    }
    co_return std::move(reply.body);
  }
};

RpcClient::RpcClient(const url::Url& endpoint, RpcOptions options)
    : impl_(std::make_shared<Impl>(http::Origin::of(endpoint))) {
  impl_->target = http::request_target(endpoint);
  impl_->authorization = basic_authorization(endpoint);
  impl_->origin = endpoint.scheme + "://" + endpoint.host + ":" + std::to_string(impl_->pool.origin().port);
  impl_->options = options;
  // The whole URL names the endpoint: two API keys of one host are two plans.
  impl_->pacer = Pacer::of_endpoint(endpoint.username + ":" + endpoint.password + "@" + impl_->origin + impl_->target,
                                    options.requests_per_s, options.counts_calls);
  priority_ = options.priority;
}

RpcClient RpcClient::with_priority(RequestPriority priority) const {
  RpcClient client = *this;
  client.priority_ = priority;
  return client;
}

RpcClient RpcClient::open(std::string_view rpc_url, RpcOptions options) {
  url::Url endpoint;
  try {
    endpoint = url::parse(rpc_url);
  } catch (const url::Error& error) {
    throw NodeError::config(sentence::fill(sentence::kRpcUrlInvalid, {error.what()}));
  }
  // A text like "localhost:8545" parses as a URL of the scheme "localhost".
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    throw NodeError::config(std::string(sentence::kRpcUrlScheme));
  }
  if (endpoint.host.empty()) throw NodeError::config(std::string(sentence::kRpcUrlNoHost));
  return RpcClient(endpoint, options);
}

const std::string& RpcClient::origin() const { return impl_->origin; }

std::uint64_t RpcClient::requests_sent() const { return impl_->sent.load(); }

EndpointState RpcClient::endpoint_state() const { return impl_->pacer->endpoint_state(); }

bool refused_request(const NodeError& error) {
  const auto* failure = error.chain_failure();
  if (failure == nullptr) return false;
  switch (failure->reason) {
    case ChainFailure::Reason::RpcError:
      return true;
    case ChainFailure::Reason::HttpStatus:
      return failure->http_status >= 400 && failure->http_status < 500 && failure->http_status != 429;
    default:
      return false;
  }
}

Task<json> RpcClient::request(std::string_view method_name, json params) const {
  const std::string method(method_name);
  const auto id = impl_->next_id.fetch_add(1);
  const json envelope = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  auto body = envelope.dump();
  auto impl = impl_;
  const auto priority = priority_;
  Impl::RateWait wait;
  for (;;) {
    const auto reply_text = co_await impl->exchange(body, priority, 1, wait);
    try {
      co_return read_reply(*reply_text, method, impl->origin);
    } catch (const NodeError& error) {
      // An endpoint that refuses for its rate inside a 200 answer is paced as one that says 429.
      if (!impl->refused_for_rate(error, std::nullopt, priority, wait)) throw;
    }
  }
}

namespace {

// The requests of `params` from `at`, `count` of them, as one batch's body, with the ids from
// `first_id + at`.
std::string batch_body(std::string_view method, const std::vector<json>& params, std::size_t at, std::size_t count,
                       std::uint64_t first_id) {
  json envelope = json::array();
  for (std::size_t i = at; i < at + count; ++i) {
    envelope.push_back({{"jsonrpc", "2.0"}, {"id", first_id + i}, {"method", method}, {"params", params[i]}});
  }
  return envelope.dump();
}

}  // namespace

Task<BatchAnswers> RpcClient::batch(std::string_view method_name, std::vector<json> params,
                                    std::size_t max_answer_bytes) const {
  const std::string method(method_name);
  const auto count = params.size();
  BatchAnswers answers;
  answers.results.resize(count);
  if (count == 0) co_return answers;
  const auto first_id = impl_->next_id.fetch_add(count);
  auto impl = impl_;
  const auto priority = priority_;
  Impl::RateWait wait;
  bool any_answered = false;
  std::size_t at = 0;
  while (at < count) {
    // On a plan that counts calls, a part fits what the pace lets go in one window, so that the
    // endpoint never has a reason to refuse it whole; the budget is read again after a refusal.
    const bool counts_calls = impl->pacer->counts_calls();
    const auto budget = counts_calls ? impl->pacer->window_budget().value_or(count) : count;
    const auto size = std::min<std::size_t>(count - at, std::max<std::size_t>(budget, 1));
    const auto per_answer_room = (kMaxReplyBytes - kBatchFramingBytes) / size;
    const auto cap = kBatchFramingBytes + size * std::min(max_answer_bytes, per_answer_room);
    const auto units = counts_calls ? size : 1;
    std::optional<std::string> reply_text;
    bool refused = false;
    try {
      reply_text = co_await impl->exchange(batch_body(method, params, at, size, first_id), priority, units, wait,
                                           !counts_calls || size == 1, cap);
      if (!reply_text) continue;  // refused for the rate: the same calls again, split at the slower pace
    } catch (const NodeError& error) {
      const auto* failure = error.chain_failure();
      // Malformed here is a body over the cap or cut short: too much for what was asked.
      const bool too_large = failure != nullptr && failure->reason == ChainFailure::Reason::Malformed;
      if (!too_large && !refused_request(error)) throw;
      refused = true;
    }
    if (!refused) {
      auto part = read_batch_reply(*reply_text, first_id + at, size);
      if (!part.refused) {
        any_answered = true;
        std::move(part.results.begin(), part.results.end(), answers.results.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    at += size;
  }
  answers.refused = !any_answered;
  co_return answers;
}

}  // namespace vortan::chain
