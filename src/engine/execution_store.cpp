#include "engine/execution_store.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "db/database.hpp"

namespace zub {
namespace database_store_impl {

constexpr const char* kLog = "zub::executor_service";

// Adds the entries of one JSON array text to `out`; a text that does not read is logged and skipped.
void add_entries(std::int64_t record_id, std::string_view text, std::vector<ParsedLogEntry>& out) {
  auto entries = json::decode<std::vector<ParsedLogEntry>>(text);
  if (!entries) {
    ZLOG_WARN(kLog, "Failed to parse execution logs JSON, record_id={}: {}", record_id, entries.error().to_string());
    return;
  }
  if (out.empty() && out.capacity() < entries->size())
    out = std::move(*entries);
  else
    out.insert(out.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
}

template <class T>
Expected<T> text_error(Expected<T, db::DbError> r) {
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

inline Expected<void> text_error(Expected<void, db::DbError> r) {
  if (!r) return unexpected(r.error().to_string());
  return {};
}

class DatabaseStore final : public ExecutionStore {
 public:
  explicit DatabaseStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Expected<std::optional<Todo>> get_todo(std::int64_t todo_id) override { return text_error(db_->get_todo(todo_id)); }
  Expected<void> update_todo_executor(std::int64_t todo_id, const std::string& executor) override {
    return text_error(db_->update_todo_executor(todo_id, executor));
  }
  Expected<void> start_todo_execution(std::int64_t todo_id, const std::string& task_id) override {
    return text_error(db_->start_todo_execution(todo_id, task_id));
  }
  Expected<void> finish_todo_execution(std::int64_t todo_id, bool success) override {
    return text_error(db_->finish_todo_execution(todo_id, success));
  }
  Expected<void> update_todo_status(std::int64_t todo_id, TodoStatus status) override {
    return text_error(db_->update_todo_status(todo_id, status));
  }
  Expected<void> update_todo_task_id(std::int64_t todo_id, const std::optional<std::string>& task_id) override {
    return text_error(db_->update_todo_task_id(todo_id, task_id));
  }
  Expected<std::int64_t> create_execution_record(const NewExecutionRecord& r) override {
    return text_error(db_->create_execution_record(r.todo_id, r.command, r.executor, r.trigger_type, r.task_id,
                                                   r.session_id, r.resume_message));
  }
  Expected<std::optional<ExecutionRecord>> get_execution_record(std::int64_t record_id) override {
    return text_error(db_->get_execution_record(record_id));
  }
  Expected<void> update_execution_record_pid(std::int64_t record_id, std::int32_t pid) override {
    return text_error(db_->update_execution_record_pid(record_id, pid));
  }
  Expected<void> update_execution_record_session_id(std::int64_t record_id, const std::string& session_id) override {
    return text_error(db_->update_execution_record_session_id(record_id, session_id));
  }
  Expected<void> update_execution_record_todo_progress(std::int64_t record_id, const std::string& json) override {
    return text_error(db_->update_execution_record_todo_progress(record_id, json));
  }
  Expected<void> update_execution_record_stats(std::int64_t record_id, const std::string& json) override {
    return text_error(db_->update_execution_record_stats(record_id, json));
  }
  // Piece by piece, so that a long log is never held as text and as entries at once.
  Expected<std::vector<ParsedLogEntry>> get_execution_log_entries(std::int64_t record_id,
                                                                  std::size_t expected) override {
    std::vector<ParsedLogEntry> out;
    out.reserve(expected);
    auto read = db_->for_each_execution_log_piece(record_id,
                                                  [&](std::string_view piece) { add_entries(record_id, piece, out); });
    if (!read) return unexpected(read.error().to_string());
    return out;
  }
  Expected<void> append_execution_log_entries(std::int64_t record_id,
                                              const std::vector<ParsedLogEntry>& entries) override {
    return text_error(db_->append_execution_record_entries(record_id, entries));
  }
  Expected<void> append_execution_record_logs(std::int64_t record_id, const std::string& logs_json) override {
    return text_error(db_->append_execution_record_logs(record_id, logs_json));
  }
  Expected<void> update_execution_record(std::int64_t record_id, ExecutionStatus status, const std::string& logs_json,
                                         const std::optional<std::string>& result,
                                         const std::optional<ExecutionUsage>& usage,
                                         const std::optional<std::string>& model) override {
    auto r = db_->update_execution_record(record_id, status, logs_json, result, usage, model);
    if (!r) return unexpected(r.error().to_string());
    return {};
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace database_store_impl

std::shared_ptr<ExecutionStore> database_store(std::shared_ptr<db::Database> db) {
  return std::make_shared<database_store_impl::DatabaseStore>(std::move(db));
}

Expected<std::vector<ParsedLogEntry>> ExecutionStore::get_execution_log_entries(std::int64_t record_id,
                                                                                std::size_t /*expected*/) {
  ZUB_ASSIGN_OR_RETURN(auto record, get_execution_record(record_id));
  std::vector<ParsedLogEntry> out;
  if (record && !record->logs.empty() && record->logs != "[]")
    database_store_impl::add_entries(record_id, record->logs, out);
  return out;
}

Expected<void> ExecutionStore::append_execution_log_entries(std::int64_t record_id,
                                                            const std::vector<ParsedLogEntry>& entries) {
  return append_execution_record_logs(record_id, json::encode(entries));
}

}  // namespace zub
