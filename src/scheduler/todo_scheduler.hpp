// The todo scheduler: one cron job per scheduled todo, which starts an execution of the todo
// (trigger type "cron") at every due time. In memory only; rebuilt from the todos' schedule
// columns at start-up. A fire starts a run only if the todo's job is still the one that fired
// when the start is taken up; at most one fire per todo waits to be started (later ones are
// dropped while it waits), and a change or removal of a job drops every fire of the former job
// not yet started and returns once the starts already under way are done. The server's stop
// ends all firing the same way (stop). Thread-safe; shared as std::shared_ptr.
#pragma once

#include <chrono>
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
#include "scheduler/fire_pool.hpp"
#include "scheduler/job_scheduler.hpp"

namespace zub {

namespace todo_scheduler_impl {
class FireGate;
}

class TodoScheduler {
 public:
  // Starts one execution; the engine's start unless a test supplies another.
  using Launch = std::function<void(RunTodoExecutionRequest)>;

  // How long a change of a job waits for the starts of the former job already under way.
  static constexpr std::chrono::seconds kSettleLimit{10};

  // A scheduler whose fires read the todo from `db` and start it with the engine, on fire
  // threads of its own, on the real clock. Nothing fires before `start`.
  static Expected<std::shared_ptr<TodoScheduler>, std::string> create(std::shared_ptr<db::Database> db,
                                                                      std::shared_ptr<const Engine> engine);
  // The same with the clock (which must outlive the scheduler), the place where the starts of
  // fires run and the launch of executions chosen by the caller.
  static Expected<std::shared_ptr<TodoScheduler>, std::string> create(std::shared_ptr<db::Database> db,
                                                                      const cron::Clock& clock,
                                                                      JobScheduler::Spawn spawn, Launch launch);

  // Gives every stored schedule (live todos with scheduler_enabled and a scheduler_config) a
  // job; a todo whose cron text is refused is skipped with a warning. Fails only when the
  // todos cannot be read.
  Expected<void, db::DbError> load_from_db();

  // Starts firing.
  Expected<void, std::string> start();

  // The server's stop: from now on no fire starts (those waiting to start are dropped and write
  // nothing), and the count of fires dropped behind an earlier one is logged. Waits until the
  // starts already under way are done, at most until `deadline`; false (logged) when the
  // deadline came first. Nothing fires again in this process.
  bool stop(std::chrono::steady_clock::time_point deadline);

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

  TodoScheduler(std::shared_ptr<db::Database> db, const cron::Clock& clock, JobScheduler::Spawn spawn, Launch launch,
                std::unique_ptr<FirePool> fire_pool = nullptr);
  ~TodoScheduler();

 private:
  // Both give the fence that settle waits for.
  Expected<std::uint64_t, std::string> upsert_locked(std::int64_t todo_id, const std::string& cron_expr)
      REQUIRES(change_mutex_);
  std::uint64_t remove_locked(std::int64_t todo_id) REQUIRES(change_mutex_);
  void remove_job_locked(std::int64_t todo_id) REQUIRES(change_mutex_);
  void settle(std::int64_t todo_id, std::uint64_t fence);

  const std::shared_ptr<db::Database> db_;  // the stored schedules and the todos that fire
  const std::shared_ptr<todo_scheduler_impl::FireGate> gate_;
  // The threads that start fires (none when the caller supplied where they run). Dropped after
  // the job scheduler, whose dispatcher hands them the fires.
  std::unique_ptr<FirePool> fire_pool_;
  // Held across a whole upsert or removal, so that changes for one todo never interleave and a
  // todo never ends up with two jobs. Taken before either mutex below.
  Mutex change_mutex_ ACQUIRED_BEFORE(scheduler_mutex_, jobs_mutex_);
  mutable Mutex scheduler_mutex_;  // held across each call into the job scheduler
  std::unique_ptr<JobScheduler> scheduler_ PT_GUARDED_BY(scheduler_mutex_);
  mutable Mutex jobs_mutex_;
  std::map<std::int64_t, std::string> todo_jobs_ GUARDED_BY(jobs_mutex_);  // todo id -> job id
};

}  // namespace zub
