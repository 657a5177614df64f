// The transcript-line JSON checker and its lazy member access: exactly the texts a strict JSON
// reader accepts, last duplicate wins, unsigned integers only when written as such.
#include <gtest/gtest.h>

#include <string>

#include "sessions/json_view.hpp"

namespace zub::sessions_test {
namespace {

using session::JsonKind;
using session::JsonView;

// Feeds literal texts to the parser and checks three layers in turn: whether a text is accepted,
// whether its bytes are UTF-8, and what member access returns. Tables of cases drive the first
// two, with the text printed on failure. The last test parses one object holding several traps and
// reads it through get and the typed accessors.
TEST(JsonView, AcceptsExactlyOneValidValue) {
  const char* valid[] = {
      R"({})",
      R"( {"a" : [1, -2.5e+3, true, false, null, "x"]} )",
      R"("\u00e9\ud83d\ude00\n")",
      "0",
      "-0.0E1",
      R"([[],{}])",
      "\t[1]\r",
  };
  for (const char* text : valid) EXPECT_TRUE(JsonView::parse(text)) << text;
  const char* invalid[] = {
      "",        "   ",   "{",      R"({"a":1,})", R"({"a" 1})",  "[1,]",        "01",
      "1.",      "-",     "+1",     ".5",          "1e",          "tru",         "nul",
      "{} {}",   R"("a)", "\"\t\"", R"("\x")",     R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")",
      "{'a':1}", "[1 2]", "NaN",
  };
  // Among the refused are a raw tab inside a string, a high surrogate without a low one after it,
  // and a second value after the first.
  for (const char* text : invalid) EXPECT_FALSE(JsonView::parse(text)) << text;
  // Nesting deeper than 128 is refused rather than followed.
  EXPECT_TRUE(JsonView::parse(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(JsonView::parse(std::string(129, '[') + std::string(129, ']')));
  // Also unclosed, but the point is the depth: the parser has to give up early instead of nesting
  // a million levels.
  EXPECT_FALSE(JsonView::parse(std::string(1000000, '[')));
}

TEST(JsonView, TellsTextThatIsNotUtf8) {
  struct Case {
    std::string text;
    bool json, utf8;
  };
  for (const Case& c :
       {Case{"\"caf\xC3\xA9 \xE8\xAF\xBB\xF0\x9F\x98\x80\"", true, true}, Case{"\"\xff\"", false, false},
        Case{"\"\xC0\xAF\"", false, false}, Case{"\"\xED\xA0\x80\"", false, false}, Case{"{\xC3\xA9", false, true},
        Case{"[1] \xff", false, false}, Case{"not json", false, true}}) {
    // Starts as the opposite of the expected flag, so a parse_line that left it unset would fail
    // the case.
    bool utf8 = !c.utf8;
    EXPECT_EQ(JsonView::parse_line(c.text, utf8).has_value(), c.json) << c.text;
    EXPECT_EQ(utf8, c.utf8) << c.text;
  }
}

TEST(JsonView, MembersAndValues) {
  // The "}" inside the nested array sits in a string, so skipping over "n" must not take it for
  // the end of an object.
  auto v = JsonView::parse(
      R"({"type":"a","n":{"x":[1,"}"]},"type":"b","s":"q\"\\\u0041\/","t\u0079pe2":"esc","u":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->get("type")->string_equals("b"));  // the last one wins
  EXPECT_EQ(v->get("s")->as_string(), "q\"\\A/");
  EXPECT_TRUE(v->get("type2")->string_equals("esc"));  // keys are compared decoded
  EXPECT_EQ(v->get("n")->get("x")->array_size(), 2u);
  EXPECT_EQ(v->get("u")->as_u64(), 18446744073709551615ull);
  EXPECT_FALSE(v->get("missing"));
  EXPECT_FALSE(v->get("s")->get("x"));  // members of a non-object

  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The limit is 2^64 - 1, so 18446744073709551616 is one too large; 1e2 is a whole number but is
  // written with an exponent.
  for (const Case& c : {Case{"7", 7}, Case{"0", 0}, Case{"1.0", {}}, Case{"-1", {}}, Case{"-0", {}}, Case{"1e2", {}},
                        Case{"18446744073709551616", {}}, Case{"\"5\"", {}}}) {
    EXPECT_EQ(JsonView::parse(c.text)->as_u64(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace zub::sessions_test
