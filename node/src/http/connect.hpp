// Opening a connection to an origin: name resolution, TCP and, for https, TLS checked against the
// system's certificate store and the host (http/tls.hpp), all under the exchange's deadline. The
// only place that knows the plain and TLS streams; the rest of the layer sees a Connection. Safe
// to call from any thread; each call opens its own connection.
#pragma once

#include <chrono>
#include <memory>

#include "base/runtime/task.hpp"
#include "http/connection.hpp"
#include "http/exchange.hpp"

namespace vortan::http {

// A connection ready for requests, on the caller's executor. Throws ExchangeError at the stage that
// failed. Requires: the caller's executor runs one handler at a time (a strand or a one-thread
// context), since the deadline's timer runs beside the name resolution.
runtime::Task<std::unique_ptr<Connection>> connect(const Origin& origin,
                                                   std::chrono::steady_clock::time_point deadline);

}  // namespace vortan::http
