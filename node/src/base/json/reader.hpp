// The node's one strict reader of typed records from JSON: the configuration file, peer headers,
// relay lists, peer addresses and command arguments all read through it. A record is
// described by its fields; the reader takes its members in any order, refuses a field given
// twice, names the first missing one, skips members it does not know, takes null as absent for
// nullable fields, checks the kind and range of every number, also reads a record given as an
// array of its values, and reads internally tagged variants. Its messages name the problem and,
// for text, the line and column ("missing field `chain` at line 1 column 2").
//
// Reading is pure; a Cursor is used by one thread at a time.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vortan::json {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes from the start of the line to the end of the token, from 1
};

// A reading failure: the problem, and where in the text it was found (none for a value that was
// already parsed).
class Error : public std::exception {
 public:
  Error(std::string message, std::optional<Position> position);

  // The problem alone: "missing field `chain`".
  const std::string& message() const noexcept { return message_; }
  const std::optional<Position>& position() const noexcept { return position_; }
  // The problem and its place: "missing field `chain` at line 1 column 2".
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  std::string message_;
  std::optional<Position> position_;
  std::string full_;
};

enum class Token : std::uint8_t {
  Null,
  Bool,
  Unsigned,  // a whole number from 0 to 2^64 - 1
  Integer,   // a whole number written with a minus sign, within the signed 64-bit range
  Float,     // a number with a fraction or an exponent, or a whole number out of both ranges
  String,
  BeginObject,
  Key,
  EndObject,
  BeginArray,
  EndArray,
  End,       // the end of the input
  Failure,   // a syntax error of the text; nothing follows it
};

struct Event {
  Token token = Token::End;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer_value = 0;
  double float_value = 0;
  std::string text;  // a string's or a key's text; the description of a syntax error
  std::optional<Position> position;
};

// A reading position in one JSON value, held as the sequence of its tokens. Copies share the
// tokens and read independently, so a reader can look ahead with a copy.
class Cursor {
 public:
  // Parses the text. A syntax error does not throw here: it is reported when the reader reaches
  // it, so a problem earlier in the text is reported first.
  static Cursor parse(std::string_view text);
  // A value that was parsed already; its object members come in the value's own order.
  static Cursor of(const nlohmann::json& value);
  static Cursor of(const nlohmann::ordered_json& value);

  // The next token, not consumed. Throws the syntax error when the reader has reached it.
  Token peek() const { return current().token; }
  // The next token's event, not consumed. Throws like peek().
  const Event& current() const;
  // Consumes the next token and returns its event.
  const Event& next();
  // Consumes one whole value, members and elements included.
  void skip_value();

  // The next value as error messages describe it: "null", "boolean `true`", "integer `-1`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // Each throws an Error positioned at the next token.
  [[noreturn]] void fail(std::string message) const;
  // "invalid type: {describe()}, expected {expected}"
  [[noreturn]] void fail_invalid_type(std::string_view expected) const;
  // "invalid value: {describe()}, expected {expected}"
  [[noreturn]] void fail_invalid_value(std::string_view expected) const;

  // Requires that the value has been read whole and that only white space follows it.
  void expect_end() const;

 private:
  explicit Cursor(std::shared_ptr<const std::vector<Event>> events) : events_(std::move(events)) {}

  std::shared_ptr<const std::vector<Event>> events_;
  std::size_t index_ = 0;
};

// How a value of type T is read: a specialization gives `static T read(Cursor&)`, which consumes
// exactly one value or throws an Error.
template <class T>
struct Reader;

template <class T>
T read_value(Cursor& cursor) {
  return Reader<T>::read(cursor);
}

// The whole text is one value of T; only white space may follow it.
template <class T>
T read(std::string_view text) {
  Cursor cursor = Cursor::parse(text);
  T value = Reader<T>::read(cursor);
  cursor.expect_end();
  return value;
}

// A value that was parsed already (a command's argument, for example).
template <class T, class Json>
  requires(std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>)
T read(const Json& value) {
  Cursor cursor = Cursor::of(value);
  return Reader<T>::read(cursor);
}

// ---------------------------------------------------------------------------------------------
// Plain values.

namespace detail {

template <class U>
U read_whole_number(Cursor& cursor, std::string_view expected) {
  const Event& event = cursor.current();
  if (event.token == Token::Unsigned) {
    if constexpr (std::is_signed_v<U>) {
      if (event.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<U>::max())) {
        cursor.fail_invalid_value(expected);
      }
    } else {
      if (event.unsigned_value > std::numeric_limits<U>::max()) cursor.fail_invalid_value(expected);
    }
    return static_cast<U>(cursor.next().unsigned_value);
  }
  if (event.token == Token::Integer) {
    if constexpr (std::is_signed_v<U>) {
      if (event.integer_value < std::numeric_limits<U>::min()) cursor.fail_invalid_value(expected);
    } else {
      if (event.integer_value < 0) cursor.fail_invalid_value(expected);
    }
    return static_cast<U>(cursor.next().integer_value);
  }
  cursor.fail_invalid_type(expected);
}

}  // namespace detail

template <>
struct Reader<std::uint64_t> {
  static std::uint64_t read(Cursor& cursor) { return detail::read_whole_number<std::uint64_t>(cursor, "u64"); }
};
template <>
struct Reader<std::uint32_t> {
  static std::uint32_t read(Cursor& cursor) { return detail::read_whole_number<std::uint32_t>(cursor, "u32"); }
};
template <>
struct Reader<std::uint16_t> {
  static std::uint16_t read(Cursor& cursor) { return detail::read_whole_number<std::uint16_t>(cursor, "u16"); }
};
template <>
struct Reader<std::uint8_t> {
  static std::uint8_t read(Cursor& cursor) { return detail::read_whole_number<std::uint8_t>(cursor, "u8"); }
};
template <>
struct Reader<std::int64_t> {
  static std::int64_t read(Cursor& cursor) { return detail::read_whole_number<std::int64_t>(cursor, "i64"); }
};

template <>
struct Reader<bool> {
  static bool read(Cursor& cursor) {
    if (cursor.peek() != Token::Bool) cursor.fail_invalid_type("a boolean");
    return cursor.next().boolean;
  }
};

template <>
struct Reader<std::string> {
  static std::string read(Cursor& cursor) {
    if (cursor.peek() != Token::String) cursor.fail_invalid_type("a string");
    return cursor.next().text;
  }
};

// A file-system path, given as a string.
template <>
struct Reader<std::filesystem::path> {
  static std::filesystem::path read(Cursor& cursor) {
    if (cursor.peek() != Token::String) cursor.fail_invalid_type("path string");
    return std::filesystem::path(cursor.next().text);
  }
};

// null is none; anything else is read as T.
template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(Cursor& cursor) {
    if (cursor.peek() == Token::Null) {
      cursor.next();
      return std::nullopt;
    }
    return Reader<T>::read(cursor);
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::vector<T> read(Cursor& cursor) {
    if (cursor.peek() != Token::BeginArray) cursor.fail_invalid_type("a sequence");
    cursor.next();
    std::vector<T> items;
    while (cursor.peek() != Token::EndArray) items.push_back(Reader<T>::read(cursor));
    cursor.next();
    return items;
  }
};

// A string naming one of `names`; returns its index. Anything but a string fails as an invalid
// type of `expected`; another string fails with "unknown variant `x`, expected ...".
std::size_t read_variant_name(Cursor& cursor, std::string_view expected, std::initializer_list<std::string_view> names);

// "unknown variant `x`, expected `a` or `b`" (and the forms for one name and for three or more).
std::string unknown_variant_message(std::string_view found, std::initializer_list<std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Records.

enum class Presence {
  Required,   // must be present, exactly once
  Nullable,   // absent or null: none
  Defaulted,  // absent: the fallback; null is refused like any value of the wrong type
};

template <class T, class M, class V>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  V (*read)(Cursor&);
  M fallback{};
};

template <class T, class M>
Field<T, M, M> required(std::string_view key, M T::*member, M (*form)(Cursor&) = &read_value<M>) {
  return {key, member, Presence::Required, form, M{}};
}

template <class T, class V>
Field<T, std::optional<V>, V> nullable(std::string_view key, std::optional<V> T::*member,
                                       V (*form)(Cursor&) = &read_value<V>) {
  return {key, member, Presence::Nullable, form, std::nullopt};
}

template <class T, class M>
Field<T, M, M> defaulted(std::string_view key, M T::*member, M fallback, M (*form)(Cursor&) = &read_value<M>) {
  return {key, member, Presence::Defaulted, form, std::move(fallback)};
}

namespace detail {

std::string invalid_length_message(std::size_t given, std::string_view name, std::size_t fields);
std::string too_long_message(std::size_t length);

template <class T, class M, class V>
void read_field(Cursor& cursor, T& out, const Field<T, M, V>& field) {
  if constexpr (!std::is_same_v<M, V>) {  // a nullable field, held as std::optional<V>
    if (cursor.peek() == Token::Null) {
      cursor.next();
      out.*field.member = std::nullopt;
      return;
    }
  }
  out.*field.member = field.read(cursor);
}

// Fills a field that was not given; false when it is required.
template <class T, class M, class V>
bool fill_absent(T& out, const Field<T, M, V>& field) {
  switch (field.presence) {
    case Presence::Required: return false;
    case Presence::Nullable: out.*field.member = M{}; return true;
    case Presence::Defaulted: out.*field.member = field.fallback; return true;
  }
  return false;
}

template <class T, class Fields, std::size_t... Is>
T read_record_object(Cursor& cursor, const Fields& fields, std::index_sequence<Is...>) {
  constexpr std::size_t count = sizeof...(Is);
  T out{};
  std::array<bool, count> seen{};
  cursor.next();
  while (cursor.peek() == Token::Key) {
    const std::string& key = cursor.current().text;
    std::size_t index = count;
    ((index == count && std::get<Is>(fields).key == key ? (index = Is, true) : false), ...);
    if (index == count) {
      cursor.next();
      cursor.skip_value();
      continue;
    }
    if (seen[index]) cursor.fail("duplicate field `" + key + "`");
    cursor.next();
    ((Is == index ? (read_field(cursor, out, std::get<Is>(fields)), true) : false), ...);
    seen[index] = true;
  }
  // The first required field not seen, in declaration order, is the one reported.
  auto settle = [&](const auto& field, bool was_seen) {
    if (!was_seen && !fill_absent(out, field)) cursor.fail("missing field `" + std::string(field.key) + "`");
  };
  (settle(std::get<Is>(fields), seen[Is]), ...);
  cursor.next();
  return out;
}

template <class T, class Fields, std::size_t... Is>
T read_record_array(Cursor& cursor, std::string_view name, const Fields& fields, std::index_sequence<Is...>) {
  constexpr std::size_t count = sizeof...(Is);
  T out{};
  std::size_t given = 0;
  cursor.next();
  // An element may be left off only at the end, and only for a field with a fallback.
  auto take = [&](const auto& field) {
    if (cursor.peek() == Token::EndArray) {
      if (field.presence != Presence::Defaulted) cursor.fail(invalid_length_message(given, name, count));
      fill_absent(out, field);
      return;
    }
    read_field(cursor, out, field);
    ++given;
  };
  (take(std::get<Is>(fields)), ...);
  if (cursor.peek() != Token::EndArray) {
    Cursor rest = cursor;
    std::size_t length = given;
    while (rest.peek() != Token::EndArray) {
      rest.skip_value();
      ++length;
    }
    rest.fail(too_long_message(length));
  }
  cursor.next();
  return out;
}

}  // namespace detail

// Reads a record T (default-constructible) from an object, or from an array of its values in
// field order. `name` is how messages call the record ("struct R").
template <class T, class... Fs>
T read_record(Cursor& cursor, std::string_view name, const Fs&... fields) {
  const auto all = std::forward_as_tuple(fields...);
  switch (cursor.peek()) {
    case Token::BeginObject: return detail::read_record_object<T>(cursor, all, std::index_sequence_for<Fs...>{});
    case Token::BeginArray:
      return detail::read_record_array<T>(cursor, name, all, std::index_sequence_for<Fs...>{});
    default: cursor.fail_invalid_type(name);
  }
}

// Reads an internally tagged variant: an object whose member `tag` holds the name of the variant
// (names[i] is alternative i), beside the variant's own fields, which Reader<alternative>
// reads from the same object (the tag, being no field of it, is skipped there). `name` is how
// messages call the variant ("internally tagged enum PricingReq").
template <class Variant>
Variant read_tagged(Cursor& cursor, std::string_view name, std::string_view tag,
                    std::initializer_list<std::string_view> names);

namespace detail {

// The index of the variant named by the object's `tag` member. Requires: at an object.
std::size_t find_tag(const Cursor& cursor, std::string_view tag, std::initializer_list<std::string_view> names);

template <class Variant, std::size_t... Is>
Variant read_alternative(Cursor& cursor, std::size_t index, std::index_sequence<Is...>) {
  std::optional<Variant> out;
  ((Is == index ? (out.emplace(std::in_place_index<Is>, Reader<std::variant_alternative_t<Is, Variant>>::read(cursor)),
                   true)
                : false),
   ...);
  return std::move(*out);
}

}  // namespace detail

template <class Variant>
Variant read_tagged(Cursor& cursor, std::string_view name, std::string_view tag,
                    std::initializer_list<std::string_view> names) {
  if (cursor.peek() != Token::BeginObject) cursor.fail_invalid_type(name);
  const std::size_t index = detail::find_tag(cursor, tag, names);
  return detail::read_alternative<Variant>(cursor, index, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

}  // namespace vortan::json
