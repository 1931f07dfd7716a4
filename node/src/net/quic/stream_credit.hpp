// Stream credit under the peers' request rate: each peer's rate, and the connections whose stream
// credit is withheld by when their peer's rate lets one more stream go (stream_credit.cpp). The core
// owns one (`QuicEndpoint::Core::credit`); guarded by the core's mutex, the rate by its own mutex
// too, taken under the core's. Private to net/quic.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>

#include "net/quic/connection.hpp"
#include "net/quic/limits.hpp"
#include "net/request_rate.hpp"

namespace vortan::net::quic {

struct StreamCredit {
  StreamCredit(const RequestRateLimits& limits, boost::asio::io_context& io) : request_rate(limits), timer(io) {}

  RequestRate request_rate;  // QuicSettings::request_rate
  std::multimap<SteadyTime, std::weak_ptr<Conn>> due;
  boost::asio::steady_timer timer;
};

}  // namespace vortan::net::quic
