// The cron job scheduler over a whole simulated day on a manual clock that moves in uneven
// steps of up to one second, with the dispatcher thread running beside the test's own calls:
// every due time of every job fires exactly once, none is skipped, none fires twice.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>

#include "scheduler/job_scheduler.hpp"
#include "support/scheduler_test_support.hpp"

namespace zub::scheduler_day_test {

using namespace std::chrono;
using scheduler_test::at;

TEST(SchedulerDay, EveryDueTimeOfADayFiresExactlyOnce) {
  const cron::TimePoint start = at("2026-12-14T00:00:00.250Z");
  const cron::TimePoint end = start + hours{24};
  cron::ManualClock clock(start);

  std::mutex mutex;
  std::map<std::string, std::vector<cron::TimePoint>> fired;  // by schedule text, the clock at each fire
  JobScheduler jobs(clock, [](JobScheduler::Action action) { action(); });

  // Each schedule with the test's own rule for its due times (second of the day).
  const std::map<std::string, bool (*)(long)> schedules = {
      {"* * * * * *", [](long) { return true; }},
      {"*/7 * * * * *", [](long s) { return s % 60 % 7 == 0; }},
      {"0 */5 * * * *", [](long s) { return s % 60 == 0 && s / 60 % 5 == 0; }},
      {"30 15 3,15 * * *",
       [](long s) { return s % 60 == 30 && s / 60 % 60 == 15 && (s / 3600 == 3 || s / 3600 == 15); }},
  };
  for (const auto& [text, rule] : schedules) {
    auto schedule = cron::Schedule::parse(text);
    ASSERT_TRUE(schedule) << text;
    const std::string name = text;
    ASSERT_TRUE(jobs.add(JobScheduler::make_job(std::move(*schedule), [&, name] {
      std::lock_guard lock(mutex);
      fired[name].push_back(clock.now());
    })));
  }
  ASSERT_TRUE(jobs.start());

  // Steps from 1 ms to a whole second, some landing exactly on a second.
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> step_ms(1, 1000);
  std::size_t steps = 0;
  while (clock.now() < end) {
    auto step = milliseconds{step_ms(rng)};
    if (steps % 97 == 0) step = milliseconds{1000};
    clock.set(std::min(end, clock.now() + step));
    jobs.run_due();
    if (steps % 4096 == 0) jobs.wake();  // let the dispatcher race the test now and then
    ++steps;
  }
  jobs.run_due();

  const auto midnight = floor<days>(start);
  std::lock_guard lock(mutex);
  for (const auto& [text, rule] : schedules) {
    SCOPED_TRACE(text);
    std::vector<long> expected;
    for (long s = 1; s <= 86400; ++s) {
      if (rule(s)) expected.push_back(s);
    }
    // A fire belongs to the whole second before the clock it saw: steps are at most a second,
    // so it comes within a second of its due time.
    std::vector<long> got;
    std::set<long> seen;
    for (const cron::TimePoint t : fired[text]) {
      const long s = static_cast<long>(floor<seconds>(t - midnight).count());
      got.push_back(s);
      EXPECT_TRUE(seen.insert(s).second) << "fired twice for second " << s;
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_EQ(got, expected);
  }
  std::printf("[scheduler day] %zu clock steps, %zu fires of the every-second job\n", steps,
              fired["* * * * * *"].size());
}

}  // namespace zub::scheduler_day_test
