// The database operations the execution engine uses, one virtual function per operation of
// db::Database with the same name and meaning. The engine runs them on the runtime's blocking
// pool; implementations must be thread-safe. Errors are the database error's display text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "models/execution.hpp"
#include "models/log_entry.hpp"
#include "models/status.hpp"
#include "models/todo.hpp"

namespace zub {

namespace db {
class Database;
}

// What a new execution record holds besides its defaults (status "running", started_at now).
struct NewExecutionRecord {
  std::int64_t todo_id = 0;
  std::string command;
  std::string executor;
  std::string trigger_type;
  std::string task_id;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_message;
};

class ExecutionStore {
 public:
  virtual ~ExecutionStore() = default;

  // --- todos ---
  virtual Expected<std::optional<Todo>> get_todo(std::int64_t todo_id) = 0;
  virtual Expected<void> update_todo_executor(std::int64_t todo_id, const std::string& executor) = 0;
  // status "running", task_id set, updated_at now
  virtual Expected<void> start_todo_execution(std::int64_t todo_id, const std::string& task_id) = 0;
  // status "completed" or "failed", task_id cleared, updated_at now
  virtual Expected<void> finish_todo_execution(std::int64_t todo_id, bool success) = 0;
  virtual Expected<void> update_todo_status(std::int64_t todo_id, TodoStatus status) = 0;
  virtual Expected<void> update_todo_task_id(std::int64_t todo_id, const std::optional<std::string>& task_id) = 0;

  // --- execution records ---
  virtual Expected<std::int64_t> create_execution_record(const NewExecutionRecord& record) = 0;
  virtual Expected<std::optional<ExecutionRecord>> get_execution_record(std::int64_t record_id) = 0;
  virtual Expected<void> update_execution_record_pid(std::int64_t record_id, std::int32_t pid) = 0;
  virtual Expected<void> update_execution_record_session_id(std::int64_t record_id, const std::string& session_id) = 0;
  virtual Expected<void> update_execution_record_todo_progress(std::int64_t record_id, const std::string& json) = 0;
  virtual Expected<void> update_execution_record_stats(std::int64_t record_id, const std::string& json) = 0;
  // Appends the entries of a JSON array to the stored logs, whatever the record's status.
  virtual Expected<void> append_execution_record_logs(std::int64_t record_id, const std::string& logs_json) = 0;
  // The same append of entries given as values. By default their JSON text through the above.
  virtual Expected<void> append_execution_log_entries(std::int64_t record_id,
                                                      const std::vector<ParsedLogEntry>& entries);
  // Finishes the record (status, logs appended to the stored ones, result, usage, model,
  // finished_at) only while it is still "running"; otherwise changes nothing.
  virtual Expected<void> update_execution_record(std::int64_t record_id, ExecutionStatus status,
                                                 const std::string& logs_json, const std::optional<std::string>& result,
                                                 const std::optional<ExecutionUsage>& usage,
                                                 const std::optional<std::string>& model) = 0;
};

// The store over the shared database handle.
std::shared_ptr<ExecutionStore> database_store(std::shared_ptr<db::Database> db);

}  // namespace zub
