// The one handle over the service's SQLite database: a pool of 1 to 8 connections, the schema
// created or migrated at every opening, and the built-in todo templates refreshed.
// Thread-safe: share it (std::shared_ptr) across threads; each call takes a pooled connection for
// its duration, so calls from many threads run side by side (at most 8 at once; a caller that
// waits more than 5 s for a connection gets "Failed to acquire connection from pool: Connection
// pool timed out"). Calls block; nothing here holds a connection between calls.
//
// The data operations of each table are member functions defined in one file per table
// (todo_template.cpp, todo.cpp, execution.cpp, ...); declare them in the section of their table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/cron.hpp"
#include "common/expected.hpp"
#include "common/secret_box.hpp"
#include "db/entity.hpp"
#include "db/entity/agent_bots.hpp"
#include "db/entity/execution_records.hpp"
#include "db/entity/feishu_group_whitelist.hpp"
#include "db/entity/feishu_push_targets.hpp"
#include "db/entity/todos.hpp"
#include "db/error.hpp"
#include "db/feishu_records.hpp"
#include "db/pool.hpp"
#include "db/project_directory.hpp"
#include "db/query.hpp"
#include "db/skill_invocation.hpp"
#include "models/agent_bot.hpp"
#include "models/backup_document.hpp"
#include "models/execution.hpp"
#include "models/log_entry.hpp"
#include "models/stats.hpp"
#include "models/status.hpp"
#include "models/todo.hpp"

namespace zub {
struct ExecutorPaths;
}

namespace zub::db {

class Database : public Operations<Database> {
 public:
  // Indexes that the statistics rely on (see schema.cpp); named here so a check of the query
  // plans, or a comparison without them, can refer to them.
  static constexpr std::string_view kStatsIndex = "idx_execution_records_stats";
  static constexpr std::string_view kFinishedIndex = "idx_execution_records_finished_time";
  static constexpr std::string_view kTodoFinishedIndex = "idx_execution_records_todo_finished";
  static constexpr std::string_view kWindowIndex = "idx_execution_records_start_time";

  // Opens (or creates) the database and brings it up to date:
  // - ":memory:" (exactly) is a new private in-memory database shared by all pooled connections;
  //   any other text is a file path, opened read-write and created (mode 0600) when missing. The
  //   folder is not created. File names are never parsed as URIs.
  // - every connection has foreign keys on and a 5 s busy time-out; a file database is put in
  //   write-ahead-log mode;
  // - the tables, indexes, triggers and column migrations, then the built-in templates.
  // The schema, migrations and templates are brought up in one transaction. The first failure is
  // returned unchanged; the transaction is rolled back, and no connection stays open.
  static Expected<std::shared_ptr<Database>, DbError> open(std::string_view path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one SQL text without parameters outside any transaction and drops what it reports.
  Expected<void, DbError> exec(std::string_view sql);

  // Saves a change set of `todos`, `execution_records` or `project_directories` (the update of
  // Operations::update) and keeps only success or failure.
  template <class E>
  Expected<void, DbError> exec_update(ActiveModel<E> am) {
    static_assert(E::name == "todos" || E::name == "execution_records" || E::name == "project_directories",
                  "exec_update saves todos, execution_records and project_directories");
    ZUB_TRY(update<E>(am));
    return {};
  }

  // A transaction on one pooled connection (BEGIN IMMEDIATE); see Transaction.
  Expected<Transaction, DbError> begin();

  // Copies the open database into the file `path` with SQLite's online backup: written to a new
  // temporary file (mode 0600) in the same folder, then renamed over `path`. Other connections
  // may keep reading and writing meanwhile; the copy is one consistent state.
  Expected<void, DbError> backup_into(const std::string& path);

  // Runs f(Connection&) on a pooled connection. f returns Expected<T, DbError>.
  // While the database is being brought up (open, before the handle is shared) every statement
  // runs on the one connection that holds the start-up transaction.
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, Connection&> {
    if (startup_ != nullptr) return f(*startup_);
    ZUB_ASSIGN_OR_RETURN(auto conn, pool_->acquire());
    return f(*conn);
  }
  Expected<PooledConnection, DbError> acquire() { return pool_->acquire(); }
  // Frees the page caches of the connections not in use.
  void release_memory() { pool_->release_idle_memory(); }
  // Copies the write-ahead log into the database file and empties it, so that the next opening
  // has no log to read through (a server ended by a signal leaves its log behind, up to about
  // 4 MB). Waits for readers and writers up to the busy time-out; a log still in use is left.
  Expected<void, DbError> checkpoint_wal() { return exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

  // --- todos (todo.cpp) -----------------------------------------------------------------------
  // Reads see live todos only (deleted_at NULL); writes address a row by id, soft-deleted or not,
  // and fail with "None of the records are updated" when no row changed (a missing id, or a write
  // without updated_at to a row whose updated_at is NULL or empty, which the table's trigger skips).

  // Every live todo, most recently updated first (text order of updated_at; NULL last).
  Expected<std::vector<Todo>, DbError> get_todos();
  // The same todos in the same order, handed to fn one at a time (only one is held at once).
  Expected<void, DbError> for_each_todo(const std::function<void(Todo&&)>& fn);
  // The live todo with that id with its tag ids; none when missing or soft-deleted.
  Expected<std::optional<Todo>, DbError> get_todo(std::int64_t id);
  // Live todos with scheduler_enabled = 1 and a scheduler_config, in the database's order.
  Expected<std::vector<Todo>, DbError> get_scheduler_todos();
  // Live todos with status "running" and a task id, in the database's order.
  Expected<std::vector<Todo>, DbError> get_running_todos();
  // The tag ids of many todos with one query (none for an empty list); todos without links get
  // no entry.
  Expected<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, DbError> fetch_tag_ids_for_many(
      const std::vector<std::int64_t>& todo_ids);
  // The API view of a row. scheduler_next_run_at is the next run after `now` of an enabled
  // schedule that parses; NULL texts read as empty, an unknown status as pending.
  static Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids);
  static Todo model_to_todo(const entity::todos::Model& row, std::vector<std::int64_t> tag_ids, cron::TimePoint now);

  // A pending todo with executor "claudecode"; created_at = updated_at. Gives the new id.
  Expected<std::int64_t, DbError> create_todo(const std::string& title, const std::string& prompt);
  // Title, prompt, status and updated_at always; each optional only when given. A given workspace
  // is trimmed of Unicode white space and stored as NULL when nothing is left.
  Expected<void, DbError> update_todo_full(std::int64_t id, const std::string& title, const std::string& prompt,
                                           TodoStatus status, const std::optional<std::string>& executor,
                                           std::optional<bool> scheduler_enabled,
                                           const std::optional<std::string>& scheduler_config,
                                           const std::optional<std::string>& workspace,
                                           std::optional<bool> worktree_enabled);
  // Only the executor column (updated_at kept).
  Expected<void, DbError> update_todo_executor(std::int64_t id, const std::string& executor);
  // Only task_id (NULL when none; updated_at kept).
  Expected<void, DbError> update_todo_task_id(std::int64_t id, const std::optional<std::string>& task_id);
  // Only scheduler_enabled and scheduler_config (NULL when none; updated_at kept).
  Expected<void, DbError> update_todo_scheduler(std::int64_t id, bool scheduler_enabled,
                                                const std::optional<std::string>& scheduler_config);
  // Status and updated_at (the force-status route).
  Expected<void, DbError> force_update_todo_status(std::int64_t id, TodoStatus status);
  // Status and updated_at (the execution engine).
  Expected<void, DbError> update_todo_status(std::int64_t id, TodoStatus status);
  // Soft delete: deleted_at only (updated_at kept); a second delete moves deleted_at.
  Expected<void, DbError> delete_todo(std::int64_t id);
  // Status "running", the task id and updated_at.
  Expected<void, DbError> start_todo_execution(std::int64_t id, const std::string& task_id);
  // Status "completed" (success) or "failed", task_id NULL, updated_at.
  Expected<void, DbError> finish_todo_execution(std::int64_t id, bool success);

  // --- tags and todo_tags (tag.cpp) ----------------------------------------------------------

  // Every tag by name (byte order); NULL color or created_at read as "".
  Expected<std::vector<Tag>, DbError> get_tags();
  // Gives the new id; an existing name fails on the unique constraint.
  Expected<std::int64_t, DbError> create_tag(const std::string& name, const std::string& color);
  // Deletes the tag and, through the cascade, its links; a missing id is no error.
  Expected<void, DbError> delete_tag(std::int64_t id);
  // Links a tag to a todo; an existing link is success. A missing todo or tag fails on the
  // foreign key.
  Expected<void, DbError> add_todo_tag(std::int64_t todo_id, std::int64_t tag_id);
  // Replaces every link of the todo by the given tags (duplicates stored once) in one
  // transaction; on any error the old links stay.
  Expected<void, DbError> set_todo_tags(std::int64_t todo_id, const std::vector<std::int64_t>& tag_ids);

  // --- execution_records (execution.cpp) -----------------------------------------------------
  // The logs column holds one JSON array; batches are appended by the log merge (log_merge.hpp).
  // While a record runs its batches are kept as chunks of their own, folded into logs once when
  // it is finished (log_chunks.hpp); every read below joins them, so readers see the whole log.
  // At most one log write per record may be in flight; the finish comes after the last batch.

  // A running record with started_at = now and logs "[]". Gives the new id; a todo id without a
  // row fails on the foreign key.
  Expected<std::int64_t, DbError> create_execution_record(std::int64_t todo_id, const std::string& command,
                                                          const std::string& executor, const std::string& trigger_type,
                                                          const std::string& task_id,
                                                          const std::optional<std::string>& session_id,
                                                          const std::optional<std::string>& resume_message);
  // Single-column writes, whatever the status; a missing id gives "None of the records are updated".
  Expected<void, DbError> update_execution_record_pid(std::int64_t id, std::optional<std::int32_t> pid);
  Expected<void, DbError> update_execution_record_session_id(std::int64_t id, const std::string& session_id);
  Expected<void, DbError> update_execution_record_todo_progress(std::int64_t id, const std::string& todo_progress);
  Expected<void, DbError> update_execution_record_stats(std::int64_t id, const std::string& execution_stats);
  // Appends the entries of `logs` (a JSON array text of entries not stored yet) to the record's
  // log. Bad JSON on either side counts as no entries (logged at WARN). On a running record an
  // append stores the batch alone, whatever the size of the log so far; on any other record it is
  // merged into the stored log at once.
  Expected<void, DbError> append_execution_record_logs(std::int64_t id, const std::string& logs);
  // The same append of entries given as values (the text json::encode would make of them), with
  // no JSON text written and parsed again on the way.
  Expected<void, DbError> append_execution_record_entries(std::int64_t id, const std::vector<ParsedLogEntry>& entries);
  // The conditional finish: status, logs (the chunks folded in and `logs` appended as above),
  // result, usage (NULL when none), model and finished_at, only while the record is still
  // "running". True when it changed the record; false when the record is missing or already finished.
  Expected<bool, DbError> update_execution_record(std::int64_t id, ExecutionStatus status, const std::string& logs,
                                                  const std::optional<std::string>& result,
                                                  const std::optional<ExecutionUsage>& usage,
                                                  const std::optional<std::string>& model);
  // Status "failed", result "手动终止", finished_at (the chunks folded in); whatever the stored status.
  Expected<void, DbError> force_fail_execution_record(std::int64_t id);
  // At start-up nothing can be running: every "running" record becomes "failed" ("任务已被删除"
  // when its todo is missing or soft-deleted, else "程序崩溃，任务被中断") and every "running"
  // todo becomes "failed" without task id, in one transaction, after the chunks of every record
  // are folded into its log. Gives the number of records changed.
  Expected<std::uint64_t, DbError> cleanup_orphan_execution_records();
  Expected<std::optional<ExecutionRecord>, DbError> get_execution_record(std::int64_t id);
  // The first record with that task id, whatever its status.
  Expected<std::optional<ExecutionRecord>, DbError> get_execution_record_by_task_id(const std::string& task_id);
  // One page of a todo's records, newest started_at first, and the todo's record count; with a
  // status, only the records of that status are paged and counted. The offset limit × (page − 1)
  // saturates; a negative limit or offset counts as 0, and a page past the end is empty.
  Expected<std::pair<std::vector<ExecutionRecord>, std::uint64_t>, DbError> get_execution_records(
      std::int64_t todo_id, std::int64_t page, std::int64_t limit,
      const std::optional<std::string>& status = std::nullopt);
  // A session's records, oldest first.
  Expected<std::vector<ExecutionRecord>, DbError> get_execution_records_by_session(const std::string& session_id);
  // The records whose status is "running", newest first.
  Expected<std::vector<ExecutionRecord>, DbError> get_running_execution_records();

  // --- todo_templates (todo_template.cpp) ----------------------------------------------------

  Expected<std::optional<TodoTemplate>, DbError> get_template_by_id(std::int64_t id);
  // Every template by sort_order (NULL first, shown as 0), then id.
  Expected<std::vector<TodoTemplate>, DbError> get_templates();
  // Inserts one template with created_at and updated_at both set to one utc_timestamp(); gives
  // the new id.
  Expected<std::int64_t, DbError> create_template(const std::string& title, const std::optional<std::string>& prompt,
                                                  const std::string& category, std::optional<std::int32_t> sort_order,
                                                  bool is_system);
  // Replaces title, prompt, category, sort_order and updated_at; is_system and created_at stay.
  // A missing id gives "RecordNotFound Error: Template not found".
  Expected<void, DbError> update_template(std::int64_t id, const std::string& title,
                                          const std::optional<std::string>& prompt, const std::string& category,
                                          std::optional<std::int32_t> sort_order);
  // A missing id is no error.
  Expected<void, DbError> delete_template(std::int64_t id);

  // --- project_directories (project_directory.cpp) -------------------------------------------
  // Paths are stored and matched byte for byte.

  // Every row by path (byte order).
  Expected<std::vector<ProjectDirectory>, DbError> get_project_directories();
  Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_path(const std::string& path);
  Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_id(std::int64_t id);
  // created_at = updated_at; a stored path fails on the unique constraint.
  Expected<std::int64_t, DbError> create_project_directory(const std::string& path,
                                                           const std::optional<std::string>& name);
  // The stored row of that path unchanged (the name is not applied), or a new row with the name;
  // a concurrent insert of the same path is recovered from, so both callers get the one row.
  Expected<ProjectDirectory, DbError> get_or_create_project_directory(
      const std::string& path, const std::optional<std::string>& name = std::nullopt);
  // Sets name (NULL when none) and updated_at; a missing id gives "None of the records are updated".
  Expected<void, DbError> update_project_directory(std::int64_t id, const std::optional<std::string>& name);
  // A missing id is no error.
  Expected<void, DbError> delete_project_directory(std::int64_t id);

  // --- executors (executor_config.cpp) -------------------------------------------------------

  // Every row by id.
  Expected<std::vector<ExecutorConfig>, DbError> get_executors();
  // The rows with enabled = 1, by id.
  Expected<std::vector<ExecutorConfig>, DbError> get_enabled_executors();
  Expected<std::optional<ExecutorConfig>, DbError> get_executor_by_name(const std::string& name);
  // Writes the given columns (an empty text too) and updated_at of the row with that exact name;
  // an unknown name is success without a write.
  Expected<void, DbError> update_executor(const std::string& name, const std::optional<std::string>& path,
                                          std::optional<bool> enabled, const std::optional<std::string>& display_name,
                                          const std::optional<std::string>& session_dir);
  // On an empty table: the eight default rows with the configuration's program paths.
  Expected<void, DbError> migrate_from_config(const ExecutorPaths& paths);
  // On an empty table: the eight default rows with their default program names.
  Expected<void, DbError> seed_default_executors();
  // Rows with an empty session_dir get their default session folder (updated_at kept).
  Expected<void, DbError> backfill_session_dir();

  // --- skill_invocations (skill_invocation.cpp) ----------------------------------------------
  // Fixed statements with every caller value bound; filters compare exactly (an empty text is a
  // filter too, an absent one is none).

  // Inserts one invocation (duration_ms NULL when none; invoked_at the insert time) and gives
  // its id. A todo id without a todo row fails on the foreign key; no id coming back fails with
  // "Query Error: Failed to get last_insert_rowid".
  Expected<std::int64_t, DbError> record_skill_invocation(const std::string& skill_name, const std::string& executor,
                                                          std::int64_t todo_id, const std::string& status,
                                                          std::optional<std::int64_t> duration_ms);
  // One page of the matching invocations, newest invoked_at first, each with its todo's title
  // (soft-deleted todos included). A NULL id, skill_name, executor, status or invoked_at fails
  // the whole call.
  Expected<std::vector<SkillInvocation>, DbError> get_skill_invocations(const std::optional<std::string>& skill_name,
                                                                        const std::optional<std::string>& executor,
                                                                        std::int64_t limit, std::int64_t offset);
  // The number of matching invocations; "Query Error: Failed to get count" when none comes back.
  Expected<std::int64_t, DbError> get_skill_invocations_count(const std::optional<std::string>& skill_name,
                                                              const std::optional<std::string>& executor);

 private:
  explicit Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // schema.cpp
  Expected<void, DbError> init_tables();
  Expected<void, DbError> init_core_tables();
  Expected<void, DbError> init_usage_figures();
  Expected<void, DbError> init_feishu_tables();
  Expected<void, DbError> init_config_tables();
  Expected<void, DbError> exec_tolerated(std::string_view sql);
  Expected<void, DbError> recreate_trigger(std::string_view name, std::string_view create_sql);
  Expected<std::int64_t, DbError> count_probe(std::string_view sql);

  // builtin_templates.cpp
  Expected<void, DbError> seed_default_templates();

  std::unique_ptr<Pool> pool_;
  Connection* startup_ = nullptr;  // set only inside open()

 public:
  // --- statistics (stats.cpp) ----------------------------------------------------------------
  // Read-only figures over todos, tags and execution records. A window of N hours holds the
  // records whose time stamp lies at or after "now minus N hours" (UTC, whole seconds); N is
  // capped at 1,000,000. A usage text that is not valid JSON counts as no usage, so a malformed
  // row never fails a query. The first failing statement's error is returned, nothing partial.

  // The dashboard: todo and tag counts (all time) and the figures of the executions started in
  // the last `hours` hours (720 when not given).
  Expected<DashboardStats, DbError> get_dashboard_stats(std::optional<std::uint32_t> hours);
  // The SQL texts of the aggregates over execution records (the dashboard's, then one todo's
  // totals with its id as ?1), for checking their query plans.
  std::vector<std::string> statistics_statements();

  // Totals over every execution record of one todo, whatever their age; zeros (and no cost)
  // for an id without records.
  Expected<ExecutionSummary, DbError> get_execution_summary(std::int64_t todo_id);

  // Live todos that are completed or failed and whose latest execution (by finished_at)
  // finished in the last `hours` hours, latest first, each with that execution's outcome.
  Expected<std::vector<RecentCompletedTodo>, DbError> get_recent_completed_todos(std::uint32_t hours);

  // --- backup (backup.cpp) ---------------------------------------------------------------------
  // The tags and todos of the YAML backup document. A backup carries no ids: tags are known by
  // name, a todo's tags by their names. Exports read with several statements and no transaction;
  // import and merge each run in one transaction and leave nothing behind when they fail.
  // Long id and name lists are de-duplicated and queried in chunks well below SQLite's limit on
  // bound variables.

  // Every tag by ascending id (a NULL colour as "").
  Expected<std::vector<TagBackup>, DbError> get_tag_backups();
  // Every live todo by ascending id, its tag names by ascending tag id (links to missing tags
  // are left out).
  Expected<std::vector<TodoBackup>, DbError> get_todo_backups();
  // The live todos among `ids`, by ascending id, each once; other ids are skipped.
  Expected<std::vector<TodoBackup>, DbError> get_todo_backups_by_ids(const std::vector<std::int64_t>& ids);
  // The tags with one of the names, by ascending name (byte order), each once; an empty list
  // gives an empty list without a query.
  Expected<std::vector<TagBackup>, DbError> get_tag_backups_by_names(const std::vector<std::string>& names);

  // Replaces every tag, todo and link (soft-deleted todos included; their execution records and
  // skill invocations go with them) by the document's, in document order. A tag name given twice
  // fails the whole import; a todo's tag name without a tag in the document is skipped.
  Expected<void, DbError> import_backup(const BackupData& data);

  struct MergeCounts {
    std::int64_t created = 0;
    std::int64_t overwritten = 0;
    bool operator==(const MergeCounts&) const = default;
  };
  // Adds the tags whose names are new (existing tags keep their colour), then for each todo entry
  // overwrites the live todo with the same title and prompt (the lowest id) or creates one, and
  // links it to its tag names that exist by then. Entries apply in order, so a later entry can
  // overwrite a todo an earlier one created.
  Expected<MergeCounts, DbError> merge_backup(const std::vector<TagBackup>& tags, const std::vector<TodoBackup>& todos);

  // --- agent bots (agent_bot.cpp) ------------------------------------------------------------
  // app_secret is stored sealed (common/secret_box.hpp) under the key file set with
  // set_secret_key_file; reads return it in the clear, and a clear-text value stored by an older
  // version is still read. The key is loaded (or created) at the first operation that needs it;
  // until a key file is set, or when it is unusable, those operations fail with a custom error
  // that names the file and the reason. Nothing here logs a column value.

  // The key file of application secrets (normally ~/.zub/secret.key).
  void set_secret_key_file(std::string path);

  // Every bot, newest (highest id) first, enabled or not. One secret that cannot be opened fails
  // the whole read.
  Expected<std::vector<AgentBot>, DbError> get_agent_bots();
  Expected<std::optional<AgentBot>, DbError> get_agent_bot(std::int64_t id);
  // Inserts the bot (enabled, config "{}", created_at now, the secret sealed) and gives its id.
  // A "feishu" bot also gets its "p2p" and "group" response settings (enabled, 20 s); a failure
  // of those two inserts is ignored.
  Expected<std::int64_t, DbError> create_agent_bot(const std::string& bot_type, const std::string& bot_name,
                                                   const std::string& app_id, const std::string& app_secret,
                                                   const std::optional<std::string>& bot_open_id,
                                                   const std::optional<std::string>& domain);
  // Deletes the row; a missing id is no error; rows of other tables that name the bot make it
  // fail on the foreign key.
  Expected<void, DbError> delete_agent_bot(std::int64_t id);
  // Writes only the config text (and seals a secret still stored in the clear); a missing id is
  // no error.
  Expected<void, DbError> update_agent_bot_config(std::int64_t id, const std::string& config);

  // --- push targets, homes, response settings (feishu_push_target.cpp) ---------------------------
  // One push-target row per bot: the setters of this handle are serialised, so two first writes
  // for one bot never insert two rows.

  Expected<std::optional<entity::feishu_push_targets::Model>, DbError> get_feishu_push_target(std::int64_t bot_id);
  // The stored row as an unchanged change set, or a new one (not stored) with the defaults:
  // empty receive ids, "open_id", "result_only", both response flags on, created_at = updated_at.
  Expected<entity::feishu_push_targets::ActiveModel, DbError> get_or_create_push_target(std::int64_t bot_id);
  Expected<void, DbError> set_push_level(std::int64_t bot_id, const std::string& level);
  Expected<void, DbError> set_p2p_receive_id(std::int64_t bot_id, const std::string& open_id);
  Expected<void, DbError> set_group_chat_id(std::int64_t bot_id, const std::string& chat_id);
  Expected<void, DbError> set_receive_id_type(std::int64_t bot_id, const std::string& receive_id_type);
  // Rows not "disabled" whose chosen receive id (group_chat_id for "chat_id", else
  // p2p_receive_id) is not empty, in table order.
  Expected<std::vector<PushTargetEntry>, DbError> get_all_push_targets();
  // (bot_id, group_chat_id) of every row with a group chat id, whatever its level.
  Expected<std::vector<std::pair<std::int64_t, std::string>>, DbError> get_push_target_group_chats();
  // Upsert keyed by (bot_id, user_open_id); an absent chat_id keeps a stored one.
  Expected<void, DbError> set_feishu_home(std::int64_t bot_id, const std::string& user_open_id,
                                          const std::optional<std::string>& chat_id, const std::string& receive_id,
                                          const std::string& receive_id_type);
  // False when the (bot, target type) row is missing.
  Expected<bool, DbError> get_feishu_response_enabled(std::int64_t bot_id, const std::string& target_type);
  Expected<void, DbError> set_feishu_response_enabled(std::int64_t bot_id, const std::string& target_type,
                                                      bool enabled);
  // 20 when the row is missing or the value NULL.
  Expected<std::int64_t, DbError> get_debounce_secs(std::int64_t bot_id, const std::string& target_type);
  Expected<void, DbError> set_debounce_secs(std::int64_t bot_id, const std::string& target_type, std::int64_t seconds);

  // --- messages, history chats, whitelist (feishu_message.cpp) ---------------------------------

  // A live message: processed 0, is_history 0, created_at now. A message id already stored
  // fails on the unique constraint (is_unique_constraint_error).
  Expected<void, DbError> save_feishu_message(std::int64_t bot_id, const std::string& message_id,
                                              const std::string& chat_id, const std::string& chat_type,
                                              const std::string& sender_open_id,
                                              const std::optional<std::string>& sender_type,
                                              const std::optional<std::string>& content, const std::string& msg_type,
                                              bool is_mention);
  // A polled message: processed 1, is_history 1, is_mention 0, fetch_time now.
  Expected<void, DbError> save_feishu_history_message(const HistoryMessageInput& message);
  Expected<bool, DbError> feishu_message_exists(const std::string& message_id);
  // created_at of the newest history row of the chat.
  Expected<std::optional<std::string>, DbError> get_last_history_message_time(std::int64_t bot_id,
                                                                              const std::string& chat_id);
  // processed = 1 with the todo and record ids (NULL when none); a missing message is no error.
  Expected<void, DbError> mark_feishu_message_processed(const std::string& message_id, std::int64_t todo_id,
                                                        std::optional<std::int64_t> execution_record_id);
  // One page (newest created_at first) of the rows matching every given filter, and their total.
  // page counts from 1; the offset saturates, so a page past the end is empty.
  Expected<std::pair<std::vector<FeishuMessageRecord>, std::int64_t>, DbError> get_feishu_history_messages(
      std::uint64_t page, std::uint64_t page_size, const std::optional<std::string>& chat_id,
      const std::optional<std::string>& sender_open_id, std::optional<bool> is_history);
  // Counters over the last `hours` hours (720 when absent, at most 1,000,000).
  Expected<FeishuMessageStats, DbError> get_feishu_message_stats(std::optional<std::uint32_t> hours);
  // One entry per sender, in no defined order.
  Expected<std::vector<DistinctSender>, DbError> get_distinct_senders();

  // enabled 1, interval 60; an existing (bot_id, chat_id) fails on the unique constraint.
  Expected<std::int64_t, DbError> create_feishu_history_chat(std::int64_t bot_id, const std::string& chat_id,
                                                             const std::optional<std::string>& chat_name);
  Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_feishu_history_chats(std::int64_t bot_id);
  Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_enabled_feishu_history_chats(std::int64_t bot_id);
  // Writes the given values only; a missing id is the record-not-found error "Record not found".
  Expected<void, DbError> update_feishu_history_chat(std::int64_t id, const std::optional<std::string>& chat_name,
                                                     std::optional<bool> enabled,
                                                     std::optional<std::int32_t> polling_interval_secs);
  Expected<void, DbError> delete_feishu_history_chat(std::int64_t id);

  // True when the bot has no whitelist rows, else whether the sender is listed (byte equality).
  Expected<bool, DbError> is_sender_in_whitelist(std::int64_t bot_id, const std::string& sender_open_id);
  Expected<std::vector<entity::feishu_group_whitelist::Model>, DbError> get_group_whitelist(std::int64_t bot_id);
  // The stored row of that sender unchanged, or a new one.
  Expected<entity::feishu_group_whitelist::Model, DbError> add_group_whitelist(
      std::int64_t bot_id, const std::string& sender_open_id, const std::optional<std::string>& sender_name);
  // A missing id is no error.
  Expected<void, DbError> delete_group_whitelist(std::int64_t id);

 private:
  // The loaded secret box, loading it on first use.
  Expected<std::shared_ptr<const SecretBox>, DbError> secret_box();
  Expected<AgentBot, DbError> map_bot(entity::agent_bots::Model row);

  std::mutex secret_mutex_;
  std::string secret_key_file_;
  std::shared_ptr<const SecretBox> secret_box_;
  std::mutex push_target_mutex_;
};

// The API view of an execution record row (execution.cpp): NULL texts read as "" (logs too), a
// NULL todo_id as 0, a NULL trigger_type as "manual"; usage and execution_stats that do not parse
// are absent; a NULL or unknown status reads as running and is logged at WARN.
ExecutionRecord execution_record_from(entity::execution_records::Model row);

}  // namespace zub::db
