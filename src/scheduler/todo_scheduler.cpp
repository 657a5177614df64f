#include "scheduler/todo_scheduler.hpp"

#include <algorithm>
#include <condition_variable>
#include <utility>
#include <vector>

#include "common/counted_log.hpp"
#include "common/log.hpp"
#include "db/todo.hpp"

namespace zub {

namespace todo_scheduler_impl {

constexpr std::string_view kLog = "zub::scheduler";

// One fire of a todo's job: reads the todo and starts one execution of it.
void fire(std::int64_t todo_id, db::Database& db, const TodoScheduler::Launch& launch) {
  auto todo = db::get_todo(db, todo_id);
  if (!todo) {
    ZLOG_ERROR(kLog, "Failed to fetch scheduled todo {}: {}", todo_id, todo.error().to_string());
    return;
  }
  if (!*todo) {
    ZLOG_WARN(kLog, "Scheduled todo {} not found, skipping", todo_id);
    return;
  }
  const Todo& t = **todo;
  ZLOG_INFO(kLog, "Scheduled execution triggered for todo {}", todo_id);
  RunTodoExecutionRequest request;
  request.prompt = t.prompt.empty() ? t.title : t.prompt;
  request.trigger_type = "cron";
  request.executor = t.executor;
  request.todo_id = todo_id;
  // The engine logs its own failures; the fire has nothing to add.
  launch(std::move(request));
}

// Decides which fires start. Each job of a todo has a generation of its own; a fire carries the
// generation of the job that fired it and starts only while that job is still the todo's.
// Shared by the jobs' actions and the fires handed to the fire threads, so that it outlives
// both. Thread-safe.
class FireGate : public std::enable_shared_from_this<FireGate> {
 public:
  FireGate(std::shared_ptr<db::Database> db, TodoScheduler::Launch launch, JobScheduler::Spawn spawn)
      : db_(std::move(db)),
        launch_(std::move(launch)),
        spawn_(std::move(spawn)),
        dropped_log_([](std::uint64_t count, const std::string& text) {
          ZLOG_INFO(kLog, "{} scheduled fire(s) dropped while an earlier fire of the same todo waited to start: {}",
                    count, text);
        }) {}

  // The todo's job is replaced (`has_job`) or removed: fires of former jobs no longer start.
  // Gives the fence: the new job's generation, above that of every former job.
  std::uint64_t replace(std::int64_t todo_id, bool has_job) {
    MutexLock lock(mutex_);
    const std::uint64_t fence = next_generation_++;
    Slot& slot = slots_[todo_id];
    slot.generation = has_job ? fence : 0;
    slot.waiting = false;  // a fire of the former job still queued is dropped when taken up
    forget_if_idle(todo_id);
    return fence;
  }

  // The server stops: no fire is handed on or started from now on (those waiting are dropped),
  // and the fires dropped since the last line are logged with their count. Then waits until no
  // start is under way, at most until `deadline`; false when the deadline came first.
  bool close(std::chrono::steady_clock::time_point deadline) {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    dropped_log_.flush();
    MutexLock lock(mutex_);
    return settled_.wait_until(lock.native(), deadline, [&]() NO_THREAD_SAFETY_ANALYSIS {
      return std::all_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot.second.starting.empty(); });
    });
  }

  // A due time of the job of generation `generation` (on the dispatcher thread, which holds the
  // job scheduler's lock: nothing here blocks). Hands the fire on unless one already waits.
  void due(std::int64_t todo_id, std::uint64_t generation) {
    {
      MutexLock lock(mutex_);
      if (closed_) return;
      auto it = slots_.find(todo_id);
      if (it == slots_.end() || it->second.generation != generation) return;
      if (it->second.waiting) {
        lock.unlock();
        dropped_log_.note(fmt::format("todo {}", todo_id));
        return;
      }
      it->second.waiting = true;
    }
    spawn_([self = shared_from_this(), todo_id, generation] { self->start(todo_id, generation); });
  }

  // Waits until no start of a job older than `fence` is under way for the todo, at most `limit`;
  // false when the limit passed first.
  bool settle(std::int64_t todo_id, std::uint64_t fence, std::chrono::milliseconds limit) {
    MutexLock lock(mutex_);
    return settled_.wait_for(lock.native(), limit, [&]() NO_THREAD_SAFETY_ANALYSIS {
      auto it = slots_.find(todo_id);
      if (it == slots_.end()) return true;
      const auto& starting = it->second.starting;
      return std::none_of(starting.begin(), starting.end(), [&](std::uint64_t g) { return g < fence; });
    });
  }

 private:
  struct Slot {
    std::uint64_t generation = 0;         // of the todo's job; 0 for none
    bool waiting = false;                 // a fire of that job waits to be started
    std::vector<std::uint64_t> starting;  // generations of the starts under way
  };

  // A fire taken up by a fire thread: started only while its job is still the todo's.
  void start(std::int64_t todo_id, std::uint64_t generation) {
    {
      MutexLock lock(mutex_);
      if (closed_) return;  // the server stops: the fire writes nothing
      auto it = slots_.find(todo_id);
      if (it == slots_.end() || it->second.generation != generation) return;  // switched off or changed
      it->second.waiting = false;
      it->second.starting.push_back(generation);
    }
    fire(todo_id, *db_, launch_);
    {
      MutexLock lock(mutex_);
      auto it = slots_.find(todo_id);
      auto& starting = it->second.starting;
      starting.erase(std::find(starting.begin(), starting.end(), generation));
      forget_if_idle(todo_id);
    }
    settled_.notify_all();
  }

  void forget_if_idle(std::int64_t todo_id) REQUIRES(mutex_) {
    auto it = slots_.find(todo_id);
    if (it != slots_.end() && it->second.generation == 0 && it->second.starting.empty()) slots_.erase(it);
  }

  const std::shared_ptr<db::Database> db_;
  const TodoScheduler::Launch launch_;
  const JobScheduler::Spawn spawn_;
  CountedLog dropped_log_;
  Mutex mutex_;
  std::condition_variable settled_;
  std::map<std::int64_t, Slot> slots_ GUARDED_BY(mutex_);
  std::uint64_t next_generation_ GUARDED_BY(mutex_) = 1;
  bool closed_ GUARDED_BY(mutex_) = false;  // the server stops
};

}  // namespace todo_scheduler_impl

TodoScheduler::TodoScheduler(std::shared_ptr<db::Database> db, const cron::Clock& clock, JobScheduler::Spawn spawn,
                             Launch launch, std::unique_ptr<FirePool> fire_pool)
    : db_(db),
      gate_(std::make_shared<todo_scheduler_impl::FireGate>(std::move(db), std::move(launch), std::move(spawn))),
      fire_pool_(std::move(fire_pool)),
      // A job's action only decides whether its fire goes on to the fire threads: it runs on the
      // dispatcher thread itself.
      scheduler_(std::make_unique<JobScheduler>(clock, [](JobScheduler::Action action) { action(); })) {}

TodoScheduler::~TodoScheduler() {
  // The dispatcher first, so that no fire is handed to fire threads that are gone.
  MutexLock lock(scheduler_mutex_);
  scheduler_.reset();
}

Expected<std::shared_ptr<TodoScheduler>, std::string> TodoScheduler::create(std::shared_ptr<db::Database> db,
                                                                            std::shared_ptr<const Engine> engine) {
  try {
    auto pool = std::make_unique<FirePool>();
    auto spawn = [pool = pool.get()](JobScheduler::Action action) { pool->post(std::move(action)); };
    auto launch = [engine](RunTodoExecutionRequest request) { (void)engine->start(std::move(request)); };
    return std::make_shared<TodoScheduler>(std::move(db), cron::real_clock(), std::move(spawn), std::move(launch),
                                           std::move(pool));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<std::shared_ptr<TodoScheduler>, std::string> TodoScheduler::create(std::shared_ptr<db::Database> db,
                                                                            const cron::Clock& clock,
                                                                            JobScheduler::Spawn spawn, Launch launch) {
  try {
    return std::make_shared<TodoScheduler>(std::move(db), clock, std::move(spawn), std::move(launch));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<void, db::DbError> TodoScheduler::load_from_db() {
  using todo_scheduler_impl::kLog;
  ZUB_ASSIGN_OR_RETURN(auto todos, db::get_scheduler_todos(*db_));
  for (const auto& todo : todos) {
    if (!todo.scheduler_enabled || !todo.scheduler_config) continue;
    ZLOG_INFO(kLog, "Loading scheduled task for todo {} with cron: {}", todo.id, *todo.scheduler_config);
    if (auto r = upsert_task(todo.id, *todo.scheduler_config); !r) {
      ZLOG_WARN(kLog, "Skipping invalid scheduled task for todo {}: {}", todo.id, r.error());
    }
  }
  return {};
}

Expected<void, std::string> TodoScheduler::start() {
  MutexLock lock(scheduler_mutex_);
  auto r = scheduler_->start();
  if (r) ZLOG_INFO(todo_scheduler_impl::kLog, "Scheduler started");
  return r;
}

bool TodoScheduler::stop(std::chrono::steady_clock::time_point deadline) {
  const bool settled = gate_->close(deadline);
  if (!settled) ZLOG_WARN(todo_scheduler_impl::kLog, "Scheduled starts under way were still going at the stop's bound");
  return settled;
}

Expected<void, std::string> TodoScheduler::upsert_task(std::int64_t todo_id, const std::string& cron_expr) {
  std::uint64_t fence = 0;
  {
    MutexLock change(change_mutex_);
    ZUB_ASSIGN_OR_RETURN(fence, upsert_locked(todo_id, cron_expr));
  }
  settle(todo_id, fence);
  return {};
}

void TodoScheduler::remove_task_for_todo(std::int64_t todo_id) {
  std::uint64_t fence = 0;
  {
    MutexLock change(change_mutex_);
    fence = remove_locked(todo_id);
  }
  settle(todo_id, fence);
}

Expected<void, std::string> TodoScheduler::apply_schedule(std::int64_t todo_id, bool enabled,
                                                          const std::optional<std::string>& cron_expr) {
  if (enabled && cron_expr) return upsert_task(todo_id, *cron_expr);
  remove_task_for_todo(todo_id);
  return {};
}

void TodoScheduler::settle(std::int64_t todo_id, std::uint64_t fence) {
  if (fence == 0) return;
  if (!gate_->settle(todo_id, fence, kSettleLimit)) {
    ZLOG_WARN(todo_scheduler_impl::kLog, "A start of todo {} under its former schedule is still going after {} s",
              todo_id, kSettleLimit.count());
  }
}

Expected<std::uint64_t, std::string> TodoScheduler::upsert_locked(std::int64_t todo_id, const std::string& cron_expr) {
  using todo_scheduler_impl::kLog;
  auto schedule = cron::Schedule::parse(cron_expr);
  if (!schedule) {
    ZLOG_WARN(kLog,
              "Invalid cron expression '{}' for todo {}. AI must convert natural language to valid cron format with 6 "
              "fields (seconds + 5 standard). Example: '0 */12 * * * *' (every 12 min), '0 0 9 * * *' (daily at 9am).",
              cron_expr, todo_id);
    return unexpected(
        fmt::format("Invalid cron expression '{}' for todo {}. AI must convert natural language to valid cron format.",
                    cron_expr, todo_id));
  }
  remove_job_locked(todo_id);
  // From here on no fire of the former job starts.
  const std::uint64_t generation = gate_->replace(todo_id, true);

  ZLOG_INFO(kLog, "Creating job for todo {} with cron: {}", todo_id, cron_expr);
  auto job = JobScheduler::make_job(std::move(*schedule),
                                    [todo_id, generation, gate = gate_] { gate->due(todo_id, generation); });
  const std::string job_id = job.id;
  ZLOG_INFO(kLog, "Job created with guid {}, now adding to scheduler...", job_id);
  {
    MutexLock lock(scheduler_mutex_);
    ZLOG_INFO(kLog, "Scheduler inited: {}", scheduler_->inited() ? "true" : "false");
    if (auto added = scheduler_->add(std::move(job)); !added) {
      ZLOG_ERROR(kLog, "Failed to add job to scheduler: {}", added.error());
      gate_->replace(todo_id, false);
      return unexpected(std::move(added).error());
    }
  }
  {
    MutexLock lock(jobs_mutex_);
    todo_jobs_[todo_id] = job_id;
  }
  ZLOG_INFO(kLog, "Added scheduled task {} for todo {} with cron: {}", job_id, todo_id, cron_expr);
  return generation;
}

std::uint64_t TodoScheduler::remove_locked(std::int64_t todo_id) {
  remove_job_locked(todo_id);
  // Also without a job: a change made elsewhere may have left fires of it waiting.
  return gate_->replace(todo_id, false);
}

void TodoScheduler::remove_job_locked(std::int64_t todo_id) {
  using todo_scheduler_impl::kLog;
  std::string job_id;
  {
    MutexLock lock(jobs_mutex_);
    auto it = todo_jobs_.find(todo_id);
    if (it == todo_jobs_.end()) return;
    job_id = std::move(it->second);
    todo_jobs_.erase(it);
  }
  MutexLock lock(scheduler_mutex_);
  if (auto r = scheduler_->remove(job_id); r) {
    ZLOG_INFO(kLog, "Removed scheduled task {} for todo {}", job_id, todo_id);
  } else {
    ZLOG_ERROR(kLog, "Failed to remove scheduled task {} for todo {}: {}", job_id, todo_id, r.error());
  }
}

std::optional<std::string> TodoScheduler::job_id(std::int64_t todo_id) const {
  MutexLock lock(jobs_mutex_);
  auto it = todo_jobs_.find(todo_id);
  if (it == todo_jobs_.end()) return std::nullopt;
  return it->second;
}

std::size_t TodoScheduler::job_count() const {
  MutexLock lock(scheduler_mutex_);
  return scheduler_->job_count();
}

}  // namespace zub
