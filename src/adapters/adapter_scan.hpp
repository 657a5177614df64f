// Reading words and numbers out of the plain-text lines some agents print (trace lines, summary
// lines, time stamps given as text). Pure functions; thread-safe; results are owned by the caller
// or view into the argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zub::adapter_scan {

// The words of `text` separated by runs of Unicode white space (views into `text`).
std::vector<std::string_view> split_white_space(std::string_view text);

// An unsigned decimal integer: one optional leading "+", then one or more ASCII digits and
// nothing else. None when the text is empty, holds another character or overflows 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// A decimal floating-point number: an optional sign, then digits with an optional fraction and
// an optional exponent ("12", "-1.5", ".5", "5.", "1e3"), or "inf", "infinity" or "nan" in any
// case. Nothing else may surround it. None when the text is not such a number.
std::optional<double> parse_decimal(std::string_view text);

// A double converted to an unsigned integer the saturating way: the fraction dropped, NaN and
// negative values 0, values beyond the range the largest value.
std::uint64_t saturating_unsigned(double value);

// As saturating_unsigned, to a signed integer: NaN 0, out-of-range values the nearest limit.
std::int64_t saturating_signed(double value);

}  // namespace zub::adapter_scan
