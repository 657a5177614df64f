// Starting an execution of a todo: executor choice, record, todo marked running, run task.
// The Engine holds the long-lived services a start needs and hands none of them out; it is built
// once at start-up, beside those services, and handed to whatever starts executions (the execute
// route, the scheduler, the chat bots).
// Thread-safe; the calls block on database work, so make them from a thread that may block (an
// HTTP worker, the blocking pool), never from a runtime worker. Asio-free.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/exec_event.hpp"
#include "engine/services.hpp"
#include "models/execution.hpp"

namespace zub {

namespace db {
class Database;
}
class ExecutorRegistry;
class ExecutionStore;
class LogFolder;
class Runtime;
class TaskManager;

// What differs from one start to the next.
struct RunTodoExecutionRequest {
  std::string prompt;
  std::string trigger_type;                      // "manual", "cron", "slash_command", "default_response"
  std::optional<std::string> executor;           // tried before the todo's own executor
  std::optional<std::string> resume_session_id;  // the agent session to continue
  std::optional<std::string> resume_message;     // stored in the record of a resumed run
  std::int64_t todo_id = 0;
  std::optional<std::map<std::string, std::string>> params;  // values of the prompt's {{key}} placeholders
  // The chat messages this run answers: marked processed in the write of its record, so that a
  // run whose record exists never leaves them waiting to run again. A start that writes no record
  // marks none.
  std::vector<AnsweredMessage> answered_messages;
  // A start refused at the bound of running executions writes nothing (no failed record, no
  // message marked) and says so in StartResult::at_bound, so the caller can start it again once
  // there is room.
  bool wait_for_room = false;
};

struct StartResult {
  std::optional<std::int64_t> record_id;  // none when no execution record was created
  std::string task_id;
  bool at_bound = false;  // refused at the bound of running executions, nothing written (wait_for_room)
};

class Engine {
 public:
  // Over the shared services; their runtime runs the executions and must outlive them. Every
  // run's end queues its record's live log on `log_folder` (none: the live logs are left as they
  // are).
  explicit Engine(const Services& services, std::shared_ptr<LogFolder> log_folder = nullptr);

  // Starts the execution (the params applied to the prompt first) and returns once the run task
  // is started; never waits for the agent. A failed start is logged and shows as a missing
  // record id, or as a record already failed; a start refused because the server is stopping
  // writes nothing and shows as a missing record id.
  StartResult start(RunTodoExecutionRequest request) const;

  // The same over another store than the engine's database (which is then not used).
  StartResult start_on(RunTodoExecutionRequest request, std::shared_ptr<ExecutionStore> store) const;

  // Whether the run of the execution record is still going. Takes the running runs' lock for a
  // moment; no I/O.
  bool running(std::int64_t record_id) const;

  // Ends the runs whose execution record or todo no longer exists (an import replaced the todos):
  // each agent's group is ended at once, and its place among the running executions freed once
  // its run has ended. Gives how many runs were told to end; blocks on one database read.
  std::size_t end_runs_without_record() const;

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ExecutorRegistry> executor_registry_;
  std::shared_ptr<EventSender> tx_;
  std::shared_ptr<TaskManager> task_manager_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<LogFolder> log_folder_;
};

}  // namespace zub
