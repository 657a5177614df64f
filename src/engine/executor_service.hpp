// Starting an execution of a todo: executor choice, record, todo marked running, run task.
// Thread-safe; the calls block on database work, so make them from a thread that may block (an
// HTTP worker, the blocking pool), never from a runtime worker. Asio-free.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/exec_event.hpp"

namespace zub {

namespace db {
class Database;
}
class ExecutorRegistry;
class ExecutionStore;
class Runtime;
class TaskManager;

struct RunTodoExecutionRequest {
  std::string prompt;
  std::string trigger_type;                       // "manual", "cron", "slash_command", "default_response"
  std::optional<std::string> executor;            // tried before the todo's own executor
  std::optional<std::string> resume_session_id;   // the agent session to continue
  std::optional<std::string> resume_message;      // stored in the record of a resumed run
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ExecutorRegistry> executor_registry;
  std::shared_ptr<EventSender> tx;
  std::shared_ptr<TaskManager> task_manager;
  std::shared_ptr<Runtime> runtime;               // runs the execution; must outlive it
  std::int64_t todo_id = 0;
  std::optional<std::map<std::string, std::string>> params;  // values of the prompt's {{key}} placeholders
};

struct StartResult {
  std::optional<std::int64_t> record_id;  // none when no execution record was created
  std::string task_id;
};

// Starts the execution and returns once the run task is started; never waits for the agent.
// A failed start is logged and shows as a missing record id, or as a record already failed.
StartResult run_todo_execution(RunTodoExecutionRequest request);

// The same, with the params applied to the prompt first.
StartResult run_todo_execution_with_params(RunTodoExecutionRequest request);

// run_todo_execution over another store than request.db (which is then not used).
StartResult run_todo_execution_on(RunTodoExecutionRequest request, std::shared_ptr<ExecutionStore> store);

}  // namespace zub
