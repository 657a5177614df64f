// The operations on the table `todos` (todo.cpp), free functions over the shared handle
// (database.hpp). Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cron.hpp"
#include "common/expected.hpp"
#include "db/entity/todos.hpp"
#include "db/error.hpp"
#include "models/status.hpp"
#include "models/todo.hpp"

namespace zub::db {

class Database;

// Reads see live todos only (deleted_at NULL); writes address a row by id, soft-deleted or not,
// and fail with "None of the records are updated" when no row changed (a missing id, or a write
// without updated_at to a row whose updated_at is NULL or empty, which the table's trigger skips).

// Every live todo, most recently updated first (text order of updated_at; NULL last).
Expected<std::vector<Todo>, DbError> get_todos(Database& db);
// The same todos in the same order, handed to fn one at a time (only one is held at once), all
// read in one read transaction: each with the tags it had at that one moment.
Expected<void, DbError> for_each_todo(Database& db, const std::function<void(Todo&&)>& fn);
// The change mark of what the list above shows (the todos and their tag links): every committed
// write of those tables sets it to a new random number, whichever connection or program wrote it,
// so a mark read equal later means an unchanged list. Read on a quick-read connection
// (Database::quick_read); with `at_once` none when that would wait. A database without the mark
// (a file put in place by hand, say) gives an error.
Expected<std::optional<std::int64_t>, DbError> todo_list_mark(Database& db, bool at_once);
// The live todo with that id with its tag ids; none when missing or soft-deleted.
Expected<std::optional<Todo>, DbError> get_todo(Database& db, std::int64_t id);
// Live todos with scheduler_enabled = 1 and a scheduler_config, in the database's order.
Expected<std::vector<Todo>, DbError> get_scheduler_todos(Database& db);
// Live todos with status "running" and a task id, in the database's order.
Expected<std::vector<Todo>, DbError> get_running_todos(Database& db);
// The tag ids of many todos with one query (none for an empty list); todos without links get
// no entry.
Expected<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, DbError> fetch_tag_ids_for_many(
    Database& db, const std::vector<std::int64_t>& todo_ids);
// The API view of a row. scheduler_next_run_at is the next run after `now` of an enabled
// schedule that parses; NULL texts read as empty, an unknown status as pending.
Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids);
Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids, cron::TimePoint now);

// A pending todo with executor "claudecode"; created_at = updated_at. Gives the new id.
Expected<std::int64_t, DbError> create_todo(Database& db, const std::string& title, const std::string& prompt);
// A pending todo with the given executor, linked to the tags (a tag given twice is linked once),
// in one transaction: when anything fails (a missing tag fails on the foreign key) nothing is
// stored and the first error is returned. Gives the new id.
Expected<std::int64_t, DbError> create_todo(Database& db, const std::string& title, const std::string& prompt,
                                            const std::string& executor, const std::vector<std::int64_t>& tag_ids);
// Title, prompt, status and updated_at always; each optional only when given. A given workspace
// is trimmed of Unicode white space and stored as NULL when nothing is left.
Expected<void, DbError> update_todo_full(Database& db, std::int64_t id, const std::string& title,
                                         const std::string& prompt, TodoStatus status,
                                         const std::optional<std::string>& executor,
                                         std::optional<bool> scheduler_enabled,
                                         const std::optional<std::string>& scheduler_config,
                                         const std::optional<std::string>& workspace,
                                         std::optional<bool> worktree_enabled);
// Only the executor column (updated_at kept).
Expected<void, DbError> update_todo_executor(Database& db, std::int64_t id, const std::string& executor);
// Only task_id (NULL when none; updated_at kept).
Expected<void, DbError> update_todo_task_id(Database& db, std::int64_t id, const std::optional<std::string>& task_id);
// Only scheduler_enabled and scheduler_config (NULL when none; updated_at kept).
Expected<void, DbError> update_todo_scheduler(Database& db, std::int64_t id, bool scheduler_enabled,
                                              const std::optional<std::string>& scheduler_config);
// Status and updated_at (the force-status route).
Expected<void, DbError> force_update_todo_status(Database& db, std::int64_t id, TodoStatus status);
// Status and updated_at (the execution engine).
Expected<void, DbError> update_todo_status(Database& db, std::int64_t id, TodoStatus status);
// Soft delete: deleted_at only (updated_at kept); a second delete moves deleted_at.
Expected<void, DbError> delete_todo(Database& db, std::int64_t id);
// Status "running", the task id and updated_at.
Expected<void, DbError> start_todo_execution(Database& db, std::int64_t id, const std::string& task_id);
// Status "completed" (success) or "failed", task_id NULL, updated_at.
Expected<void, DbError> finish_todo_execution(Database& db, std::int64_t id, bool success);

}  // namespace zub::db
