/*
 * Keeps the jobs in a map under mutex_, each with its next due time, while one thread loops: fire
 * what is due, find the earliest due time left, sleep until then or until notified. Due times stay
 * empty until start computes them. Changes to the map notify the condition variable, so that a
 * sleeping dispatcher works out its wait anew.
 */
#include "scheduler/job_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zub {

namespace job_scheduler_impl {

// The dispatcher never sleeps longer than this, so that a wall clock that jumped (or a machine
// that was suspended, which the steady clock of the wait does not count) is noticed soon.
constexpr auto kMaxSleep = std::chrono::seconds(30);

std::string new_job_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace job_scheduler_impl

JobScheduler::JobScheduler(const cron::Clock& clock, Spawn spawn) : clock_(clock), spawn_(std::move(spawn)) {}

JobScheduler::~JobScheduler() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so the dispatcher cannot read the old value and then miss the
    // notification before it waits.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

JobScheduler::Job JobScheduler::make_job(cron::Schedule schedule, Action action) {
  return Job{job_scheduler_impl::new_job_id(), std::move(schedule), std::move(action)};
}

bool JobScheduler::inited() const {
  MutexLock lock(mutex_);
  return inited_;
}

Expected<void, std::string> JobScheduler::add(Job job) {
  {
    MutexLock lock(mutex_);
    inited_ = true;
    if (jobs_.count(job.id)) return unexpected("job " + job.id + " already exists");
    Entry entry{std::move(job.schedule), std::move(job.action), std::nullopt};
    if (started_) entry.due = entry.schedule.next_after(clock_.now());
    jobs_.emplace(std::move(job.id), std::move(entry));
  }
  wake_.notify_all();
  return {};
}

Expected<void, std::string> JobScheduler::remove(const std::string& id) {
  {
    MutexLock lock(mutex_);
    inited_ = true;
    jobs_.erase(id);
  }
  wake_.notify_all();
  return {};
}

Expected<void, std::string> JobScheduler::start() {
  {
    MutexLock lock(mutex_);
    inited_ = true;
    if (started_) return {};
    const auto now = clock_.now();
    // Counted from the moment of starting, so times that passed between add and start are not made
    // up.
    for (auto& [id, entry] : jobs_) entry.due = entry.schedule.next_after(now);
    try {
      thread_ = std::thread([this] {
        name_this_thread("zub-schedule");
        dispatch();
      });
    } catch (const std::system_error& e) {
      return unexpected(std::string(e.what()));
    }
    // Set only once the thread exists, so a failed creation can be retried. The new thread blocks
    // on mutex_ until this is done.
    started_ = true;
  }
  wake_.notify_all();
  return {};
}

std::size_t JobScheduler::run_due() {
  MutexLock lock(mutex_);
  return run_due_locked(clock_.now());
}

std::size_t JobScheduler::run_due_locked(cron::TimePoint now) {
  if (!started_) return 0;
  std::size_t fired = 0;
  for (auto& [id, entry] : jobs_) {
    if (!entry.due || *entry.due > now) continue;
    // Counted from now, not from the missed time: a job due each minute, last set for 12:00:00 and
    // seen at 12:03:30, fires once and is next due at 12:04:00.
    entry.due = entry.schedule.next_after(now);
    // Spawn takes its argument by value, so the fire owns a copy that survives removal of the job.
    spawn_(entry.action);
    ++fired;
  }
  return fired;
}

void JobScheduler::wake() { wake_.notify_all(); }

std::size_t JobScheduler::job_count() const {
  MutexLock lock(mutex_);
  return jobs_.size();
}

std::optional<cron::TimePoint> JobScheduler::next_due(const std::string& id) const {
  MutexLock lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.due;
}

void JobScheduler::dispatch() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    const auto now = clock_.now();
    run_due_locked(now);
    std::optional<cron::TimePoint> earliest;
    for (const auto& [id, entry] : jobs_) {
      if (entry.due && (!earliest || *entry.due < *earliest)) earliest = entry.due;
    }
    auto sleep = std::chrono::duration_cast<std::chrono::steady_clock::duration>(job_scheduler_impl::kMaxSleep);
    if (earliest) {
      // Each due time now lies after `now`, as run_due_locked has just moved the passed ones on.
      // One 5 s ahead gives a 5 s sleep, one 2 minutes ahead the 30 s cap.
      sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest - now));
    }
    // Woken early by add, remove, start, wake or the destructor; the loop then looks again.
    wake_.wait_for(lock.native(), sleep);
  }
}

}  // namespace zub
