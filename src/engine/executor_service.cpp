#include "engine/executor_service.hpp"

#include <algorithm>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "adapters/executor_registry.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/execution.hpp"
#include "engine/execution_store.hpp"
#include "engine/log_folder.hpp"
#include "engine/run_task.hpp"
#include "engine/task_manager.hpp"
#include "models/prompt.hpp"

namespace zub {
namespace executor_service_impl {

constexpr const char* kLog = "zub::executor_service";

std::string new_task_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The request's executor, else the todo's, else Claude Code.
ExecutorType choose_type(const std::optional<std::string>& requested, const std::optional<Todo>& todo) {
  if (requested) {
    if (auto type = parse_executor_type(*requested)) return *type;
    ZLOG_WARN(kLog, "Unknown explicit executor '{}', trying todo executor", *requested);
  }
  if (todo && todo->executor) {
    if (auto type = parse_executor_type(*todo->executor)) return *type;
    ZLOG_WARN(kLog, "Unknown todo executor '{}', falling back to default", *todo->executor);
  }
  return ExecutorType::Claudecode;
}

// "--worktree" arguments of a todo whose worktree option is on.
void add_worktree_args(ExecutorType type, const Todo& todo, std::vector<std::string>& args) {
  if (!todo.worktree_enabled) return;
  if (type == ExecutorType::Claudecode) {
    if (todo.workspace) {
      args.emplace_back("--worktree");
      args.push_back(*todo.workspace);
    }
  } else if (type == ExecutorType::Hermes) {
    args.emplace_back("--worktree");
  }
}

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

// The todo, or none (logged) when it cannot be read: the start goes on with the request alone.
std::optional<Todo> fetch_todo(ExecutionStore& store, std::int64_t todo_id) {
  auto got = store.get_todo(todo_id);
  if (got) return std::move(*got);
  ZLOG_ERROR(kLog, "Failed to fetch todo {} for executor selection: {}", todo_id, got.error());
  return std::nullopt;
}

// How a start that fails before the run is told: the record to close as failed (once made),
// the error line shown in the output and the outcome listeners get (both optional).
struct StartFailure {
  std::optional<std::int64_t> record_id;
  std::optional<std::string> message;   // the record's result and the output line
  std::optional<std::string> finished;  // the Finished event's result; none sends no event
  std::string executor;
  bool fail_todo = true;  // false: the todo is left as it is (another run of it may be going)
};

// The one way out of a start that fails before the run: the todo is marked failed, the record
// closed, listeners told, and the task forgotten.
void abandon_start(const std::shared_ptr<EventSender>& tx, TaskManager& task_manager,
                   const RunTodoExecutionRequest& req, ExecutionStore& store, const std::string& task_id,
                   const std::string& title, const StartFailure& failure) {
  if (failure.fail_todo) (void)store.finish_todo_execution(req.todo_id, false);
  if (failure.record_id) {
    (void)store.update_execution_record(*failure.record_id, ExecutionStatus::failed, "[]", failure.message.value_or(""),
                                        std::nullopt, std::nullopt);
  }
  if (failure.finished) {
    if (failure.message) {
      send_event(tx, events::Output{task_id, ParsedLogEntry::create("error", *failure.message)});
    }
    send_event(tx, events::Finished{task_id, req.todo_id, title, failure.executor, false, *failure.finished});
  }
  task_manager.remove(task_id);
}

}  // namespace executor_service_impl

Engine::Engine(const Services& services, std::shared_ptr<LogFolder> log_folder)
    : db_(services.db),
      executor_registry_(services.executor_registry),
      tx_(services.tx),
      task_manager_(services.task_manager),
      runtime_(services.runtime),
      log_folder_(std::move(log_folder)) {}

StartResult Engine::start_on(RunTodoExecutionRequest request, std::shared_ptr<ExecutionStore> store) const {
  using namespace executor_service_impl;
  auto& req = request;
  if (req.params) {
    req.prompt = replace_placeholders(req.prompt, *req.params);
    req.params.reset();
  }

  StartResult result;
  result.task_id = new_task_id();
  const std::string& task_id = result.task_id;
  auto [sender, cancel] = make_cancel_channel();
  // Refused past the bound of running executions: the start still leaves a failed record saying
  // why, and never spawns an agent. Refused because the server is stopping: nothing is written, as
  // for a start that came after the stop.
  const bool admitted = task_manager_->register_task(task_id, std::move(sender));
  if (!admitted && task_manager_->stopping()) {
    task_manager_->log_refusal(req.todo_id);
    return result;
  }
  if (!admitted && req.wait_for_room) {
    result.at_bound = true;
    return result;
  }

  const std::optional<Todo> todo = fetch_todo(*store, req.todo_id);
  const std::string title = todo ? todo->title : std::string();

  const ExecutorType chosen = choose_type(req.executor, todo);
  auto adapter = executor_registry_->get(chosen);
  if (!adapter) adapter = executor_registry_->get(ExecutorType::Claudecode);
  if (!adapter) {
    ZLOG_ERROR(kLog, "No executor available for type {} and no default registered", debug_name(chosen));
    abandon_start(tx_, *task_manager_, req, *store, task_id, title,
                  {.record_id = std::nullopt,
                   .message = std::nullopt,
                   .finished = "No executor available",
                   .executor = std::string(to_text(chosen))});
    return result;
  }
  adapter = adapter->new_execution();  // parsing state of this run only
  const ExecutorType type = adapter->executor_type();
  const std::string name(to_text(type));
  const std::string program = adapter->executable_path();

  const bool resume = req.resume_session_id.has_value();
  const std::string session_id = resume ? *req.resume_session_id : task_id;
  std::vector<std::string> args = adapter->command_args_with_session(req.prompt, session_id, resume);
  if (todo) add_worktree_args(type, *todo, args);

  // The todo keeps the executor of its last run. One that has it already is not written again:
  // each write is a commit, and a scheduled todo has it from its second run on.
  if (!todo || todo->executor != name) {
    if (auto updated = store->update_todo_executor(req.todo_id, name); !updated) {
      ZLOG_ERROR(kLog, "Failed to update todo executor: {}", updated.error());
    }
  }

  NewExecutionRecord record{.todo_id = req.todo_id,
                            .command = command_text(program, args),
                            .executor = name,
                            .trigger_type = req.trigger_type,
                            .task_id = task_id,
                            .session_id = session_id,
                            .resume_message = req.resume_message,
                            .answered_messages = req.answered_messages};
  auto record_id = store->create_execution_record(record);
  if (!record_id) {
    ZLOG_ERROR(kLog, "Failed to create execution record: {}", record_id.error());
    abandon_start(tx_, *task_manager_, req, *store, task_id, title, {});
    return result;
  }
  result.record_id = *record_id;

  if (!admitted) {
    const std::string reason = task_manager_->refusal_reason();
    task_manager_->log_refusal(req.todo_id);
    abandon_start(
        tx_, *task_manager_, req, *store, task_id, title,
        {.record_id = *record_id, .message = reason, .finished = reason, .executor = name, .fail_todo = false});
    return result;
  }

  if (auto started = store->start_todo_execution(req.todo_id, task_id); !started) {
    const std::string message = fmt::format("Failed to start todo execution: {}", started.error());
    ZLOG_ERROR(kLog, "{}", message);
    abandon_start(
        tx_, *task_manager_, req, *store, task_id, title,
        {.record_id = *record_id, .message = message, .finished = "Failed to start execution", .executor = name});
    return result;
  }

  task_manager_->register_info(task_id, TaskInfo{task_id, req.todo_id, title, name, "[]"}, *record_id);

  spawn_run_task(RunTaskInput{.task_id = task_id,
                              .todo_id = req.todo_id,
                              .todo_title = title,
                              .record_id = *record_id,
                              .executable_path = program,
                              .args = std::move(args),
                              .workspace = todo ? todo->workspace : std::nullopt,
                              .executor = std::move(adapter),
                              .store = std::move(store),
                              .task_manager = task_manager_,
                              .tx = tx_,
                              .cancel = std::move(cancel),
                              .runtime = runtime_.get(),
                              .log_folder = log_folder_,
                              .final_write_retry = {}});
  return result;
}

std::size_t Engine::end_runs_without_record() const {
  using namespace executor_service_impl;
  const auto running = task_manager_->running_records();
  if (running.empty() || !db_) return 0;
  std::vector<std::int64_t> ids;
  ids.reserve(running.size());
  for (const auto& [task_id, record_id] : running) ids.push_back(record_id);
  auto kept = db::execution_records_with_todo(*db_, ids);
  if (!kept) {
    ZLOG_ERROR(kLog, "Failed to look for runs whose execution record is gone: {}", kept.error().to_string());
    return 0;
  }
  std::size_t ended = 0;
  for (const auto& [task_id, record_id] : running) {
    if (!std::binary_search(kept->begin(), kept->end(), record_id) && task_manager_->end_gone(task_id)) ++ended;
  }
  return ended;
}

bool Engine::running(std::int64_t record_id) const {
  for (const auto& [task, record] : task_manager_->running_records())
    if (record == record_id) return true;
  return false;
}

StartResult Engine::start(RunTodoExecutionRequest request) const {
  return start_on(std::move(request), database_store(db_));
}

}  // namespace zub
