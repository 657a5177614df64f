// Helpers of the scheduler tests: UTC time points from text, and a spawn function that keeps
// the fires it is handed so that the test runs (or counts) them itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cron.hpp"
#include "common/time.hpp"
#include "scheduler/job_scheduler.hpp"

namespace zub::scheduler_test {

// "2026-12-14T09:00:00Z" (optionally with ".mmm") as a time point.
inline cron::TimePoint at(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  std::string t(text);
  int n = std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(n, 6) << text;
  sys_days day = year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)};
  return cron::TimePoint{day + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms}};
}

// Keeps every fire handed to it. Thread-safe.
class SpawnedFires {
 public:
  JobScheduler::Spawn spawn() {
    return [this](JobScheduler::Action action) {
      {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(action));
      }
      cv_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Waits until `n` fires were handed over; false after `limit`.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pending_.size() >= n; });
  }
  // Runs and forgets the fires handed over so far; gives their number.
  std::size_t run_all() {
    std::vector<JobScheduler::Action> actions;
    {
      std::lock_guard lock(mutex_);
      actions.swap(pending_);
    }
    for (auto& a : actions) a();
    return actions.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<JobScheduler::Action> pending_;
};

}  // namespace zub::scheduler_test
