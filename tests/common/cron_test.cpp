/*
 * Checks six-field cron schedules from parsing through the next run time to the shared check of
 * expression texts. Most tests turn a timestamp text into a time point, ask a parsed schedule for
 * its next run and compare the result as text, so a failure reads as dates. Fixed tables pin the
 * accepted grammar, the exact error messages and the calendar edge cases. A randomized test then
 * compares the schedule with a slow day-by-day search that derives its answer from plain sets of
 * values and shares no schedule code. The clock tests feed the same calculation from a clock that
 * is moved by hand.
 */
#include "common/cron.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/time.hpp"

namespace zub::cron_test {

using namespace std::chrono;
using cron::Schedule;
using cron::TimePoint;

// "2024-03-08T09:00:00Z" (optionally with ".mmm") to a time point.
TimePoint at(std::string_view text) {
  // Everything starts at zero because sscanf leaves a field untouched when the text ends early;
  // without ".mmm" the milliseconds stay 0.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
  std::string t(text);
  // "…T09:00:00Z" stops at the missing '.' and gives 6 conversions, with a fraction it gives 7.
  // The fraction is read as a plain integer, so it must have three digits: ".5" would mean 5 ms,
  // not 500.
  int n = std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(n, 6) << text;
  // The day type is written with its full namespace because the variable being declared is also
  // called `day` and already hides it inside its own initializer.
  sys_days day = year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
  return TimePoint{day + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms}};
}

// Folds the three outcomes (refused text, no next run, a run time) into one string, so a table row
// needs a single expected value. Run times come back with milliseconds, which is why expectations
// end in ".000Z" even where the input had no fraction.
std::string next_text(std::string_view expr, std::string_view now) {
  auto s = Schedule::parse(expr);
  if (!s) return "parse error: " + s.error();
  auto next = s->next_after(at(now));
  return next ? format_utc_timestamp(*next) : "never";
}

TEST(CronParse, AcceptsTheGrammar) {
  const char* valid[] = {
      // Examples named in messages, the defaults and every web UI preset.
      "0 */12 * * * *",
      "0 0 9 * * *",
      "0 0 3 * * *",
      "0 */10 * * * *",
      "0 */30 * * * *",
      "0 0 * * * *",
      "0 0 */2 * * *",
      "0 0 */6 * * *",
      "0 0 0 * * *",
      "0 0 8 * * *",
      "0 0 12 * * *",
      "0 0 18 * * *",
      "0 0 20 * * *",
      "0 0 8 * * 1-5",
      "0 0 9 * * 1-5",
      "0 0 10 * * 1-5",
      "0 0 14 * * 1-5",
      "0 0 8-18/2 * * 1-5",
      "0 0 9-18 * * 1-5",
      "0 */30 19-23 * * *",
      "0 */45 22-23,0-8 * * *",
      "0 0 22-23,0-8 * * *",
      "0 0 2 * * *",
      "0 0 4 * * *",
      // Items, names, `?`, blanks and zeros.
      "*/2 * * * * *",
      "0 0 9 ? * MON-FRI",
      "0 0 0 1 jan *",
      "0 0 0 1 Jan-Mar,oct *",
      "0 0 0 ? * sun",
      "0 0 12 * * 7",
      "0 0 12 * * 0,7",
      "5/15 * * * * *",
      "0 0 0 1-31/2 * *",
      "59 59 23 31 12 6",
      "  0   0\t9 * * *  ",
      "05 07 09 * * *",
      "0 0 0 * * FRI-SUN",
      "0 0 0 * * 1/2",
      "0 0 0 * * */7",
      "*/60 * * * * *",
  };
  for (const char* expr : valid) {
    auto s = Schedule::parse(expr);
    ASSERT_TRUE(s) << expr << ": " << s.error();
    // The schedule keeps the text exactly as given, including outer blanks, tabs and leading
    // zeros; nothing is normalized.
    EXPECT_EQ(s->text(), expr);
  }
}

// Messages are compared in full, so changing any wording means changing this table. A field error
// names the field, quotes the whole field and then the part at fault: '1-2-3' is split at its
// first '-', which leaves '2-3' as the end that is not a number. Weekdays accept the numbers 0-7
// but count as 7 values, so a step of 8 is refused there.
TEST(CronParse, RefusesWithAnErrorSayingWhy) {
  struct Case {
    const char* expr;
    const char* error;
  };
  const std::string shape = "expected 6 fields (second minute hour day-of-month month day-of-week)";
  const Case cases[] = {
      {"* * * * *", "expected 6 fields (second minute hour day-of-month month day-of-week), found 5"},
      {"0 0 9 * * * 2025", "expected 6 fields (second minute hour day-of-month month day-of-week), found 7"},
      {"", "expected 6 fields (second minute hour day-of-month month day-of-week), found 0"},
      {"   ", "expected 6 fields (second minute hour day-of-month month day-of-week), found 0"},
      {"@daily", "'@daily' is not supported: expected 6 fields (second minute hour day-of-month month day-of-week)"},
      {"0 60 * * * *", "invalid minute field '60': 60 is out of range 0-59"},
      {"60 * * * * *", "invalid second field '60': 60 is out of range 0-59"},
      {"0 0 24 * * *", "invalid hour field '24': 24 is out of range 0-23"},
      {"0 0 0 0 * *", "invalid day-of-month field '0': 0 is out of range 1-31"},
      {"0 0 0 32 * *", "invalid day-of-month field '32': 32 is out of range 1-31"},
      {"0 0 0 * 13 *", "invalid month field '13': 13 is out of range 1-12"},
      {"0 0 0 * 0 *", "invalid month field '0': 0 is out of range 1-12"},
      {"0 0 0 * * 8", "invalid day-of-week field '8': 8 is out of range 0-7"},
      {"0 0 0 * * 99999999999999999999",
       "invalid day-of-week field '99999999999999999999': "
       "99999999999999999999 is out of range 0-7"},
      {"0 0 12 L * *", "invalid day-of-month field 'L': 'L' is not supported"},
      {"0 0 12 15W * *", "invalid day-of-month field '15W': 'W' is not supported"},
      {"0 0 12 LW * *", "invalid day-of-month field 'LW': 'L' is not supported"},
      {"0 0 12 * * 5L", "invalid day-of-week field '5L': 'L' is not supported"},
      {"0 0 0 ? * MON#1", "invalid day-of-week field 'MON#1': '#' is not supported"},
      {"0 0 9 * * MONDAY", "invalid day-of-week field 'MONDAY': 'MONDAY' is not a number or a day name (SUN-SAT)"},
      {"0 0 9 * MON *", "invalid month field 'MON': 'MON' is not a number or a month name (JAN-DEC)"},
      {"0 0 9 JAN * *", "invalid day-of-month field 'JAN': 'JAN' is not a number"},
      {"? * * * * *", "invalid second field '?': '?' is only allowed in the day-of-month and day-of-week fields"},
      {"0 0 0 1,? * *", "invalid day-of-month field '1,?': '?' must stand alone"},
      {"0 0 0 * * ?/2", "invalid day-of-week field '?/2': '?' must stand alone"},
      {"0 23-8 * * * *", "invalid minute field '23-8': range 23-8 runs backwards"},
      {"0 0 0 * * SAT-MON", "invalid day-of-week field 'SAT-MON': range SAT-MON runs backwards"},
      {"*/0 * * * * *", "invalid second field '*/0': step must be at least 1"},
      {"0 */90 * * * *", "invalid minute field '*/90': step 90 is larger than the 60 values of the field"},
      {"0 0 0 * * */8", "invalid day-of-week field '*/8': step 8 is larger than the 7 values of the field"},
      {"0 */ * * * *", "invalid minute field '*/': '*/' has no step after '/'"},
      {"0 /5 * * * *", "invalid minute field '/5': '/5' has nothing before '/'"},
      {"0 */5/2 * * * *", "invalid minute field '*/5/2': '*/5/2' has more than one '/'"},
      {"0 */x * * * *", "invalid minute field '*/x': step 'x' is not a number"},
      {"0 1,,2 * * * *", "invalid minute field '1,,2': empty list item"},
      {"0 1, * * * *", "invalid minute field '1,': empty list item"},
      {"0 -5 * * * *", "invalid minute field '-5': missing value"},
      {"0 +5 * * * *", "invalid minute field '+5': '+5' is not a number"},
      {"0 0x1 * * * *", "invalid minute field '0x1': '0x1' is not a number"},
      {"0 1-2-3 * * * *", "invalid minute field '1-2-3': '2-3' is not a number"},
  };
  for (const auto& c : cases) {
    auto s = Schedule::parse(c.expr);
    // Stops the test on an accepted text, since there would be no error to read on the next line.
    ASSERT_FALSE(s) << c.expr;
    EXPECT_EQ(s.error(), c.error) << c.expr;
  }
}

// The rows fix rules that are easy to break. A day field that lists every value counts as
// unrestricted: with `1-31` and MON after Friday 2024-03-08 the answer is Monday the 11th, whereas
// treating `1-31` as a restriction would match the 9th. `5/15` runs from 5 to the end of the field
// (5, 20, 35, 50), so after second 50 it wraps to 5 in the next minute. The rows around 2100 need
// a search that reaches across eight years without a leap day.
TEST(CronNext, Table) {
  struct Case {
    const char* expr;
    const char* now;
    const char* next;
  };
  const Case cases[] = {
      // Strictly after now, at a whole second.
      {"0 0 9 * * *", "2024-03-08T09:00:00.000Z", "2024-03-09T09:00:00.000Z"},
      {"0 0 9 * * *", "2024-03-08T08:59:59.999Z", "2024-03-08T09:00:00.000Z"},
      {"* * * * * *", "2024-03-08T09:00:00.000Z", "2024-03-08T09:00:01.000Z"},
      {"* * * * * *", "2024-03-08T09:00:00.500Z", "2024-03-08T09:00:01.000Z"},
      {"*/2 * * * * *", "2024-03-08T09:00:01.000Z", "2024-03-08T09:00:02.000Z"},
      // Carries through every field, and across the year.
      {"59 59 23 31 12 *", "2024-12-31T23:59:59.000Z", "2025-12-31T23:59:59.000Z"},
      {"0 0 0 1 1 *", "2024-12-31T23:59:59.000Z", "2025-01-01T00:00:00.000Z"},
      {"30 * * * * *", "2024-03-08T23:59:45.000Z", "2024-03-09T00:00:30.000Z"},
      // Steps, ranges and lists.
      {"0 */45 22-23,0-8 * * *", "2024-03-08T08:45:00.000Z", "2024-03-08T22:00:00.000Z"},
      {"0 */45 22-23,0-8 * * *", "2024-03-08T22:00:00.000Z", "2024-03-08T22:45:00.000Z"},
      {"0 */12 * * * *", "2024-03-08T09:50:00.000Z", "2024-03-08T10:00:00.000Z"},
      {"5/15 * * * * *", "2024-03-08T09:00:50.000Z", "2024-03-08T09:01:05.000Z"},
      {"0 0 8-18/2 * * mon-fri", "2024-03-08T18:00:01.000Z", "2024-03-11T08:00:00.000Z"},
      {"0 0 8-18/2 * * 1-5", "2024-03-11T08:00:00.000Z", "2024-03-11T10:00:00.000Z"},
      {"0 0 0 1 jan,JUL *", "2024-03-08T00:00:00.000Z", "2024-07-01T00:00:00.000Z"},
      // Weekdays: 1 is Monday, 0 and 7 are Sunday.
      {"0 0 8 * * 1-5", "2024-03-08T08:00:01.000Z", "2024-03-11T08:00:00.000Z"},
      {"0 0 12 * * 7", "2024-03-08T00:00:00.000Z", "2024-03-10T12:00:00.000Z"},
      {"0 0 12 * * 0", "2024-03-08T00:00:00.000Z", "2024-03-10T12:00:00.000Z"},
      {"0 0 12 * * SUN", "2024-03-08T00:00:00.000Z", "2024-03-10T12:00:00.000Z"},
      {"0 0 12 * * 1", "2024-03-08T00:00:00.000Z", "2024-03-11T12:00:00.000Z"},
      {"0 0 0 * * FRI-SUN", "2024-03-10T00:00:00.000Z", "2024-03-15T00:00:00.000Z"},
      // Both day fields restricted: either one matches.
      {"0 0 0 13 * FRI", "2024-03-08T00:00:01.000Z", "2024-03-13T00:00:00.000Z"},
      {"0 0 0 13 * FRI", "2024-03-13T00:00:00.000Z", "2024-03-15T00:00:00.000Z"},
      {"0 0 0 */2 * MON", "2024-03-09T00:00:00.000Z", "2024-03-11T00:00:00.000Z"},
      // One day field restricted: it alone decides.
      {"0 0 0 13 * ?", "2024-03-08T00:00:00.000Z", "2024-03-13T00:00:00.000Z"},
      {"0 0 0 ? * FRI", "2024-03-08T00:00:00.000Z", "2024-03-15T00:00:00.000Z"},
      {"0 0 0 1-31 * MON", "2024-03-08T00:00:00.000Z", "2024-03-11T00:00:00.000Z"},
      {"0 0 0 13 * 0-6", "2024-03-08T00:00:00.000Z", "2024-03-13T00:00:00.000Z"},
      // Month ends and leap days.
      {"0 0 0 31 * *", "2024-03-31T00:00:00.000Z", "2024-05-31T00:00:00.000Z"},
      {"0 0 0 31 * *", "2024-01-31T00:00:00.000Z", "2024-03-31T00:00:00.000Z"},
      {"0 0 0 30 * *", "2024-01-30T00:00:00.000Z", "2024-03-30T00:00:00.000Z"},
      {"0 0 0 29 2 *", "2025-03-01T00:00:00.000Z", "2028-02-29T00:00:00.000Z"},
      {"0 0 0 29 2 *", "2024-01-01T00:00:00.000Z", "2024-02-29T00:00:00.000Z"},
      {"0 0 0 29 2 *", "2096-02-29T00:00:00.000Z", "2104-02-29T00:00:00.000Z"},  // 2100 is no leap year
      {"0 0 0 29 2 *", "2196-03-01T00:00:00.000Z", "2204-02-29T00:00:00.000Z"},
      {"0 0 0 29 2 MON", "2024-02-01T00:00:00.000Z", "2024-02-05T00:00:00.000Z"},
      {"0 0 0 29 2 MON", "2024-02-26T00:00:00.000Z", "2024-02-29T00:00:00.000Z"},
      {"0 0 0 29 2 MON", "2024-03-01T00:00:00.000Z", "2025-02-03T00:00:00.000Z"},
      {"0 0 0 29 2 ?", "2023-02-28T00:00:00.000Z", "2024-02-29T00:00:00.000Z"},
      // Never fires.
      {"0 0 0 30 2 *", "2024-03-08T00:00:00.000Z", "never"},
      {"0 0 0 31 4,6,9,11 *", "2024-03-08T00:00:00.000Z", "never"},
      {"0 0 0 30-31 FEB ?", "2024-03-08T00:00:00.000Z", "never"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_text(c.expr, c.now), c.next) << c.expr << " after " << c.now;
}

TEST(CronNext, BeyondTheTimePointRangeIsNever) {
  // Nanosecond time points end in April 2262: a next run past that is reported as none.
  EXPECT_EQ(next_text("0 0 0 1 1 *", "2262-01-01T00:00:00Z"), "never");
  // The last 1 January that still fits, so the limit must not cut off runs that can be
  // represented.
  EXPECT_EQ(next_text("0 0 0 1 1 *", "2261-06-01T00:00:00Z"), "2262-01-01T00:00:00.000Z");
  // Close to the other end of the range, which begins in September 1677; times before 1970 are
  // negative counts and must work the same way.
  EXPECT_EQ(next_text("* * * * * *", "1677-10-01T00:00:00Z"), "1677-10-01T00:00:01.000Z");
}

// An independent, plain search: every day in turn, every second of a matching day.
std::optional<sys_seconds> brute_next(const std::array<std::vector<bool>, 6>& sets, sys_seconds after, int max_days) {
  // The result must be strictly later than `after`, so the earliest candidate is one second on.
  sys_seconds start = after + seconds{1};
  sys_days day = floor<days>(start);
  // A day field is unrestricted when its set holds every value, however it was written. Weekdays
  // are checked over 0-6 only, because the caller has already folded 7 into 0.
  bool dom_all = true, dow_all = true;
  for (int v = 1; v <= 31; ++v) dom_all = dom_all && sets[3][v];
  for (int v = 0; v <= 6; ++v) dow_all = dow_all && sets[5][v];
  for (int i = 0; i < max_days; ++i, day += days{1}) {
    year_month_day ymd{day};
    if (!sets[4][static_cast<unsigned>(ymd.month())]) continue;
    bool dom = sets[3][static_cast<unsigned>(ymd.day())];
    bool dow = sets[5][weekday{day}.c_encoding()];
    // With both day fields restricted either may match; otherwise both must, and the unrestricted
    // one is true for every day, so the other decides. For day 13 and Friday, Wednesday the 13th
    // passes; for day 13 and any weekday, Friday the 15th does not.
    if (!(!dom_all && !dow_all ? dom || dow : dom && dow)) continue;
    for (int h = 0; h < 24; ++h) {
      if (!sets[2][h]) continue;
      for (int m = 0; m < 60; ++m) {
        if (!sets[1][m]) continue;
        for (int s = 0; s < 60; ++s) {
          if (!sets[0][s]) continue;
          sys_seconds t = day + hours{h} + minutes{m} + seconds{s};
          // Only the first day can hold matching times before `start`. Hours, minutes and seconds
          // are tried in ascending order, so the first time that passes is the earliest.
          if (t >= start) return t;
        }
      }
    }
  }
  return std::nullopt;
}

TEST(CronNext, AgreesWithAPlainSearch) {
  // Random expressions of single values, ranges and steps in every field, from random start times.
  std::mt19937 rng(12345);
  // Bounds per field in expression order: second, minute, hour, day of month, month, weekday. The
  // weekday goes up to 7 so that both spellings of Sunday are drawn.
  const int lo[] = {0, 0, 0, 1, 1, 0};
  const int hi[] = {59, 59, 23, 31, 12, 7};
  for (int round = 0; round < 400; ++round) {
    std::array<std::vector<bool>, 6> sets;
    std::string expr;
    for (int f = 0; f < 6; ++f) {
      // Indexed by the value itself; 64 slots cover the largest value, 59, and leave slot 0 unused
      // for days and months.
      sets[f].assign(64, false);
      std::string field;
      // Five equally likely draws: 0 gives `*`, 1 a single value, and 2 to 4 a range with a step,
      // which is therefore three times as frequent as either.
      int kind = std::uniform_int_distribution<int>(0, 4)(rng);
      auto pick = [&] { return std::uniform_int_distribution<int>(lo[f], hi[f])(rng); };
      if (kind == 0) {
        field = "*";
        for (int v = lo[f]; v <= hi[f]; ++v) sets[f][v] = true;
      } else if (kind <= 1) {
        int v = pick();
        field = std::to_string(v);
        sets[f][v] = true;
      } else {
        int a = pick(), b = pick();
        // A backwards range is a parse error, so the ends are put in order.
        if (a > b) std::swap(a, b);
        if (f == 5 && b == 0) b = 7;  // keeps "A-0" out of the weekday tests
        int step = std::uniform_int_distribution<int>(1, 5)(rng);
        field = std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(step);
        // Mirrors the meaning of a stepped range: 10-20/4 gives 10, 14 and 18, and the end is
        // included only when a step lands on it.
        for (int v = a; v <= b; v += step) sets[f][v] = true;
      }
      // The search looks weekdays up as 0-6, so Sunday written as 7 has to be set at 0 as well:
      // 5-7/2 means Friday and Sunday.
      if (f == 5 && sets[5][7]) sets[5][0] = true;
      expr += (f ? " " : "") + field;
    }
    auto schedule = Schedule::parse(expr);
    ASSERT_TRUE(schedule) << expr << ": " << schedule.error();
    // A whole second within about 19 years from the start of 2020, drawn from the same fixed seed,
    // so a failing round can be repeated.
    sys_seconds now =
        sys_days{year{2020} / 1 / 1} + seconds{std::uniform_int_distribution<std::int64_t>(0, 600'000'000)(rng)};
    // Nine years are enough to tell "late" from "never": for these start times the rarest date, 29
    // February, comes round every four years.
    auto expected = brute_next(sets, now, 366 * 9);
    auto got = schedule->next_after(TimePoint{now});
    // Such rounds come from dates like 30 February or 31 April, where the schedule must also
    // report no run.
    if (!expected) {
      // Not within nine years: the schedule must be one that never fires.
      EXPECT_FALSE(got) << expr << " after " << format_utc_timestamp(TimePoint{now});
      continue;
    }
    ASSERT_TRUE(got) << expr << " after " << format_utc_timestamp(TimePoint{now});
    EXPECT_EQ(format_utc_timestamp(*got), format_utc_timestamp(TimePoint{*expected}))
        << expr << " after " << format_utc_timestamp(TimePoint{now});
  }
}

// The next run is computed from whatever the clock shows at the call. Two seconds after 08:59:58
// it shows exactly 09:00:00, and the answer moves to the following day because a run at the
// current instant does not count.
TEST(CronClock, ManualClockDrivesNextRun) {
  cron::ManualClock clock(at("2024-03-08T08:59:58Z"));
  auto s = Schedule::parse("0 0 9 * * *");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_run(clock), at("2024-03-08T09:00:00Z"));
  clock.advance(seconds{2});
  EXPECT_EQ(s->next_run(clock), at("2024-03-09T09:00:00Z"));
  clock.set(at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(clock.now(), at("2025-01-01T00:00:00Z"));
  EXPECT_EQ(s->next_run(clock), at("2025-01-01T09:00:00Z"));

  auto real = cron::real_clock().now();
  // The two clocks are read one after the other, so a few seconds are allowed, in either
  // direction.
  EXPECT_LE(std::abs(duration_cast<seconds>(real - system_clock::now()).count()), 5);
}

TEST(CronNext, TimestampText) {
  EXPECT_EQ(cron::next_run_timestamp("0 0 9 * * *", at("2024-03-08T09:00:00.000Z")), "2024-03-09T09:00:00.000Z");
  // A schedule that never fires and a text that does not parse both give nullopt, so a caller
  // cannot tell them apart from this result.
  EXPECT_EQ(cron::next_run_timestamp("0 0 0 30 2 *", at("2024-03-08T09:00:00Z")), std::nullopt);
  EXPECT_EQ(cron::next_run_timestamp("not a cron", at("2024-03-08T09:00:00Z")), std::nullopt);
}

// The check of a todo's schedule that the API and the client share.
TEST(CronTodoCheck, AcceptsSixFieldTextsOnly) {
  // The last text names 30 February: the check is about grammar alone, and a schedule that can
  // never fire still passes.
  for (const char* text : {"0 0 9 * * *", "0 */12 * * * *", "0 0 9 ? * MON-FRI", "0 0 0 1 jan *", "0 0 0 30 2 *"}) {
    EXPECT_TRUE(cron::validate_cron_expression(text)) << text;
  }
  for (const char* text : {"* * * * *", "0 0 9 * * * 2025", "0 60 * * * *", "@daily", "0 0 12 L * *", "every day"}) {
    auto r = cron::validate_cron_expression(text);
    ASSERT_FALSE(r) << text;
    // Every refusal quotes the text and opens the same way; the full wording is compared once,
    // below.
    EXPECT_TRUE(r.error().starts_with("Invalid cron expression: '" + std::string(text) + "'. AI must")) << r.error();
  }
  EXPECT_EQ(cron::validate_cron_expression("* * * * *").error(),
            "Invalid cron expression: '* * * * *'. AI must convert natural language to valid cron format. Expected "
            "format with 6 fields (seconds + 5 standard): '0 */12 * * * *' (every 12 min), '0 0 9 * * *' (daily at "
            "9am). See https://en.wikipedia.org/wiki/Cron");
}

}  // namespace zub::cron_test
