/*
 * Pins down the scanning helpers for words and numbers at their edges. The parsers must refuse
 * text that is not wholly a number, while the conversions must accept any double and clamp it.
 */
#include "adapters/adapter_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zub::adapter_scan_test {

using namespace adapter_scan;

TEST(AdapterScan, Words) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space(" \t "), Words{});
  EXPECT_EQ(split_white_space("  a bb\t\tc\n"), (Words{"a", "bb", "c"}));
  // Unicode spaces separate words as well: U+3000 and the no-break space U+00A0. The next check
  // shows that a byte that is not valid UTF-8 stays in its word.
  EXPECT_EQ(split_white_space("x\u3000y\u00A0z"), (Words{"x", "y", "z"}));
  EXPECT_EQ(split_white_space("é→ \xFF"), (Words{"é→", "\xFF"}));
}

TEST(AdapterScan, UnsignedNumbers) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // The largest 64-bit value is accepted and the next one is refused, not clamped. One leading
  // plus is allowed; signs alone, spaces and the full-width digit are not.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+7", 7},
      {"0042", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
      {"１", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.expected) << c.text;
}

TEST(AdapterScan, DecimalNumbers) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Unlike the integer parser, values out of range are accepted: 1e999 becomes infinity and 1e-999
  // becomes 0. Hexadecimal and "nan(1)", which strtod would take, are refused.
  const std::vector<Case> cases = {
      {"12.5", 12.5},        {"+3", 3.0},
      {"-1.5", -1.5},        {".5", 0.5},
      {"5.", 5.0},           {"1e3", 1000},
      {"2E-2", 0.02},        {"inf", inf},
      {"-Infinity", -inf},   {"1e999", inf},
      {"1e-999", 0},         {"", std::nullopt},
      {"-", std::nullopt},   {"1e", std::nullopt},
      {"1 ", std::nullopt},  {"0x10", std::nullopt},
      {"1,5", std::nullopt}, {"nan(1)", std::nullopt},
      {"s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.expected) << c.text;
  // NaN is unequal to itself, so it cannot be a row of the table above.
  auto nan = parse_decimal("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Casting a double outside the integer's range is undefined in C++, hence the fixed results: NaN
// gives 0 and huge values the nearest limit. Fractions are cut toward zero, so -1500.7 gives
// -1500, not -1501.
TEST(AdapterScan, SaturatingConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturating_unsigned(12500.9), 12500u);
  EXPECT_EQ(saturating_unsigned(-3), 0u);
  EXPECT_EQ(saturating_unsigned(nan), 0u);
  EXPECT_EQ(saturating_unsigned(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_signed(-1500.7), -1500);
  EXPECT_EQ(saturating_signed(nan), 0);
  EXPECT_EQ(saturating_signed(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_signed(-1e30), std::numeric_limits<std::int64_t>::min());
}

}  // namespace zub::adapter_scan_test
