/*
 * Connects the execution engine to the database: each store call is forwarded to a free function
 * of the db namespace, and its error is reduced to what the engine needs. Plain operations pass on
 * only the error's text, while the log append, the end of a run and the log fold also say whether
 * a retry may help and whether the row is gone. The second half holds the base class versions of
 * those three, built from the single writes or doing nothing, for stores that don't override them.
 */
#include "engine/execution_store.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"

namespace zub {
namespace database_store_impl {

// Keeps the two facts a retrying caller needs besides the text. Only record_not_updated sets
// `gone`; every other kind leaves it false.
StoreFailure failure(const db::DbError& e) {
  return StoreFailure{e.to_string(), db::is_passing(e), e.kind == db::DbErrorKind::record_not_updated};
}

template <class T>
Expected<T> text_error(Expected<T, db::DbError> r) {
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

// Needed beside the template because a void result has no value to dereference and move.
inline Expected<void> text_error(Expected<void, db::DbError> r) {
  if (!r) return unexpected(r.error().to_string());
  return {};
}

// Holds nothing but the shared handle, which every method dereferences unchecked, so it must not
// be null.
class DatabaseStore final : public ExecutionStore {
 public:
  explicit DatabaseStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Expected<std::optional<Todo>> get_todo(std::int64_t todo_id) override {
    return text_error(db::get_todo(*db_, todo_id));
  }
  Expected<void> update_todo_executor(std::int64_t todo_id, const std::string& executor) override {
    return text_error(db::update_todo_executor(*db_, todo_id, executor));
  }
  Expected<void> start_todo_execution(std::int64_t todo_id, const std::string& task_id) override {
    return text_error(db::start_todo_execution(*db_, todo_id, task_id));
  }
  Expected<void> finish_todo_execution(std::int64_t todo_id, bool success) override {
    return text_error(db::finish_todo_execution(*db_, todo_id, success));
  }
  Expected<void> update_todo_status(std::int64_t todo_id, TodoStatus status) override {
    return text_error(db::update_todo_status(*db_, todo_id, status));
  }
  Expected<void> update_todo_task_id(std::int64_t todo_id, const std::optional<std::string>& task_id) override {
    return text_error(db::update_todo_task_id(*db_, todo_id, task_id));
  }
  Expected<std::int64_t> create_execution_record(const NewExecutionRecord& r) override {
    // Command, executor, trigger type and task id are all strings passed by position, so the
    // compiler won't notice if two are swapped.
    return text_error(db::create_execution_record(*db_, r.todo_id, r.command, r.executor, r.trigger_type, r.task_id,
                                                  r.session_id, r.resume_message, r.answered_messages));
  }
  Expected<std::optional<ExecutionRecord>> get_execution_record(std::int64_t record_id) override {
    return text_error(db::get_execution_record(*db_, record_id));
  }
  Expected<void> update_execution_record_pid(std::int64_t record_id, std::int32_t pid) override {
    return text_error(db::update_execution_record_pid(*db_, record_id, pid));
  }
  Expected<void> update_execution_record_session_id(std::int64_t record_id, const std::string& session_id) override {
    return text_error(db::update_execution_record_session_id(*db_, record_id, session_id));
  }
  Expected<void> update_execution_record_todo_progress(std::int64_t record_id, const std::string& json) override {
    return text_error(db::update_execution_record_todo_progress(*db_, record_id, json));
  }
  Expected<void> update_execution_record_stats(std::int64_t record_id, const std::string& json) override {
    return text_error(db::update_execution_record_stats(*db_, record_id, json));
  }
  Expected<void, StoreFailure> append_execution_log_text(std::int64_t record_id, const LogText& text) override {
    // Both text forms go down along with the element count, which may be absent; `entries` and
    // `bytes` are not passed on.
    auto r = db::append_execution_record_elements(*db_, record_id, text.elements, text.as_written, text.element_count);
    if (!r) return unexpected(failure(r.error()));
    return {};
  }
  Expected<void> append_execution_record_logs(std::int64_t record_id, const std::string& logs_json) override {
    return text_error(db::append_execution_record_logs(*db_, record_id, logs_json));
  }
  Expected<void> update_execution_record(std::int64_t record_id, ExecutionStatus status, const std::string& logs_json,
                                         const std::optional<std::string>& result,
                                         const std::optional<ExecutionUsage>& usage,
                                         const std::optional<std::string>& model) override {
    auto r = db::update_execution_record(*db_, record_id, status, logs_json, result, usage, model);
    if (!r) return unexpected(r.error().to_string());
    return {};
  }
  Expected<RunEndStored, StoreFailure> end_run(const RunEnd& end) override {
    // Designated initializers must follow the order in which db::ExecutionEnd declares its fields.
    auto r = db::end_execution(*db_, db::ExecutionEnd{.record_id = end.record_id,
                                                      .todo_id = end.todo_id,
                                                      .status = end.status,
                                                      .logs = end.logs,
                                                      .result = end.result,
                                                      .usage = end.usage,
                                                      .model = end.model,
                                                      .stats = end.stats,
                                                      .todo_status = end.todo_status});
    if (!r) return unexpected(failure(r.error()));
    return RunEndStored{r->record_found, r->todo_found};
  }
  Expected<std::optional<std::int64_t>, StoreFailure> fold_log_slice(std::int64_t record_id,
                                                                     std::int64_t after) override {
    auto r = db::fold_log_slice(*db_, record_id, after);
    if (!r) return unexpected(failure(r.error()));
    // An empty optional is a success meaning the fold is done, distinct from the failure returned
    // above.
    return *r;
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace database_store_impl

// The store shares ownership of the database, so the handle stays valid for as long as a run holds
// the store.
std::shared_ptr<ExecutionStore> database_store(std::shared_ptr<db::Database> db) {
  return std::make_shared<database_store_impl::DatabaseStore>(std::move(db));
}

// Wraps the text as an array, so elements `{..},{..}` are sent as `[{..},{..}]`. Only the text of
// StoreFailure is filled in, which leaves `passing` true and `gone` false for every error.
Expected<void, StoreFailure> ExecutionStore::append_execution_log_text(std::int64_t record_id, const LogText& text) {
  auto r = append_execution_record_logs(record_id, text.array());
  if (!r) return unexpected(StoreFailure{std::move(r).error()});
  return {};
}

Expected<RunEndStored, StoreFailure> ExecutionStore::end_run(const RunEnd& end) {
  auto as_failure = [](std::string text) { return unexpected(StoreFailure{std::move(text)}); };
  if (end.stats) {
    if (auto r = update_execution_record_stats(end.record_id, *end.stats); !r) return as_failure(r.error());
  }
  // The entries go whatever the record's status (a stop route may have finished it already).
  if (end.logs != "[]") {
    if (auto r = append_execution_record_logs(end.record_id, end.logs); !r) return as_failure(r.error());
  }
  // Passes "[]" because the entries were already appended above; handing over end.logs again would
  // store them twice in a record that is still running.
  if (auto r = update_execution_record(end.record_id, end.status, "[]", end.result, end.usage, end.model); !r)
    return as_failure(r.error());
  // finish_todo_execution takes only a bool, so it can express just these two statuses: completed
  // gives true, failed gives false. It also clears the task id, which the other branch has to do
  // with a second write.
  if (end.todo_status == TodoStatus::completed || end.todo_status == TodoStatus::failed) {
    if (auto r = finish_todo_execution(end.todo_id, end.todo_status == TodoStatus::completed); !r)
      return as_failure(r.error());
  } else {
    if (auto r = update_todo_status(end.todo_id, end.todo_status); !r) return as_failure(r.error());
    if (auto r = update_todo_task_id(end.todo_id, std::nullopt); !r) return as_failure(r.error());
  }
  // Both flags keep their default of true, since the single writes return only success or an error
  // text and give nothing to set them from.
  return RunEndStored{};
}

// Reports "done" straight away, so a caller that continues until it gets none stops after one
// call.
Expected<std::optional<std::int64_t>, StoreFailure> ExecutionStore::fold_log_slice(std::int64_t, std::int64_t) {
  return std::optional<std::int64_t>{};
}

}  // namespace zub
