// The todo scheduler: one cron job per scheduled todo, which starts an execution of the todo
// (trigger type "cron") at every due time. In memory only; rebuilt from the todos' schedule
// columns at start-up. Thread-safe; shared as std::shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/cron.hpp"
#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "db/error.hpp"
#include "engine/executor_service.hpp"
#include "scheduler/job_scheduler.hpp"

namespace zub {

class TodoScheduler {
 public:
  // Starts one execution; the engine's start unless a test supplies another.
  using Launch = std::function<void(RunTodoExecutionRequest)>;

  // A scheduler whose fires read the todo from the engine's database and start it with the
  // engine, on the engine's blocking pool, on the real clock. Nothing fires before `start`.
  static Expected<std::shared_ptr<TodoScheduler>, std::string> create(std::shared_ptr<const Engine> engine);
  // The same with the clock (which must outlive the scheduler), the place fires run and the
  // launch of executions chosen by the caller; only the engine's database is used then.
  static Expected<std::shared_ptr<TodoScheduler>, std::string> create(std::shared_ptr<const Engine> engine,
                                                                      const cron::Clock& clock,
                                                                      JobScheduler::Spawn spawn, Launch launch);

  // Gives every stored schedule (live todos with scheduler_enabled and a scheduler_config) a
  // job; a todo whose cron text is refused is skipped with a warning. Fails only when the
  // todos cannot be read.
  Expected<void, db::DbError> load_from_db();

  // Starts firing.
  Expected<void, std::string> start();

  // Gives the todo exactly one job with this cron text, replacing its former job. A text the
  // cron parser refuses fails with "Invalid cron expression '{}' for todo {}. AI must convert
  // natural language to valid cron format." and leaves the former job in place.
  Expected<void, std::string> upsert_task(std::int64_t todo_id, const std::string& cron_expr);

  // Removes the todo's job if it has one. Never fails.
  void remove_task_for_todo(std::int64_t todo_id);

  // Applies a todo's schedule settings to its job: with `enabled` and a cron text (the empty
  // text included) upsert_task, otherwise remove_task_for_todo. The error is upsert_task's.
  Expected<void, std::string> apply_schedule(std::int64_t todo_id, bool enabled,
                                             const std::optional<std::string>& cron_expr);

  // The job id of the todo, if it has a job.
  std::optional<std::string> job_id(std::int64_t todo_id) const;
  // The jobs the job scheduler holds.
  std::size_t job_count() const;
  // The underlying job scheduler (for tests that drive a manual clock).
  JobScheduler& jobs() NO_THREAD_SAFETY_ANALYSIS { return *scheduler_; }

  TodoScheduler(std::shared_ptr<const Engine> engine, const cron::Clock& clock, JobScheduler::Spawn spawn,
                Launch launch);

 private:
  Expected<void, std::string> upsert_locked(std::int64_t todo_id, const std::string& cron_expr) REQUIRES(change_mutex_);
  void remove_locked(std::int64_t todo_id) REQUIRES(change_mutex_);

  const std::shared_ptr<const Engine> engine_;
  const Launch launch_;
  // Held across a whole upsert or removal, so that changes for one todo never interleave and a
  // todo never ends up with two jobs. Taken before either mutex below.
  Mutex change_mutex_ ACQUIRED_BEFORE(scheduler_mutex_, jobs_mutex_);
  mutable Mutex scheduler_mutex_;  // held across each call into the job scheduler
  std::unique_ptr<JobScheduler> scheduler_ PT_GUARDED_BY(scheduler_mutex_);
  mutable Mutex jobs_mutex_;
  std::map<std::int64_t, std::string> todo_jobs_ GUARDED_BY(jobs_mutex_);  // todo id -> job id
};

}  // namespace zub
