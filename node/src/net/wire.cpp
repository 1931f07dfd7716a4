/*
 * Turns the peer protocol's messages into JSON lines and back. On the way out, request_json or
 * response_json builds an ordered object, dump makes it compact text and write_line adds the line
 * feed. On the way in, read_json_line takes one line from the stream and hands it to the Reader
 * specialisations, which name each message's fields and say which may be missing. The two
 * directions are written separately, so a field added to a message has to be added to its Reader
 * and to its JSON builder alike.
 */
#include "net/wire.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "base/error.hpp"
#include "base/json/reader.hpp"

namespace vortan::json {

using namespace net::wire;

template <>
struct Reader<ReadAuth> {
  static ReadAuth read(Cursor& cursor) {
    return read_record<ReadAuth>(cursor, "struct ReadAuth", required("owner", &ReadAuth::owner),
                                 required("expiry", &ReadAuth::expiry), required("sig", &ReadAuth::sig));
  }
};

template <>
struct Reader<Put> {
  static Put read(Cursor& cursor) {
    return read_record<Put>(cursor, "struct variant Request::Put", required("order", &Put::order),
                            required("slot", &Put::slot), required("len", &Put::len));
  }
};

template <>
struct Reader<Get> {
  static Get read(Cursor& cursor) {
    // The permit is nullable because request_json leaves the key out when there is none; the other
    // fields are written every time and so are required.
    return read_record<Get>(cursor, "struct variant Request::Get", required("order", &Get::order),
                            required("slot", &Get::slot), required("check_leaf", &Get::check_leaf),
                            nullable("auth", &Get::auth));
  }
};

template <>
struct Reader<Segment> {
  static Segment read(Cursor& cursor) {
    return read_record<Segment>(cursor, "struct variant Request::Segment", required("order", &Segment::order),
                                required("slot", &Segment::slot), required("start", &Segment::start),
                                required("count", &Segment::count), nullable("auth", &Segment::auth));
  }
};

template <>
struct Reader<Receipt> {
  static Receipt read(Cursor& cursor) {
    return read_record<Receipt>(cursor, "struct variant Request::Receipt", required("owner", &Receipt::owner),
                                required("period", &Receipt::period), required("step", &Receipt::step),
                                required("points", &Receipt::points), required("signature", &Receipt::signature));
  }
};

// A ping has no fields: whatever the object holds besides its tag is ignored.
template <>
struct Reader<Ping> {
  static Ping read(Cursor& cursor) {
    // peek only looks at the next token, so the object is still whole when skip_value consumes it.
    // Without the check a ping given as some other JSON value would be accepted.
    if (cursor.peek() != Token::BeginObject) cursor.fail_invalid_type("unit variant Request::Ping");
    cursor.skip_value();
    return Ping{};
  }
};

template <>
struct Reader<Request> {
  static Request read(Cursor& cursor) {
    // The tags stand in the same order as the alternatives of the Request variant; keep the two
    // lists in step.
    return read_tagged<Request>(cursor, "internally tagged enum Request", "op",
                                {"put", "get", "segment", "receipt", "ping"});
  }
};

template <>
struct Reader<Response> {
  static Response read(Cursor& cursor) {
    // Only "ok" is required: a failure may be as short as "ok" and "err".
    return read_record<Response>(cursor, "struct Response", required("ok", &Response::ok),
                                 nullable("err", &Response::err), nullable("len", &Response::len),
                                 nullable("leaf", &Response::leaf), nullable("proof", &Response::proof),
                                 nullable("data", &Response::data));
  }
};

}  // namespace vortan::json

namespace vortan::net::wire {

using nlohmann::ordered_json;
using runtime::Task;

namespace {

ordered_json auth_json(const ReadAuth& auth) {
  return ordered_json{{"owner", auth.owner}, {"expiry", auth.expiry}, {"sig", auth.sig}};
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the
// order on the wire; plain json would sort the keys by name.
ordered_json request_json(const Request& request) {
  return std::visit(
      [](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        ordered_json out = ordered_json::object();
        if constexpr (std::is_same_v<T, Put>) {
          out["op"] = "put";
          out["order"] = message.order;
          out["slot"] = message.slot;
          out["len"] = message.len;
        } else if constexpr (std::is_same_v<T, Get>) {
          out["op"] = "get";
          out["order"] = message.order;
          out["slot"] = message.slot;
          out["check_leaf"] = message.check_leaf;
          if (message.auth) out["auth"] = auth_json(*message.auth);
        } else if constexpr (std::is_same_v<T, Segment>) {
          out["op"] = "segment";
          out["order"] = message.order;
          out["slot"] = message.slot;
          out["start"] = message.start;
          out["count"] = message.count;
          if (message.auth) out["auth"] = auth_json(*message.auth);
        } else if constexpr (std::is_same_v<T, Receipt>) {
          out["op"] = "receipt";
          out["owner"] = message.owner;
          out["period"] = message.period;
          out["step"] = message.step;
          out["points"] = message.points;
          out["signature"] = message.signature;
        } else {
          // This last branch stands for Ping. An alternative added to Request needs its own branch
          // above, or it would be sent as a ping.
          out["op"] = "ping";
        }
        return out;
      },
      request);
}

ordered_json response_json(const Response& response) {
  ordered_json out = ordered_json::object();
  out["ok"] = response.ok;
  // A success with only a length of 5 gives {"ok":true,"len":5}: an empty optional adds no key,
  // not a null.
  if (response.err) out["err"] = *response.err;
  if (response.len) out["len"] = *response.len;
  if (response.leaf) out["leaf"] = *response.leaf;
  if (response.proof) out["proof"] = *response.proof;
  if (response.data) out["data"] = *response.data;
  return out;
}

// Compact, non-ASCII written as UTF-8; a text that is not UTF-8 fails rather than being altered.
std::string dump(const ordered_json& value) {
  try {
    // Without arguments dump writes no whitespace and throws on invalid UTF-8; the library's
    // exception is turned into the NodeError that callers expect.
    return value.dump();
  } catch (const nlohmann::json::exception& failure) {
    throw NodeError::network(failure.what());
  }
}

Task<void> write_line(ByteWriter& stream, std::string text) {
  std::vector<std::uint8_t> line;
  // Text and line feed share one buffer and go out in a single write_all. The reserve leaves room
  // for the push_back without a second allocation: a text of 20 bytes reserves 128, one of 300
  // reserves 301.
  line.reserve(std::max<std::size_t>(128, text.size() + 1));
  line.assign(text.begin(), text.end());
  line.push_back('\n');
  co_await stream.write_all(std::span<const std::uint8_t>(line));
}

}  // namespace

std::string to_json_text(const Request& request) { return dump(request_json(request)); }
std::string to_json_text(const Response& response) { return dump(response_json(response)); }

// The text is complete before the first byte is written, so a message that cannot be encoded
// leaves the stream untouched.
Task<void> write_json_line(ByteWriter& stream, const Request& request) {
  co_await write_line(stream, to_json_text(request));
}

Task<void> write_json_line(ByteWriter& stream, const Response& response) {
  co_await write_line(stream, to_json_text(response));
}

template <class Message>
Task<Message> read_json_line(BufferedReader& stream) {
  std::vector<std::uint8_t> line;
  co_await stream.read_until('\n', kMaxLineBytes, line);
  // The line lacks its feed when the stream ended or the limit was reached first. Emptiness is
  // tested first because back() on an empty vector is undefined. A bare line feed passes and
  // reaches the JSON reader as an empty text.
  if (line.empty() || line.back() != '\n') throw NodeError::network("The request header is missing or too long.");
  // The view leaves out the line feed and points into `line`, which must stay unchanged until the
  // message has been read from it.
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size() - 1);
  try {
    co_return json::read<Message>(text);
  } catch (const json::Error& error) {
    throw NodeError::network("Invalid request header: " + std::string(error.what()) + ".");
  }
}

// The template's body is in this file, so both types that the header declares extern are
// instantiated here; a further message type needs a line in both places.
template Task<Request> read_json_line<Request>(BufferedReader&);
template Task<Response> read_json_line<Response>(BufferedReader&);

}  // namespace vortan::net::wire
