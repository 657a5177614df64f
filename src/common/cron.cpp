/*
 * Turns six-field cron text into bit masks and searches the calendar for the next second that
 * matches them. Text is split at blanks, and each part is parsed against its row in a field table
 * into a 64-bit mask in which bit n stands for value n. Schedule::parse stores those masks and
 * settles how the two day fields combine; next_after then walks from year down to second, asking
 * next_bit for the next allowed value. Failures come back as strings, with the field's name added
 * around the reason for a bad item. The search reads no clock: callers pass the time to start
 * from, which the clock classes here can supply.
 */
#include "common/cron.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <vector>

#include "common/time.hpp"

namespace zub::cron_impl {

// Selects the name table lookup_name searches; with none, a field takes numbers only.
enum class Names { none, month, day };

struct Field {
  std::string_view name;
  int min;
  int max;       // largest value a number may have
  int star_max;  // last value of `*` (day-of-week: 6, since 7 repeats Sunday)
  Names names;
  // Lets parse_field accept a lone `?`.
  bool day_field;
};

// Rows stand in the order of the fields in the text, and Schedule::parse picks the resulting masks
// by the same index, so reordering rows here would swap masks there. Every max must stay below 64
// to fit a bit of the mask.
inline constexpr std::array<Field, 6> kFields = {{
    {"second", 0, 59, 59, Names::none, false},
    {"minute", 0, 59, 59, Names::none, false},
    {"hour", 0, 23, 23, Names::none, false},
    {"day-of-month", 1, 31, 31, Names::none, true},
    {"month", 1, 12, 12, Names::month, false},
    {"day-of-week", 0, 7, 6, Names::day, true},
}};

// The index plus one is the month number.
inline constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The index is the day number with Sunday as 0, the same numbering weekday_of returns.
inline constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

inline constexpr std::string_view kShape = "second minute hour day-of-month month day-of-week";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The parts are views into `text`, which must outlive them. Runs of blanks yield no empty part, so
// a caller may read the first character of any part.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Decimal digits only; -1 when the token is not all digits, a value above `cap` is clamped to cap + 1.
int parse_digits(std::string_view token, int cap) {
  if (token.empty()) return -1;
  long value = 0;
  for (char c : token) {
    if (!is_digit(c)) return -1;
    value = value * 10 + (c - '0');
    // Clamping at each digit keeps a long run of digits from overflowing, while the loop still
    // checks the rest of the token. With cap 9999, "123456" goes 12345 to 10000, then 100006 to
    // 10000.
    if (value > cap) value = cap + 1;
  }
  return static_cast<int>(value);
}

int lookup_name(std::string_view token, Names names) {
  // Every name has three letters; the size check also keeps the indexing below in bounds.
  if (token.size() != 3 || names == Names::none) return -1;
  std::string up{upper(token[0]), upper(token[1]), upper(token[2])};
  if (names == Names::month) {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i)
      if (kMonthNames[i] == up) return static_cast<int>(i) + 1;
  } else {
    for (std::size_t i = 0; i < kDayNames.size(); ++i)
      if (kDayNames[i] == up) return static_cast<int>(i);
  }
  return -1;
}

// One value of an item: a number or a name. On failure returns the reason.
Expected<int, std::string> parse_value(std::string_view token, const Field& f) {
  if (token.empty()) return unexpected(std::string("missing value"));
  // The cap lies far above every field's max, so a clamped number still fails the range check; the
  // message quotes the token, not the clamped value.
  int n = parse_digits(token, 9999);
  if (n >= 0) {
    if (n < f.min || n > f.max) return unexpected(fmt::format("{} is out of range {}-{}", token, f.min, f.max));
    return n;
  }
  int named = lookup_name(token, f.names);
  if (named >= 0) return named;
  // The special characters of other cron dialects get a message of their own.
  for (char special : {'#', '@'})
    if (token.find(special) != std::string_view::npos) return unexpected(fmt::format("'{}' is not supported", special));
  // Remembers the first L or W. The special message is given only if the token has nothing but
  // digits and these letters: "15W" gets it, while "WEEK" falls through to the ordinary one. Real
  // names such as JUL have already returned above.
  char letter = 0;
  bool dialect = true;
  for (char c : token) {
    if (upper(c) == 'L' || upper(c) == 'W') {
      if (letter == 0) letter = upper(c);
    } else if (!is_digit(c)) {
      dialect = false;
    }
  }
  if (dialect && letter != 0) return unexpected(fmt::format("'{}' is not supported", letter));
  switch (f.names) {
    case Names::month:
      return unexpected(fmt::format("'{}' is not a number or a month name (JAN-DEC)", token));
    case Names::day:
      return unexpected(fmt::format("'{}' is not a number or a day name (SUN-SAT)", token));
    case Names::none:
      break;
  }
  return unexpected(fmt::format("'{}' is not a number", token));
}

// One comma-separated item; returns its values as bits.
Expected<std::uint64_t, std::string> parse_item(std::string_view item, const Field& f) {
  if (item.empty()) return unexpected(std::string("empty list item"));
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view step_text = item.substr(slash + 1);
    if (step_text.find('/') != std::string_view::npos)
      return unexpected(fmt::format("'{}' has more than one '/'", item));
    if (step_text.empty()) return unexpected(fmt::format("'{}' has no step after '/'", item));
    // The number of distinct values: 60 for minutes, so a step of 60 is accepted and 61 refused.
    // Day-of-week counts 7, as its star_max leaves out the second Sunday.
    int count = f.star_max - f.min + 1;
    step = parse_digits(step_text, 9999);
    if (step < 0) return unexpected(fmt::format("step '{}' is not a number", step_text));
    if (step == 0) return unexpected(std::string("step must be at least 1"));
    if (step > count)
      return unexpected(fmt::format("step {} is larger than the {} values of the field", step_text, count));
    stepped = true;
    if (base.empty()) return unexpected(fmt::format("'{}' has nothing before '/'", item));
  }

  int lo = 0;
  int hi = 0;
  // A lone `?` is handled in parse_field, so one seen here is part of a list or has a step.
  if (base == "?") return unexpected(std::string("'?' must stand alone"));
  if (base == "*") {
    lo = f.min;
    hi = f.star_max;
  } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
    ZUB_ASSIGN_OR_RETURN(auto a, parse_value(base.substr(0, dash), f));
    // Only the first dash splits the range: "1-2-3" leaves "2-3" here, which parse_value refuses
    // as not a number.
    ZUB_ASSIGN_OR_RETURN(auto b, parse_value(base.substr(dash + 1), f));
    lo = a;
    hi = b;
    // "FRI-SUN": Sunday as the end of a day range is day 7.
    if (f.names == Names::day && hi == 0 && lo > 0) hi = 7;
    if (lo > hi) return unexpected(fmt::format("range {} runs backwards", base));
  } else {
    ZUB_ASSIGN_OR_RETURN(auto v, parse_value(base, f));
    lo = v;
    // A single value with a step runs on to the field's max: "5/15" in minutes gives 5, 20, 35 and
    // 50. For day-of-week that end is 7, so "1/2" gives 1, 3, 5 and 7, the last being Sunday.
    hi = stepped ? f.max : v;
  }

  std::uint64_t bits = 0;
  // The step is at least 1, so the loop ends, and the shift stays below 64 because values come
  // from the field's range.
  for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

Expected<std::uint64_t, std::string> parse_field(std::string_view text, const Field& f) {
  auto fail = [&](const std::string& reason) {
    return unexpected(fmt::format("invalid {} field '{}': {}", f.name, text, reason));
  };
  // Gives the same mask as `*`, so a `?` leaves the choice of day to the other day field.
  if (text == "?") {
    if (!f.day_field) return fail("'?' is only allowed in the day-of-month and day-of-week fields");
    std::uint64_t all = 0;
    for (int v = f.min; v <= f.star_max; ++v) all |= std::uint64_t{1} << v;
    return all;
  }
  std::uint64_t bits = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    // After a trailing comma `pos` equals the text's size, which substr accepts; the empty item
    // then makes parse_item fail, so "1," is refused.
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    auto one = parse_item(item, f);
    if (!one) return fail(one.error());
    bits |= *one;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return bits;
}

// Lowest set bit of `bits` at position `from` or above, up to `last`; -1 when there is none.
int next_bit(std::uint64_t bits, int from, int last) {
  if (from > last || from > 63) return -1;
  // Shifting down and back up clears the bits below `from`: 0b100101 from 1 becomes 0b100100,
  // whose lowest bit is 2. The guard above keeps the shift count within 63.
  std::uint64_t rest = bits >> from << from;
  if (rest == 0) return -1;
  int n = std::countr_zero(rest);
  return n <= last ? n : -1;
}

int days_in_month(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(
      static_cast<unsigned>(year_month_day_last{year{y} / month{static_cast<unsigned>(m)} / last}.day()));
}

// The day must exist in that month; next_after checks it against days_in_month first.
int weekday_of(int y, int m, int d) {
  using namespace std::chrono;
  return static_cast<int>(
      weekday{sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}}.c_encoding());
}

}  // namespace zub::cron_impl

namespace zub::cron {

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

const Clock& real_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock(TimePoint start) : ticks_(start.time_since_epoch().count()) {}

TimePoint ManualClock::now() const { return TimePoint{TimePoint::duration{ticks_.load()}}; }

void ManualClock::set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }

void ManualClock::advance(std::chrono::system_clock::duration d) { ticks_.fetch_add(d.count()); }

Expected<Schedule, std::string> Schedule::parse(std::string_view text) {
  using namespace cron_impl;
  auto parts = split_blanks(text);
  // Tested before the field count, so "@daily" is reported as unsupported rather than as one field
  // found.
  if (!parts.empty() && parts.front().front() == '@')
    return unexpected(fmt::format("'{}' is not supported: expected 6 fields ({})", parts.front(), kShape));
  if (parts.size() != kFields.size())
    return unexpected(fmt::format("expected 6 fields ({}), found {}", kShape, parts.size()));

  std::array<std::uint64_t, 6> bits{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    ZUB_ASSIGN_OR_RETURN(auto field, parse_field(parts[i], kFields[i]));
    bits[i] = field;
  }

  Schedule s;
  s.text_ = std::string(text);
  s.seconds_ = bits[0];
  s.minutes_ = bits[1];
  s.hours_ = static_cast<std::uint32_t>(bits[2]);
  s.days_of_month_ = static_cast<std::uint32_t>(bits[3]);
  s.months_ = static_cast<std::uint16_t>(bits[4]);
  std::uint64_t dow = bits[5];
  // Must come before the restriction test below: "1-7" gives 0xFE, which becomes 0x7F and so
  // counts as every day. "5-7" gives 0xE0, which becomes 0x61: Sunday, Friday and Saturday.
  if (dow & (std::uint64_t{1} << 7)) dow = (dow | 1) & 0x7F;  // 7 is Sunday
  s.days_of_week_ = static_cast<std::uint8_t>(dow);
  // The constant has bits 1 to 31 set. The test looks at the mask, not the text, so "1-31" counts
  // as unrestricted just like `*`.
  bool dom_restricted = s.days_of_month_ != 0xFFFFFFFEu;
  bool dow_restricted = s.days_of_week_ != 0x7F;
  // With both day fields restricted a day needs to match just one: day-of-month 1 with MON fires
  // on the first and on every Monday. Otherwise both must match, and the unrestricted one always
  // does.
  s.either_day_ = dom_restricted && dow_restricted;
  return s;
}

std::optional<TimePoint> Schedule::next_after(TimePoint now) const {
  using namespace std::chrono;
  using cron_impl::next_bit;

  // The result is strictly later than `now`: both 10:00:00 and 10:00:00.5 start the search at
  // 10:00:01, so passing in a run time yields the following run.
  const sys_seconds start = floor<seconds>(now) + seconds{1};
  const sys_days start_day = floor<days>(start);
  const year_month_day ymd{start_day};
  const hh_mm_ss tod{start - start_day};
  int y = static_cast<int>(ymd.year());
  int mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  int d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  int h = static_cast<int>(tod.hours().count());
  int mi = static_cast<int>(tod.minutes().count());
  int s = static_cast<int>(tod.seconds().count());
  // The Gregorian calendar repeats every 400 years, weekdays included: a schedule that does not fire
  // within that span never fires.
  const int last_year = y + 400;

  auto day_matches = [&](int dd, int wd) {
    bool dom = (days_of_month_ >> dd) & 1u;
    bool dow = (days_of_week_ >> wd) & 1u;
    return either_day_ ? (dom || dow) : (dom && dow);
  };

  // Each step moves the one field that does not match to its next allowed value and resets the
  // fields below it; a field with no value left carries into the field above.
  while (y <= last_year) {
    // After a carry out of December `mo` is 13, for which next_bit returns -1, and the year moves
    // on.
    int m2 = next_bit(months_, mo, 12);
    if (m2 < 0) {
      ++y, mo = 1, d = 1, h = mi = s = 0;
      continue;
    }
    // Lower fields are reset only when the month really moved; otherwise the time already reached
    // must stand, or the search could return a moment before the start.
    if (m2 != mo) mo = m2, d = 1, h = mi = s = 0;

    const int dim = cron_impl::days_in_month(y, mo);
    // Stays -1 when `d` is already past the month's end after a carry, which moves the search to
    // the next month.
    int d2 = -1;
    if (d <= dim) {
      // Taken once for `d`; the loops below derive the weekday of a later day `dd` from the
      // distance between them.
      const int wd = cron_impl::weekday_of(y, mo, d);
      if (either_day_) {
        for (int dd = d; dd <= dim && d2 < 0; ++dd)
          if (day_matches(dd, (wd + dd - d) % 7)) d2 = dd;
      } else {
        // Only the allowed days of the month need a look at their weekday.
        for (int dd = next_bit(days_of_month_, d, dim); dd >= 0 && d2 < 0; dd = next_bit(days_of_month_, dd + 1, dim))
          if (day_matches(dd, (wd + dd - d) % 7)) d2 = dd;
      }
    }
    if (d2 < 0) {
      ++mo, d = 1, h = mi = s = 0;
      continue;
    }
    if (d2 != d) d = d2, h = mi = s = 0;

    int h2 = next_bit(hours_, h, 23);
    if (h2 < 0) {
      ++d, h = mi = s = 0;
      continue;
    }
    if (h2 != h) h = h2, mi = s = 0;

    int mi2 = next_bit(minutes_, mi, 59);
    if (mi2 < 0) {
      // For "0 30 9 * * *" starting at 09:45:01, no minute is left, so the hour becomes 10; no
      // hour is left either, so the day moves on and the search lands on 09:30:00 there.
      ++h, mi = s = 0;
      continue;
    }
    if (mi2 != mi) mi = mi2, s = 0;

    int s2 = next_bit(seconds_, s, 59);
    if (s2 < 0) {
      ++mi, s = 0;
      continue;
    }
    s = s2;

    const sys_seconds found = sys_days{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}} +
                              hours{h} + minutes{mi} + seconds{s};
    // Beyond what the clock's time point can hold (year 2262 with nanosecond ticks).
    if (found > floor<seconds>(TimePoint::max())) return std::nullopt;
    return time_point_cast<TimePoint::duration>(found);
  }
  // Reached by schedules such as 30 February, whose day never exists.
  return std::nullopt;
}

// Gives nothing both for an expression that does not parse and for one with no run to report; the
// caller cannot tell them apart.
std::optional<std::string> next_run_timestamp(std::string_view expression, TimePoint now) {
  auto schedule = Schedule::parse(expression);
  if (!schedule) return std::nullopt;
  auto next = schedule->next_after(now);
  if (!next) return std::nullopt;
  return format_utc_timestamp(*next);
}

// Checks only that the text parses, so an expression for 30 February passes. The parser's own
// reason is dropped in favour of one fixed message with examples.
Expected<void, std::string> validate_cron_expression(std::string_view expression) {
  if (Schedule::parse(expression)) return {};
  return unexpected(fmt::format(
      "Invalid cron expression: '{}'. AI must convert natural language to valid cron format. Expected format with 6 "
      "fields (seconds + 5 standard): '0 */12 * * * *' (every 12 min), '0 0 9 * * *' (daily at 9am). See {}",
      expression, "https://en.wikipedia.org/wiki/Cron"));
}

}  // namespace zub::cron
