/*
 * Turns JSON text or an nlohmann value into one flat list of events, which Cursor then walks. For
 * text, sax_parse pulls bytes through CountingIterator and calls Recorder, which reads the shared
 * byte count to give an event the line and column where its token ends; for a value in memory,
 * events_of builds the list without positions. The list closes with End or, for broken text, with
 * Failure, which is thrown only when a cursor arrives at it. The failure helpers take the place
 * from the current event, so a reader must report a problem before it steps past the event at
 * fault.
 */
#include "base/json/reader.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iterator>

namespace vortan::json {

namespace {

std::string with_position(const std::string& message, const std::optional<Position>& position) {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

// Line and column of byte offsets in one text, for offsets given in ascending order.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  Position at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    for (; scanned_ < offset; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return {line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t scanned_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Walks the text for the parser and keeps the count of bytes it has taken, so that every event
// can be given the place where its token ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lives outside the iterator because the parser takes its iterators by value;
  // whichever copy it advances writes to the one counter that Recorder reads.
  CountingIterator(const char* at, const char* start, std::size_t* taken) : at_(at), start_(start), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - start_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* start_;
  std::size_t* taken_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parser's message without its own prefix and place: "[json.exception.parse_error.101]
// parse error at line 1, column 4: syntax error ..." becomes "syntax error ...".
std::string parser_message(const std::string& raw) {
  std::string_view text = raw;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  // An out-of-range message, such as "number overflow parsing '1e999'", has no such lead and is
  // kept whole.
  if (text.starts_with("parse error")) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// Records the parser's events with the place where each token ends.
class Recorder {
 public:
  Recorder(std::string_view text, const std::size_t* taken, std::vector<Event>& events)
      : text_(text), taken_(taken), lines_(text), events_(events) {}

  bool null() { return push(Token::Null, false); }
  bool boolean(bool value) {
    Event& event = push_event(Token::Bool, false);
    event.boolean = value;
    return done_value();
  }
  // A number that is not negative is recorded as Unsigned whichever way it arrives, so Integer
  // stands for negative numbers only. "-0" arrives here as 0 and becomes Unsigned 0. emit_scalar
  // keeps the same rule.
  bool number_integer(std::int64_t value) {
    if (value >= 0) {
      Event& event = push_event(Token::Unsigned, true);
      event.unsigned_value = static_cast<std::uint64_t>(value);
    } else {
      Event& event = push_event(Token::Integer, true);
      event.integer_value = value;
    }
    return done_value();
  }
  bool number_unsigned(std::uint64_t value) {
    Event& event = push_event(Token::Unsigned, true);
    event.unsigned_value = value;
    return done_value();
  }
  bool number_float(double value, const std::string&) {
    Event& event = push_event(Token::Float, true);
    event.float_value = value;
    return done_value();
  }
  bool string(std::string& value) {
    Event& event = push_event(Token::String, false);
    event.text = std::move(value);
    return done_value();
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // Raised before the push, so that opening the outermost object does not count as a finished
    // value. end_object lowers it before its push, because the closing brace does finish one.
    ++depth_;
    return push(Token::BeginObject, false);
  }
  bool key(std::string& value) {
    Event& event = push_event(Token::Key, false);
    event.text = std::move(value);
    return true;
  }
  bool end_object() {
    --depth_;
    return push(Token::EndObject, false);
  }
  bool start_array(std::size_t) {
    ++depth_;
    return push(Token::BeginArray, false);
  }
  bool end_array() {
    --depth_;
    return push(Token::EndArray, false);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    Event event;
    event.token = Token::Failure;
    // Once the outermost value is complete, as in "{} x", an error can only come from the text
    // after it, so the parser's own wording is replaced.
    event.text = complete_ ? "trailing characters" : parser_message(error.what());
    event.position = lines_.at(position);
    events_.push_back(std::move(event));
    return false;
  }

  // Called by parse only after success, while parse_error returns false and so stops the parser; a
  // list therefore holds either End or Failure as its last event, not both.
  void finish() {
    Event event;
    event.token = Token::End;
    event.position = lines_.at(text_.size());
    events_.push_back(std::move(event));
  }

 private:
  bool push(Token token, bool number) {
    push_event(token, number);
    return done_value();
  }

  Event& push_event(Token token, bool number) {
    // In "[12,3]" the parser has taken 4 bytes when it reports 12; the fourth is a comma, so the
    // end moves back to 3. In a bare "12" the last byte is a digit and the end stays at 2.
    std::size_t end = *taken_;
    // The parser reads one byte past a number to find its end; a number ends with a digit.
    if (number && end > 0 && !is_digit(text_[end - 1])) --end;
    Event& event = events_.emplace_back();
    event.token = token;
    event.position = lines_.at(end);
    return event;
  }

  // complete_ is never cleared again, which parse_error relies on. The true tells the parser to go
  // on.
  bool done_value() {
    if (depth_ == 0) complete_ = true;
    return true;
  }

  std::string_view text_;
  const std::size_t* taken_;
  LineCounter lines_;
  std::vector<Event>& events_;
  int depth_ = 0;
  bool complete_ = false;
};

// Reduces a value to the tokens Recorder would make of it, but sets no position, as a value in
// memory has no place in a text.
template <class Json>
void emit_scalar(const Json& value, std::vector<Event>& out) {
  Event& event = out.emplace_back();
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      event.token = Token::Bool;
      event.boolean = value.template get<bool>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      event.token = Token::Unsigned;
      event.unsigned_value = value.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.template get<std::int64_t>();
      if (number >= 0) {
        event.token = Token::Unsigned;
        event.unsigned_value = static_cast<std::uint64_t>(number);
      } else {
        event.token = Token::Integer;
        event.integer_value = number;
      }
      break;
    }
    case nlohmann::json::value_t::number_float:
      event.token = Token::Float;
      event.float_value = value.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      event.token = Token::String;
      event.text = value.template get<std::string>();
      break;
    default:
      // null, and the kinds that JSON text cannot hold (binary, discarded).
      event.token = Token::Null;
      break;
  }
}

// Without recursion, so a deeply nested value cannot exhaust the stack.
template <class Json>
std::vector<Event> events_of(const Json& root) {
  std::vector<Event> out;
  // One frame for each open container, with the child to visit next. {"a":[1]} gives BeginObject,
  // Key a, BeginArray, Unsigned 1, EndArray, EndObject, End.
  struct Frame {
    const Json* node;
    typename Json::const_iterator next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Json& value) {
    if (value.is_object()) {
      out.emplace_back().token = Token::BeginObject;
      stack.push_back({&value, value.cbegin()});
    } else if (value.is_array()) {
      out.emplace_back().token = Token::BeginArray;
      stack.push_back({&value, value.cbegin()});
    } else {
      emit_scalar(value, out);
    }
  };
  visit(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->cend()) {
      out.emplace_back().token = frame.node->is_object() ? Token::EndObject : Token::EndArray;
      stack.pop_back();
      continue;
    }
    // Advanced before the child is visited, so the frame goes on with the following child when it
    // is on top of the stack again.
    auto item = frame.next++;
    if (frame.node->is_object()) {
      Event& key = out.emplace_back();
      key.token = Token::Key;
      key.text = item.key();
    }
    visit(*item);  // may grow the stack; `frame` is not used after this
  }
  out.emplace_back().token = Token::End;
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // bytes; as unsigned they are copied unchanged, which keeps UTF-8 sequences whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest digits that read back as the same number, written out in plain decimal notation
// and always with a decimal point: 1.5, 1000.0, 0.0000001, 18446744073709552000.0.
std::string describe_float(double value) {
  // The longest shortest-form double, -1.7976931348623157e+308, takes 24 characters, so the buffer
  // has room to spare.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const auto e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(std::string(scientific.substr(e + 1)));
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The value is 0.digits times 10^(exponent + 1).
  const int point = exponent + 1;
  std::string text;
  // The three layouts depend on where the decimal point falls. 0.00025 is 2.5e-04, so point is -3
  // and three zeros go before "25". 1500 has digits "15" and point 4, so two zeros and ".0"
  // follow. 12.5 has digits "125" and point 2, so the point splits them. Zero has digit "0" and
  // point 1 and gives "0.0".
  if (point <= 0) {
    text = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + text;
}

}  // namespace

Error::Error(std::string message, std::optional<Position> position)
    : message_(std::move(message)), position_(position), full_(with_position(message_, position_)) {}

// Reads the whole text at once, and the events own their strings, so the cursor does not need the
// text afterwards. Broken JSON does not throw here: it leaves a Failure event, so a wrong type
// earlier in the text is reported before the syntax error behind it.
Cursor Cursor::parse(std::string_view text) {
  auto events = std::make_shared<std::vector<Event>>();
  std::size_t taken = 0;
  Recorder recorder(text, &taken, *events);
  const char* start = text.data();
  // The true makes the parser insist that the input ends after the value; the false refuses
  // comments.
  const bool parsed = nlohmann::json::sax_parse(CountingIterator(start, start, &taken),
                                                CountingIterator(start + text.size(), start, &taken), &recorder,
                                                nlohmann::json::input_format_t::json, true, false);
  if (parsed) recorder.finish();
  return Cursor(std::move(events));
}

Cursor Cursor::of(const nlohmann::json& value) {
  return Cursor(std::make_shared<const std::vector<Event>>(events_of(value)));
}

// ordered_json keeps its keys in insertion order, where nlohmann::json walks them sorted, so the
// Key events of the two can come in a different order.
Cursor Cursor::of(const nlohmann::ordered_json& value) {
  return Cursor(std::make_shared<const std::vector<Event>>(events_of(value)));
}

const Event& Cursor::current() const {
  const Event& event = (*events_)[index_];
  if (event.token == Token::Failure) throw Error(event.text, event.position);
  return event;
}

// Stays put on End, and current throws at a Failure, so index_ cannot pass the last event. The
// reference points into the event list and remains good after the step.
const Event& Cursor::next() {
  const Event& event = current();
  if (event.token != Token::End) ++index_;
  return event;
}

// Takes one whole value: a scalar ends the loop after one round, a container once depth is back at
// 0. The cursor must stand on the value's first event; at a Key only the key would be taken, and
// at an EndObject the unsigned depth would wrap.
void Cursor::skip_value() {
  std::size_t depth = 0;
  do {
    switch (next().token) {
      case Token::BeginObject:
      case Token::BeginArray: ++depth; break;
      case Token::EndObject:
      case Token::EndArray: --depth; break;
      case Token::End: return;
      default: break;
    }
  } while (depth > 0);
}

std::string Cursor::describe() const {
  const Event& event = current();
  switch (event.token) {
    case Token::Null: return "null";
    case Token::Bool: return event.boolean ? "boolean `true`" : "boolean `false`";
    case Token::Unsigned: return "integer `" + std::to_string(event.unsigned_value) + "`";
    case Token::Integer: return "integer `" + std::to_string(event.integer_value) + "`";
    case Token::Float: return "floating point `" + describe_float(event.float_value) + "`";
    case Token::String: return describe_string(event.text);
    case Token::BeginObject: return "map";
    case Token::BeginArray: return "sequence";
    case Token::Key: return "key";
    case Token::EndObject:
    case Token::EndArray: return "end of a value";
    case Token::End:
    // current has already thrown for a Failure, so only End reaches the text below.
    case Token::Failure: break;
  }
  return "end of input";
}

// Asks for the current event first, so where the text itself is broken the syntax error is thrown
// instead of the given message.
void Cursor::fail(std::string message) const {
  const Event& event = current();
  throw Error(std::move(message), event.position);
}

void Cursor::fail_invalid_type(std::string_view expected) const {
  fail("invalid type: " + describe() + ", expected " + std::string(expected));
}

void Cursor::fail_invalid_value(std::string_view expected) const {
  fail("invalid value: " + describe() + ", expected " + std::string(expected));
}

// Recorder uses the same words when the parser finds more text after the value, so both cases read
// alike.
void Cursor::expect_end() const {
  if (peek() != Token::End) fail("trailing characters");
}

// The wording follows the number of names: two give "expected `a` or `b`", three give "expected
// one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, std::initializer_list<std::string_view> names) {
  std::string message = "unknown variant `" + std::string(found) + "`, ";
  if (names.size() == 0) return message + "there are no variants";
  if (names.size() == 1) return message + "expected `" + std::string(*names.begin()) + "`";
  if (names.size() == 2) {
    return message + "expected `" + std::string(*names.begin()) + "` or `" + std::string(*(names.begin() + 1)) + "`";
  }
  message += "expected one of ";
  bool first = true;
  for (const auto name : names) {
    if (!first) message += ", ";
    first = false;
    message += "`" + std::string(name) + "`";
  }
  return message;
}

// The result is the name's index in the list, so callers depend on the order in which they give
// the names. The cursor moves past the string only on a match; otherwise it still stands there,
// and the error carries the string's place.
std::size_t read_variant_name(Cursor& cursor, std::string_view expected, std::initializer_list<std::string_view> names) {
  if (cursor.peek() != Token::String) cursor.fail_invalid_type(expected);
  const std::string& found = cursor.current().text;
  std::size_t index = 0;
  for (const auto name : names) {
    if (name == found) {
      cursor.next();
      return index;
    }
    ++index;
  }
  cursor.fail(unknown_variant_message(found, names));
}

namespace detail {

// One given element for a two-field Point reads "invalid length 1, expected Point with 2
// elements".
std::string invalid_length_message(std::size_t given, std::string_view name, std::size_t fields) {
  return "invalid length " + std::to_string(given) + ", expected " + std::string(name) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string too_long_message(std::size_t length) {
  return "invalid length " + std::to_string(length) + ", expected fewer elements in array";
}

std::size_t find_tag(const Cursor& cursor, std::string_view tag, std::initializer_list<std::string_view> names) {
  // The copy moves on its own, so the caller's cursor stays on the BeginObject, where it must
  // stand, and can then read the object from its start.
  Cursor probe = cursor;
  probe.next();
  std::optional<std::size_t> found;
  // Goes on after a hit, which is how a second tag is noticed. For {"x":[1],"t":"b"} with tag t
  // and names a and b, x and its array are skipped and the result is 1.
  while (probe.peek() == Token::Key) {
    if (probe.current().text != tag) {
      probe.next();
      probe.skip_value();
      continue;
    }
    if (found) probe.fail("duplicate field `" + std::string(tag) + "`");
    probe.next();
    found = read_variant_name(probe, "variant identifier", names);
  }
  // The probe now stands on the event after the last member, so a missing tag is reported at the
  // object's end.
  if (!found) probe.fail("missing field `" + std::string(tag) + "`");
  return *found;
}

}  // namespace detail

}  // namespace vortan::json
