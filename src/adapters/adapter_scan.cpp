/*
 * Splits text into words and turns words into numbers without throwing on malformed text: the
 * parsers answer with an empty optional instead. Splitting walks the text one code point at a time
 * through a small UTF-8 decoder, so white space outside ASCII separates words too. The two
 * saturating conversions bring a parsed double into integer range, where a plain cast would be
 * undefined. No state is kept between calls, and the words point into the caller's text, which
 * must outlive them.
 */
#include "adapters/adapter_scan.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <limits>

#include "common/text.hpp"

namespace zub::adapter_scan {
namespace adapter_scan_impl {

// The code point at `at` and its byte count; a byte that starts no valid sequence counts as one
// byte that is not white space.
char32_t code_point_at(std::string_view s, std::size_t at, std::size_t& length) {
  // The high bits of the lead byte give the sequence length; 0 marks a continuation byte or
  // another byte that cannot start a sequence.
  auto c = static_cast<unsigned char>(s[at]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  // Set before the checks so that each failing return still moves the caller on by one byte; a
  // length of 0 would loop forever.
  length = 1;
  if (n == 0 || at + n > s.size()) return 0xFFFFFFFF;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0, then 0x3000, the
    // ideographic space.
    cp = (cp << 6) | (b & 0x3F);
  }
  length = n;
  return cp;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) { return text::ascii_lower(a) == b; }

}  // namespace adapter_scan_impl

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // `npos` means that no word is open. For " ab c", a word opens at 1, closes at the blank at 3 as
  // "ab", and the one opened at 4 is added after the loop.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    bool blank = text::is_white_space(adapter_scan_impl::code_point_at(text, i, n));
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives the 64-bit maximum, while digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading "+".
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  if (adapter_scan_impl::equals_ignoring_case(text, "inf") ||
      adapter_scan_impl::equals_ignoring_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (adapter_scan_impl::equals_ignoring_case(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Only digits, one point and an exponent; from_chars alone would also take "nan(...)" and
    // hexadecimal-looking forms in some modes.
    for (char c : text) {
      bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
      if (!allowed) return std::nullopt;
    }
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Text left over means a malformed number: for "1e", from_chars reads "1" and stops before the
    // "e". An out-of-range number is still consumed whole, so it passes on to the next test.
    if (ptr != end) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      // A well-formed number beyond the range: infinity when too large, zero when too small.
      value = std::strtod(std::string(text).c_str(), nullptr);
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::uint64_t saturating_unsigned(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The bound is 2^64, the first double too large for the type. The integer maximum itself has no
  // exact double, hence `>=` against the power of two.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::int64_t saturating_signed(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Unlike the upper limit, -2^63 is exact as a double, and the result is the same whether it is
  // cast or clamped.
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace zub::adapter_scan
