// The JSON-RPC 2.0 client of the chain endpoint: one request per call over HTTP or HTTPS (the
// system's CA store, host name checked), with kept-alive connections reused across calls. Every
// request has a time limit, so a hung endpoint cannot stall a task; every failure (transport,
// time limit, HTTP status, error object, unreadable answer) is a NodeError::Chain that carries its
// ChainFailure reason and whose text names the endpoint by scheme, host and port only, since a
// URL's path or query may hold an API key.
// Safe to use from any thread and any executor; copies share one connection pool.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime/task.hpp"
#include "base/url.hpp"

namespace vortan::chain {

struct RpcOptions {
  std::chrono::milliseconds request_timeout{30'000};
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

  // "scheme://host:port": how error texts and logs name the endpoint.
  const std::string& origin() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vortan::chain
