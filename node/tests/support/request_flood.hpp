// A stranger's flood of vortan/1 requests, for the tests and the benchmark of a provider's request
// bounds: keys of their own, each holding some connections to the provider, each connection
// asking one request after another on some streams at once, as fast as the provider lets it.
// Every answer is counted by what it says. Safe to read from any thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "net/endpoint_addr.hpp"
#include "net/quic/quic.hpp"
#include "net/wire.hpp"

namespace vortan::testing {

// Dials one connection of a flooding key to the provider.
using FloodDialler = std::function<runtime::Task<net::quic::QuicConnection>()>;

// One connection of the stranger's `endpoint` to the peer `id`, straight along `target`.
runtime::Task<net::quic::QuicConnection> dial_from(std::shared_ptr<net::quic::QuicEndpoint> endpoint,
                                                   net::EndpointId id, net::quic::PathTarget target);

// Strangers with keys of their own, each on an endpoint bound to an address of its own, dialling
// the provider straight at its first socket address: their endpoints (closed by close()) and one
// flood dialler each.
struct Strangers {
  std::vector<std::shared_ptr<net::quic::QuicEndpoint>> endpoints;
  std::vector<FloodDialler> diallers;

  void close();
};
// `count` strangers, the k-th bound to source(k) (an address of 127.0.0.0/8 and port 0).
Strangers strangers_of(const net::EndpointAddr& provider, int count, const std::function<std::string(int)>& source);

struct FloodShape {
  int connections_per_key = 4;
  int streams_per_connection = 16;
  net::wire::Request request = net::wire::Get{999'999, 0, 0, std::nullopt};
  // Requests a second each key asks at most, spread over its streams; 0: as fast as it is let.
  double per_second_per_key = 0;
};

class RequestFlood {
 public:
  struct Counts {
    std::uint64_t answered = 0;  // the provider's handler (or ping) answered
    std::uint64_t refused = 0;   // answered "NOT_READY" before the handler
    std::uint64_t failed = 0;    // no answer: the stream or the connection broke
  };

  // Starts flooding on `runtime` with one dialler per key.
  RequestFlood(runtime::Runtime& runtime, std::vector<FloodDialler> keys, FloodShape shape = {});
  // Stops.
  ~RequestFlood();
  RequestFlood(const RequestFlood&) = delete;
  RequestFlood& operator=(const RequestFlood&) = delete;

  // Stops asking, closes every connection and waits until each stream's task has ended.
  void stop();

  Counts counts() const;
  // Each key's count of answered requests, in the order of the diallers.
  std::vector<std::uint64_t> answered_by_key() const;

 private:
  struct Key;
  runtime::Task<void> run_connection(std::shared_ptr<Key> key);

  FloodShape shape_;
  std::atomic<bool> stopping_{false};
  std::vector<std::shared_ptr<Key>> keys_;
  std::vector<std::future<void>> running_;
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace vortan::testing
