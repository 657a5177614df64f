/*
 * Checks the text rules behind skill names and descriptions on plain strings, with no files
 * involved. The header parser is run over whole SKILL.md texts, then the name checks over accepted
 * and refused names, and last the Unicode lowercasing and trimming.
 */
#include "skills/front_matter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skills/skill_name.hpp"
#include "skills/skill_text.hpp"

namespace zub::skills {
namespace {

// One SKILL.md text with the name and description expected from it; the label is printed when a
// check fails.
struct HeaderCase {
  const char* label;
  std::string text;
  std::string name;
  std::string description;
};

TEST(SkillHeader, NameAndDescriptionRules) {
  const std::string long_line(250, 'x');
  // The name comes from the front matter, else from a "# " heading at the start of a line. The
  // description falls back to the first line after the second rule that is neither blank nor a
  // heading, trimmed. With fewer than two rules there is no such body, so the unclosed case has no
  // description.
  const std::vector<HeaderCase> cases = {
      {"quoted name", "---\nname: \"x\"\ndescription: d\n---\n", "x", "d"},
      {"single quotes kept", "---\nname: 'x'\n---\n", "'x'", ""},
      {"indented or capitalised keys ignored", "---\n name: a\nName: b\n---\n# Head\n", "Head", ""},
      {"block description falls back to the body", "---\ndescription: >\n  t\n---\n\nBody line\n", "", "Body line"},
      {"unclosed front matter", "---\nname: x\n# Title\n", "Title", ""},
      {"two rules without front matter", "# T\ntext\n---\n---\nDesc\n", "T", "Desc"},
      {"headings that do not count", "## Sub\n#NoSpace\n  # Indented\n", "", ""},
      {"heading skipped for the description", "---\nname: n\n---\n# Title\n\n  Body  \n", "n", "Body"},
      {"description cut to 200 characters", "---\nname: n\n---\n" + long_line + "\n", "n", std::string(200, 'x')},
      {"CRLF lines", "---\r\nname: w\r\ndescription: \"hi\"\r\n---\r\n", "w", "hi"},
      {"later key wins", "---\nname: a\nname: b\n---\n", "b", ""},
  };
  for (const auto& c : cases) {
    const auto h = parse_skill_header(c.text);
    EXPECT_EQ(h.name, c.name) << c.label;
    EXPECT_EQ(h.description, c.description) << c.label;
  }
}

TEST(SkillHeader, OptionalFieldsAndKeywords) {
  const auto h =
      parse_skill_header("---\nname: n\nversion:\nauthor: \"Ann\"\nkeywords:\n  - a\n  - \"b\"\n- no\n\n  - c\n---\n");
  // A key without a value gives an empty string, while a missing key such as license gives no
  // value.
  EXPECT_EQ(h.version, std::optional<std::string>(""));
  EXPECT_EQ(h.author, std::optional<std::string>("Ann"));
  EXPECT_EQ(h.license, std::nullopt);
  // The unindented "- no" is passed over without ending the list, but the blank line ends it, so
  // "c" is lost.
  EXPECT_EQ(h.keywords, (std::vector<std::string>{"a", "b"}));

  // Items after other keys still count until a blank line.
  const auto k = parse_skill_header("---\nkeywords:\n  - a\nversion: 1\n  - b\n---\n");
  EXPECT_EQ(k.keywords, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(k.version, std::optional<std::string>("1"));
}

TEST(SkillName, ValidationAndFlatName) {
  // An empty result means the name is accepted. The empty name and "a/" pass here but are refused
  // as flat names below.
  for (const char* ok : {"", "review", "group/review", "a.b", "a/"}) {
    EXPECT_FALSE(validate_skill_name(ok)) << ok;
  }
  for (const char* bad : {"/abs", "a..b", "..", "group/../x", "a\\b", "a\tb", "a\nb"}) {
    auto refused = validate_skill_name(bad);
    ASSERT_TRUE(refused) << bad;
    EXPECT_EQ(refused->message(), kInvalidSkillName);
  }
  // The length is given because a C string would end at the zero byte and only "a" would be
  // checked.
  EXPECT_FALSE(validate_skill_name(std::string("a\0b", 3)) == std::nullopt);
  EXPECT_EQ(flat_name("group/review"), "review");
  EXPECT_EQ(flat_name("review"), "review");
  for (const char* bad : {"", "a/", ".", "a/."}) EXPECT_TRUE(validate_flat_name(bad)) << bad;
}

TEST(SkillText, LowercaseAndTrim) {
  EXPECT_EQ(lowercase_full("ÄBC"), "äbc");
  // One character may lowercase to two: here i followed by the combining dot U+0307.
  EXPECT_EQ(lowercase_full("\xC4\xB0"), "i\xCC\x87");                 // U+0130
  EXPECT_EQ(lowercase_full("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // final sigma
  // Sigma before another letter takes its ordinary small form, not the final one.
  EXPECT_EQ(lowercase_full("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 x \xC2\xA0"), "x");  // U+3000 and U+00A0
}

}  // namespace
}  // namespace zub::skills
