#include "vl_core/json.h"

#include "vl_core/debug.h"

#include <gtest/gtest.h>

#include <random>

using namespace vl_core::json;

namespace {

std::string error_of(std::string_view text, int depth = DEFAULT_DEPTH) {
  auto v = parse(text, depth);
  if (v.ok()) return "<parsed>";
  return v.error().text();
}

const std::string FFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"tRue", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonParse, RecursionLimitAtTheExactDepth) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(parse(nested(128), 128).ok());
  EXPECT_EQ(error_of(nested(129), 128), "recursion limit exceeded at line 1 column 129");
  // Objects count the same; a deep text does not exhaust the stack.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(127, '}')).ok());
  EXPECT_EQ(error_of(objects + "{\"a\":1" + std::string(128, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(objects.size() + 1));
  EXPECT_EQ(error_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersAndDescriptions) {
  struct Case {
    std::string text;
    Value::Kind kind;
    std::string described;
  };
  const Case cases[] = {
      {"0", Value::Kind::UInt, "integer `0`"},
      {"18446744073709551615", Value::Kind::UInt, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Kind::Float, "floating point `18446744073709552000.0`"},
      {"9999999999999999999", Value::Kind::UInt, "integer `9999999999999999999`"},
      {"-9999999999999999999", Value::Kind::Float, "floating point `-10000000000000000000.0`"},
      {"-9223372036854775807", Value::Kind::Int, "integer `-9223372036854775807`"},
      {"-1", Value::Kind::Int, "integer `-1`"},
      {"-9223372036854775808", Value::Kind::Int, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Kind::Float, "floating point `-9223372036854776000.0`"},
      {"-0", Value::Kind::Float, "floating point `-0.0`"},
      {"0.0", Value::Kind::Float, "floating point `0.0`"},
      {"1.5", Value::Kind::Float, "floating point `1.5`"},
      {"-2.25", Value::Kind::Float, "floating point `-2.25`"},
      {"1e2", Value::Kind::Float, "floating point `100.0`"},
      {"1E-2", Value::Kind::Float, "floating point `0.01`"},
      {"1.25e-7", Value::Kind::Float, "floating point `0.000000125`"},
      {"1e-400", Value::Kind::Float, "floating point `0.0`"},
      {"0.1", Value::Kind::Float, "floating point `0.1`"},
      {"true", Value::Kind::Bool, "boolean `true`"},
      {"false", Value::Kind::Bool, "boolean `false`"},
      {"null", Value::Kind::Null, "null"},
      {"\"a\\\"b\\n\"", Value::Kind::String, "string \"a\\\"b\\n\""},
      {"[1]", Value::Kind::Array, "sequence"},
      {"{}", Value::Kind::Object, "map"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(describe(*v), c.described) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_uint(), UINT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

TEST(JsonParse, StringsEscapesAndSurrogates) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"raw \xC3\xA9 \xF0\x9F\x98\x80 \x7f\"", "raw \xC3\xA9 \xF0\x9F\x98\x80 \x7f"},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

TEST(JsonParse, ObjectsKeepOrderRepeatsAndPositions) {
  auto v = parse("{\"b\":1,\n \"a\":[true,{}], \"b\":null}");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_TRUE(o[2].value.is_null());
  EXPECT_EQ(o[1].key_end.line, 2u);
  EXPECT_EQ(o[1].key_end.column, 4u);
  EXPECT_EQ(o[1].value.end.column, 14u);
  EXPECT_EQ(v->end.line, 2u);
  EXPECT_EQ(v->end.column, 25u);
}

TEST(JsonParse, LongTextsParseInLinearTime) {
  // Every value records its end position; counting lines from the start each
  // time would take minutes here.
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) text += i ? ",\n1" : "1";
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_array().size(), 100000u);
  EXPECT_EQ(v->as_array().back().end.line, 100000u);
}

TEST(JsonRead, FieldValueFailures) {
  struct Case {
    std::string text;
    std::string error;
  };
  auto run = [](const std::string& text, const std::string& which) -> std::string {
    auto v = parse(text);
    if (!v.ok()) return "parse: " + v.error().text();
    JsonError e;
    if (which == "u16") e = read_u16(*v).ok() ? JsonError{"ok", {}} : read_u16(*v).error();
    if (which == "u32") e = read_u32(*v).ok() ? JsonError{"ok", {}} : read_u32(*v).error();
    if (which == "u64") e = read_u64(*v).ok() ? JsonError{"ok", {}} : read_u64(*v).error();
    if (which == "i32") e = read_i32(*v).ok() ? JsonError{"ok", {}} : read_i32(*v).error();
    if (which == "bool") e = read_bool(*v).ok() ? JsonError{"ok", {}} : read_bool(*v).error();
    if (which == "string") e = read_string(*v).ok() ? JsonError{"ok", {}} : read_string(*v).error();
    return e.text();
  };
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"65535", "u16", "ok"},
      {"65536", "u16", "invalid value: integer `65536`, expected u16"},
      {"-1", "u16", "invalid value: integer `-1`, expected u16"},
      {"1.0", "u16", "invalid type: floating point `1.0`, expected u16"},
      {"4294967295", "u32", "ok"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "u64", "ok"},
      {"\"7\"", "u64", "invalid type: string \"7\", expected u64"},
      {"-2147483648", "i32", "ok"},
      {"2147483648", "i32", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32"},
      {"null", "bool", "invalid type: null, expected a boolean"},
      {"[]", "string", "invalid type: sequence, expected a string"},
      {"{}", "string", "invalid type: map, expected a string"},
  };
  for (const auto& [text, which, want] : cases) EXPECT_EQ(run(text, which), want) << text << " as " << which;

  // With positions, a value's failure names where the value ended.
  auto v = parse("[1,\n  70000]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(read_u16(v->as_array()[1], true).error().text(),
            "invalid value: integer `70000`, expected u16 at line 2 column 7");
}

TEST(JsonRead, RecordsNamesAndLists) {
  static constexpr Field FIELDS[] = {{"a"}, {"b", Presence::Optional}, {"c", Presence::NullWhenAbsent}};
  auto read = [](std::string_view text) -> std::string {
    auto v = parse(text);
    if (!v.ok()) return v.error().text();
    uint32_t a = 0;
    auto st = read_record(
        std::move(*v), FIELDS, "struct R", "struct R with 3 elements",
        [&](size_t i, Value& f) -> JStatus {
          if (i == 0) return assign(a, read_u32(f));
          return vl_core::ok_unit;
        });
    return st.ok() ? "a=" + std::to_string(a) : st.error().text();
  };
  EXPECT_EQ(read(R"({"c":null,"x":[1],"a":3})"), "a=3");
  EXPECT_EQ(read(R"({"a":3,"x":1,"x":2})"), "a=3");  // unknown keys may repeat
  EXPECT_EQ(read(R"({"b":1})"), "missing field `a`");
  EXPECT_EQ(read(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ(read(R"([4,null,null])"), "a=4");
  EXPECT_EQ(read(R"([4])"), "invalid length 1, expected struct R with 3 elements");
  EXPECT_EQ(read(R"([4,1])"), "invalid length 2, expected struct R with 3 elements");
  EXPECT_EQ(read(R"([4,1,2,3])"), "invalid length 4, expected 3 elements in sequence");
  EXPECT_EQ(read(R"("r")"), "invalid type: string \"r\", expected struct R");

  static constexpr std::string_view NAMES[] = {"x", "y"};
  EXPECT_EQ(*read_name(*parse("\"y\""), NAMES, "enum E"), 1u);
  EXPECT_EQ(read_name(*parse("\"z\""), NAMES, "enum E").error().text(), "unknown variant `z`, expected `x` or `y`");
  EXPECT_EQ(read_name(*parse("0"), NAMES, "enum E").error().text(), "invalid type: integer `0`, expected enum E");

  auto list = parse("[1,2,-3]");
  auto r = read_list<uint32_t>(*list, [](Value& e) { return read_u32(e); });
  EXPECT_EQ(r.error().text(), "invalid value: integer `-3`, expected u32");
  EXPECT_EQ(elements(1), "1 element");
  EXPECT_EQ(elements(0), "0 elements");
}

TEST(JsonTagged, TagAnywhereOnceAndOnlyKnown) {
  static constexpr std::string_view NAMES[] = {"a", "b"};
  const TagSpec tagging{"k", NAMES, "internally tagged enum E", true, "variant index 0 <= i < 2"};
  struct Case {
    std::string text;
    std::string result;  // variant index, or the error text
  };
  const Case cases[] = {
      {R"({"k":"b","z":1})", "1"},
      {R"({"z":1,"k":"a"})", "0"},
      {R"(["b",1,2])", "1"},
      {R"({"k":"a","k":"a"})", "duplicate field `k` at line 1 column 12"},
      {R"({"z":1})", "missing field `k` at line 1 column 7"},
      {R"({"k":"c"})", "unknown variant `c`, expected `a` or `b` at line 1 column 8"},
      {R"({"k":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 6"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum E at line 1 column 4"},
      {R"({"k":"a"} 1)", "trailing characters at line 1 column 11"},
      // Escaped keys and names read as their decoded text.
      {R"({"\u006b":"\u0062"})", "1"},
      {R"({"k":"\u00e9"})", "unknown variant `\xc3\xa9`, expected `a` or `b` at line 1 column 13"},
      {R"({"k":"a\"})", "EOF while parsing a string at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto b = read_tagged_text(c.text, tagging);
    EXPECT_EQ(b.ok() ? std::to_string(b->variant) : b.error().text(), c.result) << c.text;
  }
  auto kept = read_tagged_text(R"({"\u007a":1,"k":"a","y\n":[2]})", tagging);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->members.size(), 2u);
  EXPECT_EQ(kept->members[0].key, "z");
  EXPECT_EQ(kept->members[1].key, "y\n");
  EXPECT_EQ(kept->members[1].value.as_array()[0].as_uint(), 2u);
  // A nested tag may be the variant's number; positions are not known there.
  EXPECT_EQ(read_tagged(*parse(R"({"k":1})"), tagging)->variant, 1u);
  EXPECT_EQ(read_tagged(*parse(R"({"k":2})"), tagging).error().text(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(read_tagged(*parse(R"({"k":-1})"), tagging).error().text(), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(read_tagged(*parse(R"([])"), tagging).error().text(), "missing field `k`");
  auto unit = read_tagged(*parse(R"(["a",1])"), tagging);
  EXPECT_EQ(read_unit(*unit).error().text(), "invalid length 1, expected 0 elements in sequence");
}

TEST(JsonWrite, CompactAndPretty) {
  auto build = [](Writer::Style style) {
    std::string out;
    Writer w(out, style);
    w.begin_object()
        .member_u("version", 2)
        .key("id").null()
        .key("list").begin_array().number(1).number_signed(-2).boolean(false).end_array()
        .key("empty").begin_object().end_object()
        .key("none").begin_array().end_array()
        .member("s", "x")
        .end_object();
    return out;
  };
  EXPECT_EQ(build(Writer::Style::Compact), R"({"version":2,"id":null,"list":[1,-2,false],"empty":{},"none":[],"s":"x"})");
  EXPECT_EQ(build(Writer::Style::Pretty),
            "{\n  \"version\": 2,\n  \"id\": null,\n  \"list\": [\n    1,\n    -2,\n    false\n  ],\n"
            "  \"empty\": {},\n  \"none\": [],\n  \"s\": \"x\"\n}");
}

TEST(JsonWrite, StringEscaping) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls += static_cast<char>(c);
  std::string out;
  write_string(out, all_controls);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\x7f \xC3\xA9 \xF0\x9F\x98\x80", "\"\x7f \xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xff", "\"bad" + FFFD + "\""},
  };
  for (const auto& [in, want] : cases) {
    std::string s;
    write_string(s, in);
    EXPECT_EQ(s, want);
  }
}

TEST(JsonWrite, AnyBytesRoundTripThroughTheReader) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 12, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 0x20 : rng() % 256);
    std::string text;
    write_string(text, s);
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error().text();
    EXPECT_EQ(v->as_string(), utf8_lossy(s));
  }
}

TEST(JsonUtf8, LossyReplacesEachMaximalBadPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc \xC3\xA9", "abc \xC3\xA9"},
      {"\xff", FFFD},
      {"a\x80" "b", "a" + FFFD + "b"},
      {"\xC0\xAF", FFFD + FFFD},
      {"\xE2\x82", FFFD},
      {"\xE2\x82" "A", FFFD + "A"},
      {"\xE0\x80\x80", FFFD + FFFD + FFFD},
      {"\xED\xA0\x80", FFFD + FFFD + FFFD},
      {"\xF0\x9F\x98", FFFD},
      {"\xF0\x9F\x98\x80\xF0", "\xF0\x9F\x98\x80" + FFFD},
      {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},
      {"\xF5\x80", FFFD + FFFD},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(in)));
  }
}

TEST(Json, EmptyObjectsNest) {
  for (auto text : {"{}", "[1,{}]", R"({"a":{},"b":[{}]})"}) {
    auto v = parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  }
  auto e = parse("{} x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "trailing characters at line 1 column 4");
}

// How a text from outside is quoted in error messages: what a reader cannot
// see is spelled out, malformed bytes show as U+FFFD, everything else stays.
TEST(DebugQuote, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("a\nb\t\0c", 6), "\"a\\nb\\t\\u{0}c\""},  // NUL is a control like the others
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"\xE2\x80\xAEtxt.exe", "\"\\u{202e}txt.exe\""},   // right-to-left override
      {"\xEF\xBB\xBFx", "\"\\u{feff}x\""},                // byte order mark
      {"caf\xC3\xA9 \xF0\x9F\x99\x82", "\"caf\xC3\xA9 \xF0\x9F\x99\x82\""},  // shown as written
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                // a real U+FFFD
      {"\xFF" "a", "\"\xEF\xBF\xBD" "a\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},        // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(vl_core::debug_quote(c.in), c.out) << c.out;
}
