// One request and its reply on an open connection: the only place Beast writes and parses HTTP for
// the node's clients, the same code for plain and TLS connections. Not thread-safe: a connection
// carries one exchange at a time.
#pragma once

#include <memory>

#include "base/runtime/task.hpp"
#include "http/exchange.hpp"

namespace vortan::http {

class Connection;

// A request as it goes on the wire, made once however many connections the exchange tries.
class RequestMessage {
 public:
  RequestMessage(const Origin& origin, const Request& request);
  ~RequestMessage();
  RequestMessage(const RequestMessage&) = delete;
  RequestMessage& operator=(const RequestMessage&) = delete;

  struct Beast;
  const Beast& beast() const { return *beast_; }

 private:
  std::unique_ptr<Beast> beast_;
};

// The reply to `message` on `connection`, by the limits' deadline. The networking's failures are
// thrown as Beast reports them (boost::system::system_error), for the caller to name the stage and
// decide on a retry; a body that ends before its announced length is thrown as ExchangeError
// (CutShort). `reusable` tells whether the connection may carry another request.
runtime::Task<Reply> transfer(Connection& connection, const RequestMessage& message, const ExchangeLimits& limits,
                              bool& reusable);

}  // namespace vortan::http
