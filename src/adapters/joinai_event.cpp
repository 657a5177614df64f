/*
 * Decodes one JSON event line and converts its time stamp for use in a log entry. The codec keeps
 * the stamp as text whether it arrived as a string or as a number, so the conversion has one input
 * form. That conversion tries a full date and time first and then a plain number, read as seconds
 * or milliseconds by its size. The functions share no state.
 */
#include "adapters/joinai_event.hpp"

#include <charconv>

#include "adapters/adapter_scan.hpp"
#include "common/json_codec.hpp"

namespace zub::json {

JoinAITimestamp Codec<JoinAITimestamp>::read(Reader& r) {
  int c = r.peek_ws();
  if (c < 0) r.fail_at_peek(Category::syntax, "EOF while parsing a value");
  if (c == '"') return JoinAITimestamp{r.parse_string()};
  // Checked before parse_number so that true, null, an object or an array is reported as a wrong
  // type and not as a malformed number.
  if (c != '-' && (c < '0' || c > '9')) r.invalid_type(expecting());
  Number n = r.parse_number();
  switch (n.kind) {
    case Number::Kind::u64:
      return JoinAITimestamp{std::to_string(n.u)};
    case Number::Kind::i64:
      r.data_error("invalid value: " + n.describe() + ", expected a non-negative time stamp");
    case Number::Kind::f64:
      break;
  }
  // Fixed notation writes 1.7e9 as "1700000000", without an exponent. The largest double needs 309
  // digits that way, which the buffer holds with room to spare. to_chars adds no terminating zero,
  // so `end` marks the length.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n.f, std::chars_format::fixed);
  if (ec != std::errc()) r.data_error("time stamp out of range");
  return JoinAITimestamp{std::string(buffer, end)};
}

}  // namespace zub::json

namespace zub {
namespace joinai_event_impl {

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, which puts the leap day last: 1970-01-01 becomes year 1969, era 4, year of era 369, day
// of year 306 and day of era 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  // Integer division rounds toward zero, so a negative year is shifted first to round down: -1,
  // which January of year 0 produces, gives era -1 and year of era 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: February has 28 days in 1900 and 29
  // in 2000. The month must be 1 to 12, as it indexes the table.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads `count` ASCII digits at `at` as a number and moves past them.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // On failure `at` stays where it was; it moves only once all the digits have been read.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view choices) {
  if (at >= text.size() || choices.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" to milliseconds since the epoch (the fraction
// cut to milliseconds). "t" or a blank may stand for "T", "z" for "Z".
std::optional<std::int64_t> rfc3339_millis(std::string_view text) {
  std::size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  auto month = digits(text, at, 2);
  if (!month || !expect(text, at, "-")) return std::nullopt;
  auto day = digits(text, at, 2);
  if (!day || !expect(text, at, "Tt ")) return std::nullopt;
  auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ":")) return std::nullopt;
  auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ":")) return std::nullopt;
  auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  // The month range has to be tested before days_in_month runs, and the short-circuit ensures
  // that. A leap second written as 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  unsigned millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits beyond the third are consumed but not counted, and short fractions are padded
      // below: ".123456" gives 123, while ".5" gives 5 and then 500. A dot without digits is
      // refused.
      if (at - start < 3) millis = millis * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    for (std::size_t n = at - start; n < 3; ++n) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    bool negative = text[at] == '-';
    ++at;
    auto offset_hours = digits(text, at, 2);
    if (!offset_hours || !expect(text, at, ":")) return std::nullopt;
    auto offset_mins = digits(text, at, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * static_cast<std::int64_t>(*offset_hours * 60 + *offset_mins);
  } else {
    // A time without a zone is refused, since it names no definite instant.
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, *day);
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

}  // namespace joinai_event_impl

std::optional<JoinaiAgentEvent> parse_joinai_event(std::string_view line) {
  // Any error the reader throws becomes none, so lines that are not events drop out quietly.
  try {
    json::Reader r(line, /*positions=*/false);
    JoinaiAgentEvent event = json::Codec<JoinaiAgentEvent>::read(r);
    r.end();
    return event;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> joinai_entry_timestamp(std::string_view text) {
  // A bare number cannot pass as a date: "1700000000" reads 1700 as the year and then fails on the
  // missing "-".
  if (auto millis = joinai_event_impl::rfc3339_millis(text)) return format_epoch_millis(*millis);
  auto value = adapter_scan::parse_decimal(text);
  if (!value) return std::nullopt;
  // Values above 1e12 are taken as milliseconds, others as seconds: 1700000000 is multiplied to
  // 1700000000000, and 1700000000000 stays as it is.
  double millis = *value > 1e12 ? *value : *value * 1000.0;
  // A plain cast of a double outside the 64-bit range would be undefined, so the conversion goes
  // through the saturating helper.
  return format_epoch_millis(adapter_scan::saturating_signed(millis));
}

}  // namespace zub
