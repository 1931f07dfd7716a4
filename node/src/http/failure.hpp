// How the networking's error codes leave the HTTP layer: as the ExchangeError of the stage they
// happened at, except the caller's cancellation, which passes unchanged. Thread-safe (no state).
#pragma once

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "http/exchange.hpp"

namespace vortan::http {

// Throws the failure of `code` at `stage`; `timer_fired` tells that the deadline's own timer ended
// the operation, whatever code it left.
[[noreturn]] inline void fail(ExchangeError::Stage stage, const boost::system::error_code& code,
                              bool timer_fired = false) {
  using Kind = ExchangeError::Kind;
  if (code == boost::beast::error::timeout || timer_fired) {
    throw ExchangeError(stage, Kind::TimedOut, "the deadline passed");
  }
  if (code == boost::beast::http::error::body_limit) throw ExchangeError(stage, Kind::TooLarge, code.message());
  if (code == boost::asio::error::operation_aborted) throw boost::system::system_error(code);
  throw ExchangeError(stage, Kind::Failed, code.message());
}

}  // namespace vortan::http
