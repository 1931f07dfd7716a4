// Connections without TLS: the bytes of an exchange go straight to the TCP stream. Made on the
// executor that will run the exchange; not thread-safe (see Connection).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>

#include "http/connection.hpp"

namespace vortan::http {

class PlainConnection : public Connection {
 public:
  // For connecting; the deadline of the connection is the stream's.
  virtual boost::beast::tcp_stream& lowest() = 0;
};

// A connection not yet connected.
std::unique_ptr<PlainConnection> plain_connection(const boost::asio::any_io_executor& executor);

}  // namespace vortan::http
