// Cron schedules: the one parser of six-field cron texts (second minute hour day-of-month month
// day-of-week, evaluated in UTC) with next-run computation, and the clock that callers read "now" from.
// A parsed Schedule is an immutable value, safe to share between threads; clocks are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace zub::cron {

using TimePoint = std::chrono::system_clock::time_point;

// Where "now" comes from. Schedulers take one so that tests can drive them with fake time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real UTC wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// The process-wide SystemClock; lives until the process ends.
const Clock& real_clock();

// A clock that only moves when told to, for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{});
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(std::chrono::system_clock::duration d);

 private:
  std::atomic<std::int64_t> ticks_;
};

// A parsed cron expression.
//
// Grammar: exactly six fields separated by blanks; each field is `*`, `?` (day fields only, alone)
// or a comma list of `N`, `A-B`, `*/S`, `A-B/S` and `A/S` (A up to the field's maximum). Ranges:
// second and minute 0-59, hour 0-23, day-of-month 1-31, month 1-12 or JAN-DEC, day-of-week 0-7 or
// SUN-SAT (0 and 7 are Sunday; Sunday ending a range counts as 7, so FRI-SUN works). Names are
// case-insensitive, numbers decimal (leading zeros allowed). A step is 1 up to the number of values
// of the field; a range must not run backwards. `L`, `W`, `#` and `@` macros are refused.
//
// Day rule: a day field is restricted when it leaves out some of its values; when both day fields
// are restricted a day matches if either matches, otherwise the restricted one (if any) decides.
class Schedule {
 public:
  // The error text says what is wrong, e.g. "invalid minute field '60': 60 is out of range 0-59".
  static Expected<Schedule, std::string> parse(std::string_view text);

  // The first whole second strictly after `now` that the schedule matches; none when there is no
  // such time within 400 years (the calendar repeats then, so the schedule never fires again), and
  // none past the last time a TimePoint can hold (April 2262).
  std::optional<TimePoint> next_after(TimePoint now) const;
  std::optional<TimePoint> next_run(const Clock& clock) const { return next_after(clock.now()); }

  // The text the schedule was parsed from, unchanged.
  const std::string& text() const { return text_; }

 private:
  Schedule() = default;

  std::string text_;
  std::uint64_t seconds_ = 0;  // bit n: second n
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_of_month_ = 0;  // bits 1-31
  std::uint16_t months_ = 0;         // bits 1-12
  std::uint8_t days_of_week_ = 0;    // bits 0-6, Sunday is 0
  bool either_day_ = false;          // both day fields restricted: a day matches if either matches
};

// The next run of `expression` after `now` in the system's UTC time stamp form
// ("2024-03-09T09:00:00.000Z"); none when the text does not parse or the schedule never fires again.
std::optional<std::string> next_run_timestamp(std::string_view expression, TimePoint now);

// Checks a todo's six-field cron text, for the API and the client alike. The error text, meant for
// an agent that turns natural language into cron texts, names the expression as sent and the
// expected form with two examples.
Expected<void, std::string> validate_cron_expression(std::string_view expression);

}  // namespace zub::cron
