// The cron job scheduler: jobs (a UUID, a six-field UTC cron schedule, an action) kept in memory
// and fired by one dispatcher thread at every due time of their schedule. Thread-safe; each fire
// is handed to the spawn function, which runs it as a task of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/cron.hpp"
#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub {

class JobScheduler {
 public:
  using Action = std::function<void()>;
  // Runs one fire, usually by handing it to a thread pool; called on the dispatcher thread with
  // the scheduler's lock held, so it must never block or call back into the scheduler.
  using Spawn = std::function<void(Action)>;

  struct Job {
    std::string id;  // random UUID v4, hyphenated lower case
    cron::Schedule schedule;
    Action action;
  };

  // `clock` must outlive the scheduler. Nothing runs until `start`.
  JobScheduler(const cron::Clock& clock, Spawn spawn);
  // Stops the dispatcher thread; fires already spawned go on.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // A new job with a fresh id; not yet added.
  static Job make_job(cron::Schedule schedule, Action action);

  // Whether the scheduler is initialised (add, remove and start initialise it first).
  bool inited() const;

  // Adds the job; once started it fires from its next due time after now.
  Expected<void, std::string> add(Job job);
  // Removes the job; an unknown id is no error. A fire already spawned goes on.
  Expected<void, std::string> remove(const std::string& id);
  // Starts firing (the dispatcher thread). A second call does nothing.
  Expected<void, std::string> start();

  // Fires, at the clock's now, every job whose due time has come, and moves each to its next
  // due time strictly after now (so a late wake fires once, never a burst). Nothing before
  // `start`. The dispatcher thread calls this; tests with a manual clock may call it as well.
  // Returns the number of fires spawned.
  std::size_t run_due();
  // Makes the dispatcher read the clock again (after a manual clock moved).
  void wake();

  std::size_t job_count() const;
  // The next due time of a job; none for an unknown job, before `start`, or when its schedule
  // never fires again.
  std::optional<cron::TimePoint> next_due(const std::string& id) const;

 private:
  struct Entry {
    cron::Schedule schedule;
    Action action;
    std::optional<cron::TimePoint> due;  // set once started
  };
  void dispatch();
  std::size_t run_due_locked(cron::TimePoint now) REQUIRES(mutex_);

  const cron::Clock& clock_;
  const Spawn spawn_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, Entry> jobs_ GUARDED_BY(mutex_);
  bool inited_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // the dispatcher, once started
};

}  // namespace zub
