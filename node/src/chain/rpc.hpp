// The JSON-RPC 2.0 client of the chain endpoint: one request per call, or a batch of requests in
// one call, over HTTP or HTTPS (the system's CA store, host name checked), with kept-alive
// connections reused across calls. Every
// request has a time limit, so a hung endpoint cannot stall a task; every failure (transport,
// time limit, HTTP status, error object, unreadable answer) is a NodeError::Chain that carries its
// ChainFailure reason and whose text names the endpoint by scheme, host and port only, since a
// URL's path or query may hold an API key. Every request waits for its turn at the endpoint's
// pacer (pacer.hpp); one the endpoint refuses for its rate (HTTP 429, or an error object that says
// so) is sent again once the pacer lets it: a read while its time limit lasts, a duty for as long
// as kDutyRateWaitLimits of its time limits in holds (a hold delays a duty, it does not fail it). A batch larger than
// what the pace lets go at once, on a plan that counts calls, goes in parts that fit it.
// Safe to use from any thread and any executor; copies share one connection pool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/task.hpp"
#include "base/url.hpp"
#include "chain/pacer.hpp"

namespace vortan {
class NodeError;
}

namespace vortan::chain {

// The holds of refusals for the rate a duty waits out, in all, before the refusal fails it, in
// times its time limit (two minutes at the 30 s default): an endpoint that refuses every request
// for ever must not keep a duty's task for ever.
inline constexpr int kDutyRateWaitLimits = 4;

struct RpcOptions {
  RpcOptions() = default;
  explicit RpcOptions(std::chrono::milliseconds timeout) : request_timeout(timeout) {}

  // How long one request may take: a read's from its first turn, its waits for the pacer after a
  // refusal for the rate included; a duty's for each sending.
  std::chrono::milliseconds request_timeout{30'000};
  // The endpoint's rate (0 unpaced), given to the pacer that every client of the endpoint shares;
  // none keeps the rate that pacer has.
  std::optional<std::uint64_t> requests_per_s;
  // Whether the endpoint's plan counts each call of a batch against the rate (true) or each HTTP
  // request (false), given to the same pacer; none keeps what that pacer has (HTTP requests at first).
  std::optional<bool> counts_calls;
  RequestPriority priority = RequestPriority::Duty;
};

// What came back for one batch, by the position of the request in the batch.
struct BatchAnswers {
  // The endpoint refused the batch as a whole (see `batch`); `results` are all none.
  bool refused = false;
  // A request's result, or none when the endpoint left it out, answered it with an error object, or
  // answered its id more than once.
  std::vector<std::optional<nlohmann::json>> results;
};

class RpcClient {
 public:
  // Requires: the endpoint's scheme is "http" or "https" and it has a host.
  explicit RpcClient(const url::Url& endpoint, RpcOptions options = {});

  // Parses the endpoint's URL. Throws NodeError::Config "Invalid RPC URL: {reason}." for a text that
  // is not an absolute URL or whose scheme is neither http nor https. Sends nothing.
  static RpcClient open(std::string_view rpc_url, RpcOptions options = {});

  // The request's "result" (null included). A cancelled call abandons its connection.
  // Requires: `method` stays valid until the call's first suspension (a literal does).
  runtime::Task<nlohmann::json> request(std::string_view method, nlohmann::json params) const;

  // One HTTP request carrying one request of `method` per entry of `params`, each with an id of
  // its own (on a plan that counts calls, as many HTTP requests as it takes for each to fit the
  // window's budget of the pace, one after another; a part refused for the rate is split again at
  // the slower pace); answers are matched by id in whatever order they come, and answers to ids
  // not asked for are dropped. A part counts as refused when the endpoint answers with an HTTP
  // status that `refused_request` accepts, with anything but a list, with more answers than
  // requests, or with a body larger than `max_answer_bytes` per request (so what one answer can
  // make the node hold grows with what was asked, not beyond); its results are then none, and the
  // batch is refused when every part is. Throws NodeError::Chain for the other failures, as
  // `request` does. Requires: the same as `request`.
  runtime::Task<BatchAnswers> batch(std::string_view method, std::vector<nlohmann::json> params,
                                    std::size_t max_answer_bytes) const;

  // The same client whose requests go at `priority`; the connections and the pacer stay shared.
  RpcClient with_priority(RequestPriority priority) const;

  // HTTP requests sent so far through this client and its copies; a batch's part counts once.
  std::uint64_t requests_sent() const;

  // How the endpoint met the last request of any client of it (the shared pacer's record).
  EndpointState endpoint_state() const;

  // "scheme://host:port": how error texts and logs name the endpoint.
  const std::string& origin() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  RequestPriority priority_ = RequestPriority::Duty;
};

// The readers of what the endpoint answered, apart from the exchange. `read_reply` gives the result
// of a single request's reply, or throws what `request` throws for it (`method` and `origin` name
// it in the text). `read_batch_reply` gives the answers of a batch whose requests had the ids
// `first_id` to `first_id + count - 1`, as `batch` describes them.
nlohmann::json read_reply(std::string_view reply_text, std::string_view method, std::string_view origin);
BatchAnswers read_batch_reply(std::string_view reply_text, std::uint64_t first_id, std::size_t count);

// Whether the endpoint answered but would not do what was asked, so that a smaller request (a
// shorter block range, a smaller batch) may pass: a JSON-RPC error object that is not a revert, or
// an HTTP status of 4xx other than 429 (too many requests, which a smaller request does not cure).
bool refused_request(const NodeError& error);

}  // namespace vortan::chain
