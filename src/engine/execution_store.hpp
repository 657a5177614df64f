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
  // Chat messages marked processed (with their todo and the new record's id) in the same write.
  std::vector<AnsweredMessage> answered_messages;
};

// A failed write: the database error's text, and whether the same write may succeed later (the
// database busy, the disk full, an I/O error) or never will (the row is gone, a constraint).
struct StoreFailure {
  std::string text;
  bool passing = true;
  bool gone = false;  // the row written to no longer exists
};

// Entries as they are stored: the elements of db::merged_elements (objects joined by commas) and,
// when kept, the elements of json::encode of the same entries (`as_written`: a record's first
// chunk, and a log of one batch, keep that text byte for byte).
struct LogText {
  std::string elements;
  std::optional<std::string> as_written;
  std::size_t entries = 0;
  std::size_t bytes = 0;  // of the entries' own texts (content, type, timestamp, tool name and input)
  // The number of elements in `elements`, when known (then stored with them uncounted).
  std::optional<std::int64_t> element_count;

  // The entries as one JSON array: as written when kept, else in merged form.
  std::string array() const { return "[" + (as_written ? *as_written : elements) + "]"; }
};

// The end of a run as one write: the record and its todo finish together.
struct RunEnd {
  std::int64_t record_id = 0;
  std::int64_t todo_id = 0;
  ExecutionStatus status = ExecutionStatus::failed;
  std::string logs = "[]";  // entries not stored yet
  std::optional<std::string> result;
  std::optional<ExecutionUsage> usage;
  std::optional<std::string> model;
  std::optional<std::string> stats;  // execution_stats JSON; none leaves it
  TodoStatus todo_status = TodoStatus::failed;
};
struct RunEndStored {
  bool record_found = true;  // false: nothing was written, the todo neither
  bool todo_found = true;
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
  // The same append of entries already written as text (LogText). By default through the above,
  // as the JSON array of its elements (every failure counted as passing).
  virtual Expected<void, StoreFailure> append_execution_log_text(std::int64_t record_id, const LogText& text);
  // Finishes the record (status, logs appended to the stored ones, result, usage, model,
  // finished_at) only while it is still "running"; otherwise changes nothing.
  virtual Expected<void> update_execution_record(std::int64_t record_id, ExecutionStatus status,
                                                 const std::string& logs_json, const std::optional<std::string>& result,
                                                 const std::optional<ExecutionUsage>& usage,
                                                 const std::optional<std::string>& model) = 0;

  // Stores the end of a run. The database does it in one transaction: `logs` appended, the record
  // finished while still "running", the todo set to `todo_status` without task id, all or
  // nothing; when the record is gone nothing is written. By default through the writes above, the
  // record's first (every failure counted as passing).
  virtual Expected<RunEndStored, StoreFailure> end_run(const RunEnd& end);
  // One slice of a finished record's fold (db::fold_log_slice): where the next slice goes on,
  // none when done. By default none: nothing to fold.
  virtual Expected<std::optional<std::int64_t>, StoreFailure> fold_log_slice(std::int64_t record_id,
                                                                             std::int64_t after);
};

// The store over the shared database handle.
std::shared_ptr<ExecutionStore> database_store(std::shared_ptr<db::Database> db);

}  // namespace zub
