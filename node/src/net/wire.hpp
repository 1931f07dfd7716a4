// The messages of the vortan/1 peer protocol and the line that carries each of them: one compact
// JSON object and a line feed, with raw shard bytes after a put request and after a successful
// get response. One exchange per carrier: a request, a response, then the carrier is closed.
// Pure values; the line routines use the streams they are given and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/runtime/task.hpp"
#include "net/stream.hpp"

namespace vortan::net::wire {

// The longest header line, line feed included.
inline constexpr std::size_t kMaxLineBytes = 65'537;

// The read permit of a reader who is not the data owner; the wire only carries it.
struct ReadAuth {
  std::string owner;
  std::uint64_t expiry = 0;
  std::string sig;

  friend bool operator==(const ReadAuth&, const ReadAuth&) = default;
};

// Store the shard of a slot; `len` raw bytes follow the line.
struct Put {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t len = 0;

  friend bool operator==(const Put&, const Put&) = default;
};

// Give the whole shard back with the proof of leaf `check_leaf`.
struct Get {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t check_leaf = 0;
  std::optional<ReadAuth> auth;

  friend bool operator==(const Get&, const Get&) = default;
};

// Give `count` leaves from leaf `start` with their proof.
struct Segment {
  std::uint64_t order = 0;
  std::uint32_t slot = 0;
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  std::optional<ReadAuth> auth;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Take a speed receipt signed by the data owner.
struct Receipt {
  std::string owner;
  std::uint64_t period = 0;
  std::uint64_t step = 0;
  std::uint64_t points = 0;
  std::string signature;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// Answer only.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Tagged by "op": "put", "get", "segment", "receipt", "ping".
using Request = std::variant<Put, Get, Segment, Receipt, Ping>;

// Fields without a value are left out of the line. Hexadecimal fields are "0x" and lower-case digits.
struct Response {
  bool ok = false;
  std::optional<std::string> err;  // the error code's name when the request failed
  std::optional<std::uint64_t> len;
  std::optional<std::string> leaf;
  std::optional<std::vector<std::string>> proof;
  std::optional<std::string> data;

  static Response success() {
    Response response;
    response.ok = true;
    return response;
  }
  static Response failure(std::string code) {
    Response response;
    response.err = std::move(code);
    return response;
  }

  friend bool operator==(const Response&, const Response&) = default;
};

// The compact JSON text of a message, without the line feed: keys in their fixed order, "op" first.
// Throws NodeError (kind Network) with the encoder's message, for a text that is not UTF-8.
std::string to_json_text(const Request& request);
std::string to_json_text(const Response& response);

// Writes the message's JSON text and one line feed. Neither flushes nor ends the stream. Throws
// NodeError (kind Network): the encoder's message, or the stream's.
runtime::Task<void> write_json_line(ByteWriter& stream, const Request& request);
runtime::Task<void> write_json_line(ByteWriter& stream, const Response& response);

// Reads one line as the expected message (Request or Response). Takes nothing beyond the first
// line feed out of `stream`, so what follows can be read from it next. Throws NodeError (kind
// Network): "The request header is missing or too long." when the stream ends before a line feed
// or none comes within the limit, "Invalid request header: {}." with the reader's message when
// the line is not the message, or the stream's message.
template <class Message>
runtime::Task<Message> read_json_line(BufferedReader& stream);

extern template runtime::Task<Request> read_json_line<Request>(BufferedReader&);
extern template runtime::Task<Response> read_json_line<Response>(BufferedReader&);

}  // namespace vortan::net::wire
