/*
 * Reads JSON into plain structs and pins both the values and the exact wording of the errors. Each
 * sample struct has a Reader specialisation that hands its field list to read_record, and a
 * variant goes through read_tagged; the same readers serve raw text and already parsed nlohmann
 * values. The helpers failure() and problem_of() turn a thrown Error into a string, with or
 * without its place, so that tests can compare whole messages. The specialisations must come
 * before the first read of their type.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>

namespace vortan::json {
namespace {

// Covers the three field rules at once: path and allocated_bytes are required, k may be null or
// absent, and replace falls back to false.
struct Sample {
  std::string path;
  std::uint64_t allocated_bytes = 0;
  std::optional<std::uint32_t> k;
  bool replace = false;
};

struct Manual {
  std::string price;
};
struct Market {
  std::uint32_t slippage_bps = 0;
};
using Pricing = std::variant<Manual, Market>;

// Nests a tagged variant in a record, so one read passes through both read_record and read_tagged.
struct Quote {
  std::uint64_t shard_bytes = 0;
  Pricing pricing;
};

// Its fields are all given fallbacks by the Reader, so a test can name just the member it is
// about.
struct Small {
  std::uint16_t port = 0;
  std::uint8_t byte = 0;
  std::int64_t signed_number = 0;
  std::vector<std::string> words;
  std::filesystem::path folder;
};

}  // namespace

// A specialisation has to sit in the namespace of its primary template, so the unnamed namespace
// is closed here and opened again after the last one.
template <>
struct Reader<Sample> {
  static Sample read(Cursor& cursor) {
    // The order of this list matters: it gives the positions when the record comes as an array,
    // and the first absent required field is the one reported. "struct R" is only the text shown
    // after "expected" in messages.
    return read_record<Sample>(cursor, "struct R", required("path", &Sample::path),
                               required("allocated_bytes", &Sample::allocated_bytes), nullable("k", &Sample::k),
                               defaulted("replace", &Sample::replace, false));
  }
};

template <>
struct Reader<Manual> {
  static Manual read(Cursor& cursor) { return read_record<Manual>(cursor, "struct Manual", required("price", &Manual::price)); }
};

template <>
struct Reader<Market> {
  static Market read(Cursor& cursor) {
    return read_record<Market>(cursor, "struct Market", required("slippage_bps", &Market::slippage_bps));
  }
};

template <>
struct Reader<Quote> {
  // Passed to required() as the reader for one field, because the variant needs its tag name and
  // alternatives, which the field's type alone does not supply.
  static Pricing pricing(Cursor& cursor) {
    // Names are matched to the variant's alternatives by position: "manual" is Manual at index 0
    // and "market" is Market at index 1. Reordering one list without the other would build the
    // wrong type.
    return read_tagged<Pricing>(cursor, "internally tagged enum PricingReq", "mode", {"manual", "market"});
  }
  static Quote read(Cursor& cursor) {
    return read_record<Quote>(cursor, "struct R", required("shard_bytes", &Quote::shard_bytes),
                              required("pricing", &Quote::pricing, &pricing));
  }
};

template <>
struct Reader<Small> {
  static Small read(Cursor& cursor) {
    // Each fallback is spelled with the field's exact type, for example std::uint16_t{0}, instead
    // of a plain int literal.
    return read_record<Small>(cursor, "struct Small", defaulted("port", &Small::port, std::uint16_t{0}),
                              defaulted("byte", &Small::byte, std::uint8_t{0}),
                              defaulted("signed_number", &Small::signed_number, std::int64_t{0}),
                              defaulted("words", &Small::words, std::vector<std::string>{}),
                              defaulted("folder", &Small::folder, std::filesystem::path{}));
  }
};

namespace {

// The whole message, place included, of reading `input` as T.
template <class T = Sample, class Input>
std::string failure(const Input& input) {
  // A successful read yields "no error", so a test that expected a failure shows a readable
  // mismatch instead of passing silently.
  try {
    (void)read<T>(input);
  } catch (const Error& error) {
    // what() includes the line and column when the input was text; message(), used by
    // problem_of(), leaves them out.
    return error.what();
  }
  return "no error";
}

std::string text_error(std::string_view text) { return failure(text); }
std::string value_error(const nlohmann::json& value) { return failure(value); }

// The problem alone.
template <class T>
std::string problem_of(std::string_view text) {
  try {
    (void)read<T>(text);
  } catch (const Error& error) {
    return error.message();
  }
  return "no error";
}

TEST(JsonReader, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // The unknown member "note" sits between known ones and holds nested values, so it must be
  // skipped to its very end for the next key to be found.
  const auto sample = read<Sample>(R"({"replace":true,"note":{"deep":[1,{"x":null}]},"allocated_bytes":7,"path":"/a"})");
  EXPECT_EQ(sample.path, "/a");
  EXPECT_EQ(sample.allocated_bytes, 7u);
  EXPECT_FALSE(sample.k.has_value());
  EXPECT_TRUE(sample.replace);
}

TEST(JsonReader, NullableFieldsTakeNullAsAbsentAndDefaultedFieldsTheirFallback) {
  const auto sample = read<Sample>(R"({"path":"p","allocated_bytes":1,"k":null})");
  EXPECT_FALSE(sample.k.has_value());
  EXPECT_FALSE(sample.replace);
  // The largest 32-bit value still fits k; the next test shows 4294967296 refused.
  EXPECT_EQ(read<Sample>(R"({"path":"p","allocated_bytes":1,"k":4294967295})").k, 4294967295u);
}

TEST(JsonReader, MessagesNameTheProblemAndItsPlaceInTheText) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "missing field `path` at line 1 column 2"},
      {"{\"path\":\"p\"}", "missing field `allocated_bytes` at line 1 column 12"},
      {"{\n  \"path\": \"p\",\n  \"path\": \"q\"\n}", "duplicate field `path` at line 3 column 8"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"path":"p","allocated_bytes":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"path":"p","allocated_bytes":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
      {R"({"path":"p","allocated_bytes":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 33"},
      {R"({"path":"p","allocated_bytes":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 33"},
      {R"({"path":"p","allocated_bytes":1,"k":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 46"},
      {R"({"path":"p","allocated_bytes":1,"replace":null})",
       "invalid type: null, expected a boolean at line 1 column 46"},
      {"null", "invalid type: null, expected struct R at line 1 column 4"},
      {R"({"path":"p","allocated_bytes":1} x)", "trailing characters at line 1 column 34"},
      {R"({"path":"p","allocated_bytes":1}{})", "trailing characters at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.text), c.message) << c.text;
}

TEST(JsonReader, TheFirstProblemInTheTextIsReportedBeforeALaterSyntaxError) {
  // The text also breaks off after the comma, but the wrong type at column 9 comes first and wins.
  // This holds only while values are checked as the text is parsed, not after a full parse.
  EXPECT_EQ(text_error(R"({"path":5,)"), "invalid type: integer `5`, expected a string at line 1 column 9");
  EXPECT_EQ(text_error(R"({"path":"p",)"),
            "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 12");
  // With no character consumed, the column is 0.
  EXPECT_NE(text_error("").find("at line 1 column 0"), std::string::npos);
  EXPECT_NE(text_error("{\"path\" \"p\"}").find("syntax error"), std::string::npos);
}

TEST(JsonReader, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_EQ(read<Sample>("\r\n\t {\"path\":\"p\",\"allocated_bytes\":2} \r\n\t").allocated_bytes, 2u);
  // The first number is complete and valid, so the complaint is about what follows it.
  EXPECT_EQ(problem_of<std::uint64_t>("12 13"), "trailing characters");
  EXPECT_EQ(read<std::uint64_t>("12"), 12u);
}

TEST(JsonReader, ParsedValuesGiveTheSameMessagesWithoutAPlace) {
  using nlohmann::json;
  EXPECT_EQ(value_error(json(nullptr)), "invalid type: null, expected struct R");
  EXPECT_EQ(value_error(json::object()), "missing field `path`");
  // Keys are visited in ascending order: `allocated_bytes` sorts before `path`.
  EXPECT_EQ(value_error(json{{"path", 1}, {"allocated_bytes", "x"}}),
            "invalid type: string \"x\", expected u64");
  EXPECT_EQ(value_error(json{{"path", "p"}, {"allocated_bytes", 1.5}}),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(value_error(json{{"path", "p"}, {"allocated_bytes", true}}), "invalid type: boolean `true`, expected u64");
  // allocated_bytes is absent as well, yet the wrong type is reported: missing fields are looked
  // for once the members present have been read.
  EXPECT_EQ(value_error(json{{"path", json::object()}}), "invalid type: map, expected a string");
  EXPECT_EQ(value_error(json{{"path", json::array()}}), "invalid type: sequence, expected a string");
  // Names are case-sensitive, so "Path" is skipped as an unknown member and the required field
  // counts as missing.
  EXPECT_EQ(value_error(json{{"Path", "p"}, {"allocated_bytes", 1}}), "missing field `path`");
  // ordered_json is a separate type that keeps insertion order, and it is accepted as input too.
  const auto ordered = read<Sample>(nlohmann::ordered_json{{"path", "p"}, {"allocated_bytes", 3}});
  EXPECT_EQ(ordered.allocated_bytes, 3u);
}

TEST(JsonReader, RecordsGivenAsArraysFollowFieldOrder) {
  using nlohmann::json;
  const auto full = read<Sample>(R"(["/p", 1000, 3, true])");
  EXPECT_EQ(full.path, "/p");
  EXPECT_EQ(full.allocated_bytes, 1000u);
  EXPECT_EQ(full.k, 3u);
  EXPECT_TRUE(full.replace);
  // A trailing field with a fallback may be left off; a nullable one needs its null.
  const auto short_form = read<Sample>(R"(["/p", 1000, null])");
  EXPECT_FALSE(short_form.k.has_value());
  EXPECT_FALSE(short_form.replace);
  // Two elements fill path and allocated_bytes; the third position belongs to k, which has no
  // fallback in array form, so the length is the error.
  EXPECT_EQ(value_error(json::array({"/p", 1000})), "invalid length 2, expected struct R with 4 elements");
  EXPECT_EQ(value_error(json::array({"/p"})), "invalid length 1, expected struct R with 4 elements");
  // Too many elements get a different wording from too few, and the length reported is the whole
  // array's, 5.
  EXPECT_EQ(value_error(json::array({"/p", 1, nullptr, false, 5})), "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(problem_of<Manual>(R"([])"), "invalid length 0, expected struct Manual with 1 element");
}

TEST(JsonReader, TaggedVariantsFindTheirTagAnywhereInTheObject) {
  // slippage_bps comes before the tag, so it has to be kept until "mode" tells which alternative
  // will read it.
  const auto market = read<Quote>(R"({"pricing":{"slippage_bps":300,"mode":"market"},"shard_bytes":64})");
  ASSERT_TRUE(std::holds_alternative<Market>(market.pricing));
  EXPECT_EQ(std::get<Market>(market.pricing).slippage_bps, 300u);
  const auto manual = read<Quote>(R"({"shard_bytes":64,"pricing":{"mode":"manual","price":"12"}})");
  ASSERT_TRUE(std::holds_alternative<Manual>(manual.pricing));
  EXPECT_EQ(std::get<Manual>(manual.pricing).price, "12");

  struct Case {
    const char* pricing;
    const char* message;
  };
  const Case cases[] = {
      {R"({"mode":"market"})", "missing field `slippage_bps`"},
      {R"({"mode":"limit"})", "unknown variant `limit`, expected `manual` or `market`"},
      {R"({"price":"1"})", "missing field `mode`"},
      {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("market")", "invalid type: string \"market\", expected internally tagged enum PricingReq"},
      {R"({"mode":"manual","mode":"manual","price":"1"})", "duplicate field `mode`"},
  };
  for (const auto& c : cases) {
    // Wraps the case in a valid outer object. problem_of() is used because the place is not what
    // these rows are about.
    const std::string text = std::string(R"({"shard_bytes":1,"pricing":)") + c.pricing + "}";
    EXPECT_EQ(problem_of<Quote>(text), c.message) << text;
  }
}

TEST(JsonReader, NumberFormsAndRanges) {
  // The lowest signed 64-bit value, next to the highest values of the two unsigned fields, shows
  // that the limits themselves are accepted.
  EXPECT_EQ(read<Small>(R"({"port":65535,"byte":255,"signed_number":-9223372036854775808})").signed_number,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read<std::uint64_t>("-0"), 0u);
  EXPECT_EQ(problem_of<Small>(R"({"port":65536})"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(problem_of<Small>(R"({"port":-1})"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(problem_of<Small>(R"({"byte":256})"), "invalid value: integer `256`, expected u8");
  // One above the signed maximum: still an integer to the parser, so the complaint is about its
  // value and not its type.
  EXPECT_EQ(problem_of<Small>(R"({"signed_number":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64");
  // One above the unsigned 64-bit maximum no longer fits an integer, so it is parsed as floating
  // point. The message therefore speaks of a wrong type and shows the rounded number.
  EXPECT_EQ(problem_of<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  EXPECT_EQ(problem_of<std::uint64_t>("1.0"), "invalid type: floating point `1.0`, expected u64");
}

TEST(JsonReader, ListsPathsAndStringDescriptions) {
  const auto small = read<Small>(R"({"words":["a","b"],"folder":"/srv/x"})");
  EXPECT_EQ(small.words, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(small.folder, std::filesystem::path("/srv/x"));
  EXPECT_EQ(problem_of<Small>(R"({"words":"a b"})"), "invalid type: string \"a b\", expected a sequence");
  EXPECT_EQ(problem_of<Small>(R"({"words":[1]})"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(problem_of<Small>(R"({"folder":5})"), "invalid type: integer `5`, expected path string");
  EXPECT_EQ(problem_of<std::uint64_t>(R"("a\"b\\c\n\u0001")"),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u64");
}

TEST(JsonReader, VariantNames) {
  auto read_mode = [](std::string_view text) {
    Cursor cursor = Cursor::parse(text);
    // Returns the position in the list and not the name, so "wsl" gives 1 and callers depend on
    // the order. Matching is case-sensitive, as "Mock" shows below.
    return read_variant_name(cursor, "enum ProverMode", {"native", "wsl", "mock"});
  };
  EXPECT_EQ(read_mode(R"("wsl")"), 1u);
  try {
    read_mode(R"("Mock")");
    FAIL();
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "unknown variant `Mock`, expected one of `native`, `wsl`, `mock`");
  }
  // The wording follows the number of names: one stands alone, two are joined by "or", and three
  // are listed after "one of".
  EXPECT_EQ(unknown_variant_message("x", {"a"}), "unknown variant `x`, expected `a`");
}

TEST(JsonReader, DeepNestingInSkippedMembersIsHandledWithoutRecursion) {
  // Fifty thousand levels would risk exhausting the stack if skipping used one call per level.
  std::string deep(50000, '[');
  deep += std::string(50000, ']');
  const auto sample = read<Sample>(R"({"path":"p","allocated_bytes":1,"junk":)" + deep + "}");
  EXPECT_EQ(sample.path, "p");
  const auto parsed = nlohmann::json::parse(deep);
  // The outer array is taken as a record in array form, so its first element, again an array, is
  // read as path and refused there without going deeper.
  EXPECT_EQ(value_error(parsed), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace vortan::json
