#include <gtest/gtest.h>

#include <cmath>

#include "common/json_codec.hpp"

namespace zub::json {
namespace json_test {

struct Inner {
  std::int64_t a = 0;
  std::optional<std::string> b;
};

struct Outer {
  std::string title;
  std::vector<std::int64_t> tag_ids;
  std::optional<Inner> inner;
  bool flag = false;
};

struct One {
  std::int64_t x = 0;
};

}  // namespace json_test

template <>
struct Describe<json_test::Inner> {
  using T = json_test::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("a", &T::a), field("b", &T::b, kOmitIfAbsent));
};

template <>
struct Describe<json_test::Outer> {
  using T = json_test::Outer;
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("tag_ids", &T::tag_ids, kDefault),
                      field("inner", &T::inner, kDefault), field("flag", &T::flag, kDefault));
};

template <>
struct Describe<json_test::One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::make_tuple(field("x", &json_test::One::x));
};

namespace json_test {

std::string error_of(std::string_view text) {
  auto r = decode<Outer>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().to_string();
}

TEST(JsonReader, ErrorTextsWithPathAndPosition) {
  struct Case {
    const char* input;
    const char* error;
    Category category;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::syntax},
      {"{\"title\": 5}", "title: invalid type: integer `5`, expected a string at line 1 column 11", Category::data},
      {"{\"title\":\"t\",\"tag_ids\":[1,2,\"3\"]}",
       "tag_ids[2]: invalid type: string \"3\", expected i64 at line 1 column 31", Category::data},
      {"{\"tag_ids\":[]}", "missing field `title` at line 1 column 14", Category::data},
      {"{\"title\":\"a\",\"title\":\"b\"}", "duplicate field `title` at line 1 column 20", Category::data},
      {"{\"title\":\"t\",", "EOF while parsing a value at line 1 column 13", Category::syntax},
      {"{\"title\":\"t\"} x", "trailing characters at line 1 column 15", Category::syntax},
      {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3", Category::data},
      {"[]", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2", Category::data},
      {"[\"t\",[],null,false,1]", "trailing characters at line 1 column 20", Category::syntax},
      {"{\"title\":\"t\",\"inner\":{}}", "inner: missing field `a` at line 1 column 23", Category::data},
      {"{\"title\":\"t\",\"inner\":{\"a\":-1.5}}",
       "inner.a: invalid type: floating point `-1.5`, expected i64 at line 1 column 30", Category::data},
      {"{\"title\":\"t\",\"inner\":{\"a\":9223372036854775808}}",
       "inner.a: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45", Category::data},
      {"{\"title\":\"t\",\"flag\":1}", "flag: invalid type: integer `1`, expected a boolean at line 1 column 21",
       Category::data},
      {"{\"title\":null}", "title: invalid type: null, expected a string at line 1 column 13", Category::data},
      {"{\"title\":\"t\"\n,\"tag_ids\":[1,]}", "tag_ids: trailing comma at line 2 column 15", Category::syntax},
      {"{\"title\":\"t\",\"tag_ids\":[1,}", "tag_ids[1]: expected value at line 1 column 27", Category::syntax},
      {"{\"title\" \"t\"}", "expected `:` at line 1 column 10", Category::syntax},
      {"{\"title\":\"t\" \"x\"}", "expected `,` or `}` at line 1 column 14", Category::syntax},
      {"{1:2}", "key must be a string at line 1 column 2", Category::syntax},
      {"{\"title\":tru}", "title: expected ident at line 1 column 13", Category::syntax},
      {"{\"title\":\"a\\x\"}", "title: invalid escape at line 1 column 13", Category::syntax},
      {"{\"title\":\"a\x01\"}",
       "title: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12", Category::syntax},
      {"{\"title\":\"abc", "title: EOF while parsing a string at line 1 column 13", Category::syntax},
      {"{\"title\":\"t\",\"x\":01}", "x: invalid number at line 1 column 19", Category::syntax},
      {"{\"title\":\"t\",\"x\":1e999}", "x: number out of range at line 1 column 22", Category::syntax},
  };
  for (const auto& c : cases) {
    auto r = decode<Outer>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
    EXPECT_EQ(r.error().category, c.category) << c.input;
  }
}

TEST(JsonReader, RecordForms) {
  auto a = decode<Outer>(R"({"zzz":{"deep":[1,{"x":null}]},"title":"t","inner":{"a":1,"b":null}})");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->title, "t");
  EXPECT_TRUE(a->tag_ids.empty());
  ASSERT_TRUE(a->inner.has_value());
  EXPECT_FALSE(a->inner->b.has_value());

  auto b = decode<Outer>(R"(["t",[1,2]])");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->tag_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(b->flag);

  // The array form needs every field without a default; the count is singular for one.
  auto c = decode<One>("[]");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "invalid length 0, expected struct One with 1 element");

  // A duplicate key is refused even after a null.
  auto d = decode<Outer>(R"({"title":"t","inner":null,"inner":null})");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "duplicate field `inner`");

  // Whitespace may surround the document.
  EXPECT_TRUE(decode<Outer>(" \n{\"title\":\"t\"}\r\n\t").has_value());
}

TEST(JsonReader, IntegerRanges) {
  EXPECT_EQ(*decode<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(decode<std::uint64_t>("-1").error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode<std::uint64_t>("1.5").error().message, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551616").error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(decode<std::int32_t>("2147483648").error().message, "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*decode<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(*decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*decode<double>("2"), 2.0);
  EXPECT_EQ(decode<std::int64_t>("\"5\"").error().message, "invalid type: string \"5\", expected i64");
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(128)).has_value());
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonReader, StringsAndEscapes) {
  EXPECT_EQ(*decode<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*decode<std::string>("\"中文\""), "中文");
  EXPECT_EQ(decode<std::string>("\"\xff\"").error().message, "invalid unicode code point");
  EXPECT_EQ(decode<std::string>(R"("\udc00")").error().message, "lone leading surrogate in hex escape");
}

TEST(JsonReader, ValueTreeDecodingHasNoPosition) {
  auto tree = ordered_json::parse(R"({"title":5})");
  auto r = decode_value<Outer>(tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "title: invalid type: integer `5`, expected a string");
}

TEST(JsonWriter, CompactDeclaredOrderAndEscapes) {
  Outer o;
  o.title = "q\"\\\n\x01é";
  o.tag_ids = {3, -4};
  o.inner = Inner{7, std::nullopt};
  EXPECT_EQ(encode(o), R"({"title":"q\"\\\n\u0001é","tag_ids":[3,-4],"inner":{"a":7},"flag":false})");
  o.inner.reset();
  EXPECT_EQ(encode(o), R"({"title":"q\"\\\n\u0001é","tag_ids":[3,-4],"inner":null,"flag":false})");
}

// Every ASCII byte, at every place in and around the eight-byte blocks the writer scans, in
// texts of 0 to 20 bytes: escaped exactly as the reference writer does (nlohmann's dump
// escapes the same way for ASCII and leaves other bytes alone, as ours does).
TEST(JsonWriter, StringEscapesEveryByteAtEveryPlace) {
  for (std::size_t size = 0; size <= 20; ++size) {
    for (std::size_t at = 0; at < std::max<std::size_t>(size, 1); ++at) {
      for (int c = 0; c < 0x80; ++c) {
        std::string text(size, 'a');
        if (size > 0) text[at] = static_cast<char>(c);
        if (size > 3) text.replace(size - 2, 2, "\u00a9");  // "©" ends the longer texts
        std::string out;
        Writer(out).string(text);
        ASSERT_EQ(out, nlohmann::json(text).dump()) << "size " << size << ", byte " << c << " at " << at;
      }
    }
  }
  std::string out;
  Writer(out).string("\x1f\"\\\x7f\x80\xff");
  EXPECT_EQ(out, "\"\\u001f\\\"\\\\\x7f\x80\xff\"");
}

TEST(JsonWriter, FloatForms) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},   {1500.0, "1500.0"},   {0.1, "0.1"},       {1e-7, "1e-7"}, {1.5e-7, "1.5e-7"},
      {1e21, "1e21"}, {123.456, "123.456"}, {-0.001, "-0.001"}, {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {0.0, "0.0"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(format_f64(v), text) << text;
  EXPECT_EQ(format_f64(HUGE_VAL), "inf");
  EXPECT_EQ(format_f64(-HUGE_VAL), "-inf");
  EXPECT_EQ(format_f64(std::nan("")), "NaN");
  std::string out;
  Writer w(out);
  w.number(std::nan(""));
  EXPECT_EQ(out, "null");
}

TEST(JsonWriter, TreeSortsKeys) {
  Outer o;
  o.title = "t";
  auto tree = to_tree(o);
  EXPECT_EQ(tree.dump(), R"({"flag":false,"inner":null,"tag_ids":[],"title":"t"})");
}

}  // namespace json_test
}  // namespace zub::json
