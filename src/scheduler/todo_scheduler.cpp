#include "scheduler/todo_scheduler.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/todo.hpp"

namespace zub {

namespace todo_scheduler_impl {

constexpr std::string_view kLog = "zub::scheduler";

// One fire of a todo's job: reads the todo and starts one execution of it.
void fire(std::int64_t todo_id, const Engine& engine, const TodoScheduler::Launch& launch) {
  auto todo = get_todo(*engine.db(), todo_id);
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

}  // namespace todo_scheduler_impl

TodoScheduler::TodoScheduler(std::shared_ptr<const Engine> engine, const cron::Clock& clock, JobScheduler::Spawn spawn,
                             Launch launch)
    : engine_(std::move(engine)),
      launch_(std::move(launch)),
      scheduler_(std::make_unique<JobScheduler>(clock, std::move(spawn))) {}

Expected<std::shared_ptr<TodoScheduler>, std::string> TodoScheduler::create(std::shared_ptr<const Engine> engine) {
  // The fire reads the database and starts the execution, both blocking: the blocking pool.
  std::weak_ptr<Runtime> weak = engine->runtime();
  auto spawn = [weak](JobScheduler::Action action) {
    if (auto rt = weak.lock()) rt->post_blocking(std::move(action));
  };
  auto launch = [engine](RunTodoExecutionRequest request) { (void)engine->start(std::move(request)); };
  return create(std::move(engine), cron::real_clock(), std::move(spawn), std::move(launch));
}

Expected<std::shared_ptr<TodoScheduler>, std::string> TodoScheduler::create(std::shared_ptr<const Engine> engine,
                                                                            const cron::Clock& clock,
                                                                            JobScheduler::Spawn spawn, Launch launch) {
  try {
    return std::make_shared<TodoScheduler>(std::move(engine), clock, std::move(spawn), std::move(launch));
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Expected<void, db::DbError> TodoScheduler::load_from_db() {
  using todo_scheduler_impl::kLog;
  ZUB_ASSIGN_OR_RETURN(auto todos, get_scheduler_todos(*engine_->db()));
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

Expected<void, std::string> TodoScheduler::upsert_task(std::int64_t todo_id, const std::string& cron_expr) {
  MutexLock change(change_mutex_);
  return upsert_locked(todo_id, cron_expr);
}

void TodoScheduler::remove_task_for_todo(std::int64_t todo_id) {
  MutexLock change(change_mutex_);
  remove_locked(todo_id);
}

Expected<void, std::string> TodoScheduler::apply_schedule(std::int64_t todo_id, bool enabled,
                                                          const std::optional<std::string>& cron_expr) {
  if (enabled && cron_expr) return upsert_task(todo_id, *cron_expr);
  remove_task_for_todo(todo_id);
  return {};
}

Expected<void, std::string> TodoScheduler::upsert_locked(std::int64_t todo_id, const std::string& cron_expr) {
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
  remove_locked(todo_id);

  ZLOG_INFO(kLog, "Creating job for todo {} with cron: {}", todo_id, cron_expr);
  auto job = JobScheduler::make_job(std::move(*schedule), [todo_id, engine = engine_, launch = launch_] {
    todo_scheduler_impl::fire(todo_id, *engine, launch);
  });
  const std::string job_id = job.id;
  ZLOG_INFO(kLog, "Job created with guid {}, now adding to scheduler...", job_id);
  {
    MutexLock lock(scheduler_mutex_);
    ZLOG_INFO(kLog, "Scheduler inited: {}", scheduler_->inited() ? "true" : "false");
    if (auto added = scheduler_->add(std::move(job)); !added) {
      ZLOG_ERROR(kLog, "Failed to add job to scheduler: {}", added.error());
      return unexpected(std::move(added).error());
    }
  }
  {
    MutexLock lock(jobs_mutex_);
    todo_jobs_[todo_id] = job_id;
  }
  ZLOG_INFO(kLog, "Added scheduled task {} for todo {} with cron: {}", job_id, todo_id, cron_expr);
  return {};
}

void TodoScheduler::remove_locked(std::int64_t todo_id) {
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
