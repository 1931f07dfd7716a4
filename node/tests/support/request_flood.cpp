/*
 * Each key gets a number of coroutines, and each of these dials a connection, runs its askers on
 * it, waits for them all and dials again. The askers write to atomic counters, which can be read
 * while the flood runs. stop() raises the flag, closes the held connections and then waits for the
 * coroutines. They use members of the flood by reference, so the destructor has to go through
 * stop() before those members vanish.
 */
#include "support/request_flood.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task_set.hpp"
#include "net/node_key.hpp"

namespace vortan::testing {

using net::BufferedReader;
using net::quic::QuicConnection;
using runtime::Task;
namespace wire = net::wire;

struct RequestFlood::Key {
  explicit Key(FloodDialler dialler) : dial(std::move(dialler)) {}

  FloodDialler dial;
  std::atomic<std::uint64_t> answered{0};
  std::mutex mutex;  // guards `held`
  // Each dialled connection is added and none is removed, so stop() also closes again those that
  // have already ended.
  std::vector<QuicConnection> held;
};

namespace {

// Asks one request after another on streams of the connection until it ends or the flood stops.
// `interval`: the least time from one request's start to the next one's on this stream.
Task<void> ask_on(QuicConnection connection, wire::Request request, std::chrono::nanoseconds interval,
                  const std::atomic<bool>& stopping, std::atomic<std::uint64_t>& answered,
                  std::atomic<std::uint64_t>& refused, std::atomic<std::uint64_t>& failed) {
  auto next = std::chrono::steady_clock::now();
  while (!stopping) {
    if (interval.count() > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (next > now) co_await runtime::SystemClock{}.sleep(std::chrono::duration_cast<runtime::Duration>(next - now));
      // Counting from the later of the two times keeps a slow answer from causing a burst. With an
      // interval of 100 ms, a request due at 100 but reached at 250 puts the next one at 350, not
      // at 200.
      next = std::max(next, now) + interval;
    }
    std::optional<net::quic::BidiStream> stream;
    try {
      stream.emplace(co_await connection.open_bidi_stream());
    } catch (const NodeError&) {
      // Not counted as failed, since no request was under way. run_connection() dials anew once
      // the other askers have ended too.
      co_return;  // the connection has ended
    }
    try {
      co_await wire::write_json_line(*stream->send, request);
      // Finishing the sending side tells the provider that the request is complete.
      co_await stream->send->finish();
      BufferedReader reader(std::move(stream->receive));
      const auto response = co_await wire::read_json_line<wire::Response>(reader);
      // Only this error counts as refused. Any other error reply still counts as answered.
      if (!response.ok && response.err == "NOT_READY") {
        ++refused;
      } else {
        ++answered;
      }
    } catch (const NodeError&) {
      // The loop goes on: if the whole connection broke, opening the next stream ends it.
      ++failed;
    }
  }
}

}  // namespace

Task<QuicConnection> dial_from(std::shared_ptr<net::quic::QuicEndpoint> endpoint, net::EndpointId id,
                               net::quic::PathTarget target) {
  std::vector<net::quic::PathTarget> targets(1, target);
  co_return co_await endpoint->connect(id, std::move(targets));
}

void Strangers::close() {
  for (auto& endpoint : endpoints) endpoint->close();
}

Strangers strangers_of(const net::EndpointAddr& provider, int count, const std::function<std::string(int)>& source) {
  // The provider must have at least one address, and the first must be a socket address: the set
  // is not checked for being empty, and std::get throws on another kind.
  const auto to = std::get<net::SocketAddr>(*provider.addrs.begin());
  Strangers strangers;
  for (int k = 0; k < count; ++k) {
    auto endpoint = std::make_shared<net::quic::QuicEndpoint>(net::NodeKey::generate(), net::quic::QuicSettings{});
    // source(k) must give an address that parses, as the result is dereferenced unchecked.
    const net::quic::PathTarget from{endpoint->bind_udp(*net::SocketAddr::parse(source(k))), to};
    // The dialler holds its own reference to the endpoint, so this copy has to be taken before the
    // move below.
    strangers.diallers.push_back([endpoint, id = provider.id, from] { return dial_from(endpoint, id, from); });
    strangers.endpoints.push_back(std::move(endpoint));
  }
  return strangers;
}

RequestFlood::RequestFlood(runtime::Runtime& runtime, std::vector<FloodDialler> keys, FloodShape shape)
    : shape_(std::move(shape)) {
  for (auto& dial : keys) keys_.push_back(std::make_shared<Key>(std::move(dial)));
  for (const auto& key : keys_) {
    for (int c = 0; c < shape_.connections_per_key; ++c) {
      running_.push_back(boost::asio::co_spawn(runtime.executor(), run_connection(key), boost::asio::use_future));
    }
  }
}

RequestFlood::~RequestFlood() { stop(); }

Task<void> RequestFlood::run_connection(std::shared_ptr<Key> key) {
  auto executor = co_await boost::asio::this_coro::executor;
  while (!stopping_) {
    std::optional<QuicConnection> connection;
    try {
      connection.emplace(co_await key->dial());
    } catch (const NodeError&) {
      ++failed_;
    }
    if (!connection) {
      // Without this pause a dial that fails at once would spin.
      co_await runtime::SystemClock{}.sleep(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard lock(key->mutex);
      key->held.push_back(*connection);
    }
    // A stop that came during the dial closes what it found held; this one was not yet.
    if (stopping_) connection->close(0, "done");
    std::chrono::nanoseconds interval{0};
    if (shape_.per_second_per_key > 0) {
      const double streams = static_cast<double>(shape_.connections_per_key * shape_.streams_per_connection);
      // The key's rate is shared by all its streams: 4 connections of 16 streams at 32 requests a
      // second give 64 / 32, so each stream asks every 2 seconds.
      interval = std::chrono::nanoseconds(static_cast<std::int64_t>(streams / shape_.per_second_per_key * 1e9));
    }
    std::vector<runtime::JoinHandle<void>> askers;
    for (int s = 0; s < shape_.streams_per_connection; ++s) {
      askers.push_back(runtime::spawn_job(
          executor, ask_on(*connection, shape_.request, interval, stopping_, key->answered, refused_, failed_)));
    }
    // All askers must end before the next dial, which keeps the key at its set number of
    // connections.
    for (auto& asker : askers) co_await asker.join();
  }
}

void RequestFlood::stop() {
  // The flag comes before the closing: a connection held too late for the loop below then finds it
  // set and closes itself.
  stopping_ = true;
  for (const auto& key : keys_) {
    std::lock_guard lock(key->mutex);
    for (auto& connection : key->held) connection.close(0, "done");
  }
  for (auto& one : running_) {
    // get() leaves the future invalid, so a second stop(), such as the destructor's, passes over
    // it.
    if (one.valid()) one.get();
  }
}

RequestFlood::Counts RequestFlood::counts() const {
  Counts counts;
  // The counters are read one after another, so while the flood runs the totals are not from a
  // single instant.
  for (const auto& key : keys_) counts.answered += key->answered.load();
  counts.refused = refused_.load();
  counts.failed = failed_.load();
  return counts;
}

std::vector<std::uint64_t> RequestFlood::answered_by_key() const {
  std::vector<std::uint64_t> answered;
  for (const auto& key : keys_) answered.push_back(key->answered.load());
  return answered;
}

}  // namespace vortan::testing
