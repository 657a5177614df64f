// The cron job scheduler on a manual clock: nothing before start, one fire per due time, no
// burst after a late wake, removal, schedules that never fire, and the dispatcher thread.
#include "scheduler/job_scheduler.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/scheduler_test_support.hpp"

namespace zub::job_scheduler_test {

using namespace std::chrono_literals;
using scheduler_test::at;
using scheduler_test::SpawnedFires;

JobScheduler::Job every_two_seconds() {
  auto schedule = cron::Schedule::parse("*/2 * * * * *");
  EXPECT_TRUE(schedule);
  return JobScheduler::make_job(std::move(*schedule), [] {});
}

TEST(JobScheduler, FiresOncePerDueTimeAndOnlyAfterStart) {
  cron::ManualClock clock(at("2026-12-14T12:00:00.500Z"));
  SpawnedFires fires;
  JobScheduler jobs(clock, fires.spawn());
  EXPECT_FALSE(jobs.inited());

  auto job = every_two_seconds();
  const std::string id = job.id;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  ASSERT_TRUE(jobs.add(std::move(job)));
  EXPECT_TRUE(jobs.inited()) << "an add initialises first";

  // Added but not started: nothing is due, whatever the clock says.
  EXPECT_FALSE(jobs.next_due(id).has_value());
  clock.set(at("2026-12-14T12:00:10Z"));
  jobs.run_due();
  EXPECT_EQ(fires.count(), 0u);

  ASSERT_TRUE(jobs.start());
  EXPECT_EQ(jobs.next_due(id), at("2026-12-14T12:00:12Z")) << "strictly after the start";
  jobs.run_due();
  EXPECT_EQ(fires.count(), 0u);

  clock.set(at("2026-12-14T12:00:12Z"));
  jobs.run_due();  // the dispatcher thread may have fired it already; either way once
  jobs.run_due();
  EXPECT_EQ(fires.count(), 1u);
  EXPECT_EQ(jobs.next_due(id), at("2026-12-14T12:00:14Z"));

  // A wake long after the due time fires once and moves on from now: no catch-up burst.
  clock.set(at("2026-12-14T12:05:00.300Z"));
  jobs.run_due();
  jobs.run_due();
  EXPECT_EQ(fires.count(), 2u);
  EXPECT_EQ(jobs.next_due(id), at("2026-12-14T12:05:02Z"));
}

TEST(JobScheduler, RemovedJobsStopAndNeverFiringSchedulesWait) {
  cron::ManualClock clock(at("2026-12-14T12:00:00Z"));
  SpawnedFires fires;
  JobScheduler jobs(clock, fires.spawn());
  EXPECT_TRUE(jobs.remove("not-a-job")) << "an unknown id is no error";
  EXPECT_TRUE(jobs.inited()) << "a removal initialises first";

  auto job = every_two_seconds();
  const std::string id = job.id;
  ASSERT_TRUE(jobs.add(std::move(job)));
  auto never = JobScheduler::make_job(*cron::Schedule::parse("0 0 0 30 2 *"), [] {});
  const std::string never_id = never.id;
  ASSERT_TRUE(jobs.add(std::move(never)));
  ASSERT_TRUE(jobs.start());
  EXPECT_EQ(jobs.job_count(), 2u);
  EXPECT_FALSE(jobs.next_due(never_id).has_value());

  ASSERT_TRUE(jobs.remove(id));
  EXPECT_EQ(jobs.job_count(), 1u);
  clock.set(at("2026-12-14T13:00:00Z"));
  jobs.run_due();
  EXPECT_EQ(fires.count(), 0u);
}

TEST(JobScheduler, DispatcherFiresWhenTheClockReachesTheDueTime) {
  cron::ManualClock clock(at("2026-12-14T12:00:00.100Z"));
  SpawnedFires fires;
  JobScheduler jobs(clock, fires.spawn());
  ASSERT_TRUE(jobs.start());
  ASSERT_TRUE(jobs.add(every_two_seconds()));  // added while running: due from now on
  EXPECT_FALSE(fires.wait_for(1, 200ms));

  clock.set(at("2026-12-14T12:00:02Z"));
  jobs.wake();
  EXPECT_TRUE(fires.wait_for(1)) << "the dispatcher thread fires without run_due";
  EXPECT_FALSE(fires.wait_for(2, 200ms));
}

}  // namespace zub::job_scheduler_test
