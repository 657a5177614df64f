#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/utf8.hpp"

namespace zub::utf8_test {

TEST(Utf8Test, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"\xFF", r},
      {"a\xE2\x82", "a" + r},               // truncated at the end
      {"\xF0\x9F\x98x", r + "x"},           // truncated before ASCII
      {"\xC0\xAF", r + r},                  // overlong lead, lone continuation
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      // The Unicode standard's own example (U+FFFD substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// A sequence at every place in and around the 64-, 16- and 8-byte blocks the check scans, in
// ASCII texts of up to 140 bytes, decides alone whether the text is UTF-8.
TEST(Utf8Test, ValidityIsFoundAtEveryPlace) {
  const std::pair<std::string, bool> sequences[] = {
      {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xFF", false}, {"\xE2\x82", false}, {"\xED\xA0\x80", false}};
  for (const auto& [sequence, valid] : sequences) {
    for (std::size_t size = 0; size <= 140; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text(size, 'a');
        text.insert(at, sequence);
        ASSERT_EQ(is_valid_utf8(text), valid) << "size " << size << " at " << at;
      }
    }
  }
}

}  // namespace zub::utf8_test
