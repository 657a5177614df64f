/*
 * Pins down the exact behaviour of the JSON reader and writer: values, error texts, positions and
 * escapes. Each test struct gets a Describe specialisation listing its fields, and decode,
 * decode_value, encode and to_tree work from that list. Text decoding reports a path plus line and
 * column, while decoding from a ready tree reports the path alone. The specialisations sit in
 * zub::json, outside the test namespace, and come before the tests that use them.
 */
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

// A single required field makes the array-length message use the singular "element".
struct One {
  std::int64_t x = 0;
};

// Members whose own defaults are not empty: a value read replaces them whole.
struct Defaults {
  std::string title = "dflt";
  std::vector<std::string> tags = {"x"};
  std::optional<std::string> note = "n";
  std::vector<Inner> inners = {Inner{7, "b"}};
};

}  // namespace json_test

// Field a has no option, so an object without it is an error. Field b may be missing or null when
// read, and is left out of the output when it is empty.
template <>
struct Describe<json_test::Inner> {
  using T = json_test::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("a", &T::a), field("b", &T::b, kOmitIfAbsent));
};

template <>
struct Describe<json_test::Outer> {
  using T = json_test::Outer;
  // This name is what error texts show, as in "expected struct Outer".
  static constexpr std::string_view name = "Outer";
  // The order matters twice: the array form fills fields by position, and encode writes them in
  // this order. Only title is required. An empty inner is still written, as null, because kDefault
  // affects reading and does not omit the field the way kOmitIfAbsent does.
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("tag_ids", &T::tag_ids, kDefault),
                      field("inner", &T::inner, kDefault), field("flag", &T::flag, kDefault));
};

template <>
struct Describe<json_test::One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::make_tuple(field("x", &json_test::One::x));
};

template <>
struct Describe<json_test::Defaults> {
  using T = json_test::Defaults;
  static constexpr std::string_view name = "Defaults";
  // With a default allowed for every field, even an empty object decodes, which lets the tests see
  // which members were left untouched.
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title, kDefault), field("tags", &T::tags, kDefault),
                      field("note", &T::note, kDefault), field("inners", &T::inners, kDefault));
};

namespace json_test {

// Should the text decode after all, the expectation fails and an empty string comes back, so the
// error of a successful result is never read.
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
  // Malformed JSON is syntax; well-formed JSON that does not fit the type is data. Columns count
  // from 1 and restart after a line feed. For a wrong type the column is the value's last byte: in
  // the tag_ids[2] case the string "3" takes columns 29 to 31, so 31 is reported. Empty input has
  // consumed nothing, hence column 0.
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
    // Stops here on success, since the checks below read the error.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
    EXPECT_EQ(r.error().category, c.category) << c.input;
  }
}

TEST(JsonReader, RecordForms) {
  // The unknown key zzz is skipped with its whole nested value, the absent tag_ids keeps its
  // default, and a null b reads as empty.
  auto a = decode<Outer>(R"({"zzz":{"deep":[1,{"x":null}]},"title":"t","inner":{"a":1,"b":null}})");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  EXPECT_EQ(a->title, "t");
  EXPECT_TRUE(a->tag_ids.empty());
  ASSERT_TRUE(a->inner.has_value());
  EXPECT_FALSE(a->inner->b.has_value());

  // The array form assigns by position, so "t" is title and the list is tag_ids. The two trailing
  // fields are missing and keep their defaults.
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
  // The text is a valid integer outside the type's range, so the message says invalid value; a
  // fraction is called an invalid type instead.
  EXPECT_EQ(decode<std::uint64_t>("-1").error().message, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decode<std::uint64_t>("1.5").error().message, "invalid type: floating point `1.5`, expected u64");
  // This is one more than the largest 64-bit unsigned number. It is treated as a floating point
  // number, so the complaint is about type and shows the rounded form.
  EXPECT_EQ(decode<std::uint64_t>("18446744073709551616").error().message,
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  // One above the largest i32 is refused rather than wrapped; the next line shows that the
  // smallest i32 still fits.
  EXPECT_EQ(decode<std::int32_t>("2147483648").error().message, "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*decode<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_EQ(*decode<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // The conversion goes one way: a double accepts integer text, while an integer refuses 1.5.
  EXPECT_EQ(*decode<double>("2"), 2.0);
  EXPECT_EQ(decode<std::int64_t>("\"5\"").error().message, "invalid type: string \"5\", expected i64");
}

TEST(JsonReader, NestingLimit) {
  // Builds balanced brackets, so a depth of 2 gives [[]] and nothing but the depth can be at
  // fault.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: 128 levels parse and the 129th is refused.
  EXPECT_TRUE(parse(nested(128)).has_value());
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(JsonReader, StringsAndEscapes) {
  EXPECT_EQ(*decode<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(*decode<std::string>("\"中文\""), "中文");
  // The byte ff cannot occur in UTF-8, so the raw text is validated too, not just the escapes.
  EXPECT_EQ(decode<std::string>("\"\xff\"").error().message, "invalid unicode code point");
  EXPECT_EQ(decode<std::string>(R"("\udc00")").error().message, "lone leading surrogate in hex escape");
}

// Zero times gives an empty string. The deep-path cases use it to build matching input and
// expected path from the same count.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Keys are read as views of the text unless they hold escapes, and paths keep views of them: an
// escaped key is the same key, and paths show the decoded keys at any depth.
TEST(JsonReader, EscapedKeysAndDeepPaths) {
  EXPECT_EQ(decode<Outer>(R"({"ti\u0074le":"t"})")->title, "t");
  // The columns can be checked by hand. In the deep case the opening with title takes 13 bytes,
  // twenty nested openings of 5 bytes take 100, the key b with its colon 4 and the broken literal
  // 3. The brace that follows is byte 121, where the missing letter is noticed.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":"a","ti\u0074le":"b"})", "duplicate field `title` at line 1 column 25"},
      // Errors inside a skipped value: its path and message as if it had been read.
      {R"({"title":"t","z\u00e9":[{"q":nul}]})", "zé[0].q: expected ident at line 1 column 33"},
      {R"({"title":"t","k\"q":{"r\\s":[0,{"t":01}]}})", "k\"q.r\\s[1].t: invalid number at line 1 column 38"},
      {R"({"title":"t","zz":"\ud800"})", "zz: unexpected end of hex escape at line 1 column 26"},
      {R"({"title":"t","zz":"abc)", "zz: EOF while parsing a string at line 1 column 22"},
      {R"({"title":"t","zz":"a)"
       "\xff"
       R"("})",
       "zz: invalid unicode code point at line 1 column 21"},
      // Deeper than the levels a path keeps without allocating.
      {R"({"title":"t",)" + repeat(R"("a":{)", 20) + R"("b":tru)" + std::string(20, '}') + "}",
       repeat("a.", 20) + "b: expected ident at line 1 column 121"},
  };
  for (const auto& [input, error] : cases) EXPECT_EQ(error_of(input), error) << input;
  // Array levels show as indexes, each 0 here. Twenty brackets and three letters put the
  // unexpected byte at column 24.
  auto deep = parse(std::string(20, '[') + "tru" + std::string(20, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), repeat("[0]", 20) + ": expected ident at line 1 column 24");
}

// Strings are scanned in blocks: a quote, an escape, a control character or a non-ASCII byte at
// any place of a block (and in the short tail after the last block) is seen.
TEST(JsonReader, StringsScannedInBlocks) {
  // Moving the interesting byte through forty offsets puts it at the start, middle and end of a
  // block, as well as in a tail.
  for (std::size_t at = 0; at < 40; ++at) {
    const std::string head(at, 'x');
    // The spaces after the closing quote keep the text going, so the scan must stop at the quote
    // and not at the end of input.
    EXPECT_EQ(*decode<std::string>("\"" + head + "\"  "), head) << at;
    EXPECT_EQ(*decode<std::string>("\"" + head + "\\n\""), head + "\n") << at;
    EXPECT_EQ(*decode<std::string>("\"" + head + "é\""), head + "é") << at;
    // The opening quote is column 1 and the plain bytes follow, so the bad byte is at offset plus
    // 2: column 2 when nothing precedes it.
    EXPECT_EQ(
        decode<std::string>("\"" + head + "\x01\"").error().to_string(),
        "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(at + 2))
        << at;
    EXPECT_EQ(decode<std::string>("\"" + head + "\xff\"").error().to_string(),
              "invalid unicode code point at line 1 column " + std::to_string(at + 2))
        << at;
    // With no closing quote the scan reaches the end of the text at every length and must report
    // that instead of reading on.
    EXPECT_EQ(decode<std::string>("\"" + head).error().message, "EOF while parsing a string") << at;
  }
}

// Strings, lists and optionals are read into their member in place: a value read still replaces
// the member's default whole, null still empties an optional.
TEST(JsonReader, ValuesReplaceNonEmptyDefaults) {
  auto d = decode<Defaults>("{}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->title, "dflt");
  EXPECT_EQ(d->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(d->note, "n");
  ASSERT_EQ(d->inners.size(), 1u);

  // The one-element lists tell replacing from appending, which would leave two entries. In inners
  // the default element had b set to "b"; the new element must not inherit it although the input
  // never mentions b.
  d = decode<Defaults>(R"({"title":"t","tags":["a"],"note":null,"inners":[{"a":1}]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->title, "t");
  EXPECT_EQ(d->tags, std::vector<std::string>{"a"});
  EXPECT_EQ(d->note, std::nullopt);
  ASSERT_EQ(d->inners.size(), 1u);
  EXPECT_EQ(d->inners[0].a, 1);
  EXPECT_EQ(d->inners[0].b, std::nullopt);

  // Three of the four positions are given. An empty list counts as a value and clears tags, while
  // the missing inners keeps its default element.
  d = decode<Defaults>(R"(["t",[],"m"])");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->title, "t");
  EXPECT_TRUE(d->tags.empty());
  EXPECT_EQ(d->note, "m");
  EXPECT_EQ(d->inners.size(), 1u);
}

TEST(JsonReader, PeekLeadingString) {
  // A result comes back when the object's very first key is the wanted one and its value is a
  // plain string. Escapes and non-ASCII text also give nothing, so nullopt means that the shortcut
  // does not apply, not that the key is absent or the text invalid. An empty string is a real
  // answer, distinct from nullopt.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"type":"text","text":"a"})", "text"},
      {" {\"type\":\"text\"}", std::nullopt},  // whitespace before the object is the caller's
      {"{\t\"type\"\r\n:  \"\"}", ""},
      {R"({"text":"a","type":"text"})", std::nullopt},
      {R"({"typ\u0065":"text"})", std::nullopt},
      {R"({"type":"t\u0065xt"})", std::nullopt},
      {R"({"type":"é"})", std::nullopt},
      {R"({"types":"text"})", std::nullopt},
      {R"({"type":5})", std::nullopt},
      {R"({"type" "text"})", std::nullopt},
      {R"({"type":"text)", std::nullopt},
      {R"(["type","text"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    Reader r(text);
    std::optional<std::string_view> got = r.peek_leading_string("type");
    // The view is copied into a string so that both sides compare as optional strings.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected) << text;
    // Peeking must not consume input, so a full decode can still start from the first byte.
    EXPECT_EQ(r.index(), 0u) << text;
  }
}

TEST(JsonReader, ValueTreeDecodingHasNoPosition) {
  // A parsed tree no longer knows where its values stood in the text, so the error keeps the path
  // and message and drops the line and column.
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
  // An empty inner appears as null, whereas its empty b above was left out altogether: the two
  // fields carry different options.
  o.inner.reset();
  EXPECT_EQ(encode(o), R"({"title":"q\"\\\n\u0001é","tag_ids":[3,-4],"inner":null,"flag":false})");
}

// Every ASCII byte, at every place in and around the 16- and 8-byte blocks the writer scans, in
// texts of 0 to 36 bytes: escaped exactly as the reference writer does (nlohmann's dump
// escapes the same way for ASCII and leaves other bytes alone, as ours does).
TEST(JsonWriter, StringEscapesEveryByteAtEveryPlace) {
  for (std::size_t size = 0; size <= 36; ++size) {
    // An empty text has no place for the byte, yet taking at least 1 here still runs it once.
    for (std::size_t at = 0; at < std::max<std::size_t>(size, 1); ++at) {
      for (int c = 0; c < 0x80; ++c) {
        std::string text(size, 'a');
        if (size > 0) text[at] = static_cast<char>(c);
        // The two-byte sign replaces two bytes, so the size stays the same. It overwrites the
        // tested byte when that stood in the last two places. The text remains valid UTF-8, which
        // the reference dump needs, as by default it throws on invalid bytes.
        if (size > 3) text.replace(size - 2, 2, "\u00a9");  // "©" ends the longer texts
        std::string out;
        // The writer appends to the string it was given, so out has to start empty in each round.
        Writer(out).string(text);
        ASSERT_EQ(out, nlohmann::json(text).dump()) << "size " << size << ", byte " << c << " at " << at;
      }
    }
  }
  std::string out;
  // Invalid UTF-8 is compared with a fixed text, since the reference writer would throw on it. The
  // bytes 7f, 80 and ff come out unchanged, while 1f is still escaped.
  Writer(out).string("\x1f\"\\\x7f\x80\xff");
  EXPECT_EQ(out, "\"\\u001f\\\"\\\\\x7f\x80\xff\"");
}

TEST(JsonWriter, FloatForms) {
  // Whole numbers keep a trailing ".0", so they still read as floating point. The switch to an
  // exponent lies between 1e15, written out in full, and 1e16; on the small side 0.001 is plain
  // and 1e-7 is not.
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
  // JSON has no spelling for NaN, so the writer puts null where format_f64 alone returns the text
  // "NaN".
  Writer w(out);
  w.number(std::nan(""));
  EXPECT_EQ(out, "null");
}

TEST(JsonWriter, TreeSortsKeys) {
  Outer o;
  o.title = "t";
  // The tree orders its keys by name, unlike encode, which follows the declared order. Unset
  // members still appear, with an empty inner as null.
  auto tree = to_tree(o);
  EXPECT_EQ(tree.dump(), R"({"flag":false,"inner":null,"tag_ids":[],"title":"t"})");
}

}  // namespace json_test
}  // namespace zub::json
