#include "http/transfer.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <string>

#include "http/connection.hpp"

namespace vortan::http {

namespace bhttp = boost::beast::http;
using boost::asio::use_awaitable;

struct RequestMessage::Beast {
  bhttp::request<bhttp::string_body> message;
};

namespace {

bhttp::request<bhttp::string_body> message_of(const Origin& origin, const Request& request) {
  bhttp::request<bhttp::string_body> message(request.method == Method::Post ? bhttp::verb::post : bhttp::verb::get,
                                             request.target, 11);
  message.set(bhttp::field::host, origin.host_header());
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

ReplyHead head_of(const bhttp::response<bhttp::string_body>& response) {
  ReplyHead head{.status = response.result_int(),
                 .reason = std::string(response.reason()),
                 .location = std::nullopt,
                 .retry_after = std::nullopt};
  const auto location = response.find(bhttp::field::location);
  if (location != response.end()) head.location = std::string(location->value());
  const auto retry_after = response.find(bhttp::field::retry_after);
  if (retry_after != response.end()) head.retry_after = std::string(retry_after->value());
  return head;
}

}  // namespace

RequestMessage::RequestMessage(const Origin& origin, const Request& request)
    : beast_(std::make_unique<Beast>(Beast{.message = message_of(origin, request)})) {}

RequestMessage::~RequestMessage() = default;

runtime::Task<Reply> transfer(Connection& connection, const RequestMessage& message, const ExchangeLimits& limits,
                              bool& reusable) {
  reusable = false;
  connection.expires_at(limits.deadline);
  co_await bhttp::async_write(connection, message.beast().message, use_awaitable);
  bhttp::response_parser<bhttp::string_body> parser;
  // The caller may decide on the head before any size limit applies.
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(connection, connection.buffer, parser, use_awaitable);
  Reply reply{.head = head_of(parser.get()), .body = {}};
  if (limits.read_body && !limits.read_body(reply.head)) co_return reply;
  // A declared length is checked here; a body without one is checked as it arrives.
  const auto declared = parser.content_length();
  if (declared && *declared > limits.max_body_bytes) {
    throw boost::system::system_error(bhttp::error::body_limit);
  }
  parser.body_limit(limits.max_body_bytes);
  if (!parser.is_done()) {
    // Thrown from here rather than by error code: a connection that ends before the head is an
    // endpoint that is gone, one that ends within the body is an answer too long to be sent whole.
    bool cut_short = false;
    try {
      co_await bhttp::async_read(connection, connection.buffer, parser, use_awaitable);
    } catch (const boost::system::system_error& error) {
      if (error.code() != bhttp::error::partial_message) throw;
      cut_short = true;
    }
    if (cut_short) {
      throw ExchangeError(ExchangeError::Stage::Transfer, ExchangeError::Kind::CutShort,
                          "the answer ended before the length it announced");
    }
  }
  reusable = parser.get().keep_alive() && reply.head.status >= 200 && reply.head.status < 300;
  reply.body = parser.release().body();
  co_return reply;
}

}  // namespace vortan::http
