// The operations on the table `execution_records` (execution.cpp), free functions over the shared
// handle (database.hpp). Thread-safe as the handle is, with the one rule on log writes below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "db/entity/execution_records.hpp"
#include "db/error.hpp"
#include "models/execution.hpp"
#include "models/log_entry.hpp"
#include "models/status.hpp"

namespace zub::db {

class Database;

// The logs column holds one JSON array; batches are appended by the log merge (log_merge.hpp).
// While a record runs its batches are kept as chunks of their own, moved in slices once it is
// finished (fold_log_slice, log_chunks.hpp); every read below joins them, so readers see the
// whole log.
// At most one log write per record may be in flight; the finish comes after the last batch.

// A running record with started_at = now and logs "[]". Gives the new id; a todo id without a
// row fails on the foreign key. The chat messages the run answers (`answered`) are marked
// processed with their todo and the new id in the transaction of the insert: the record and
// the marks are stored together or not at all, so a run's messages are never left waiting to run
// again once its record exists.
Expected<std::int64_t, DbError> create_execution_record(Database& db, std::int64_t todo_id, const std::string& command,
                                                        const std::string& executor, const std::string& trigger_type,
                                                        const std::string& task_id,
                                                        const std::optional<std::string>& session_id,
                                                        const std::optional<std::string>& resume_message,
                                                        const std::vector<AnsweredMessage>& answered = {});
// Single-column writes, whatever the status; a missing id gives "None of the records are updated".
// The pid is written once the record's agent has been spawned: a record left running without one
// never started its agent (find_unstarted_feishu_runs, feishu_message.hpp).
Expected<void, DbError> update_execution_record_pid(Database& db, std::int64_t id, std::optional<std::int32_t> pid);
Expected<void, DbError> update_execution_record_session_id(Database& db, std::int64_t id,
                                                           const std::string& session_id);
Expected<void, DbError> update_execution_record_todo_progress(Database& db, std::int64_t id,
                                                              const std::string& todo_progress);
Expected<void, DbError> update_execution_record_stats(Database& db, std::int64_t id,
                                                      const std::string& execution_stats);
// Appends the entries of `logs` (a JSON array text of entries not stored yet) to the record's
// log. Bad JSON on either side counts as no entries (logged at WARN). On a running record an
// append stores the batch alone, whatever the size of the log so far; on any other record it is
// merged into the stored log at once. A record that is gone, or whose todo is, gives "None of the
// records are updated".
Expected<void, DbError> append_execution_record_logs(Database& db, std::int64_t id, const std::string& logs);
// The same append of entries already written in merged form (`elements`: merged_elements of
// db/log_chunks.hpp); `as_written` holds the elements of json::encode of the same entries, the
// text kept when they become the record's first chunk (the merged form is kept when none);
// `entries`, when given, is the number of elements in `elements` (else they are counted, before
// the write lock is taken). Made for a running record's live log: the commit does not wait for
// the disk (the next one that does makes it durable).
Expected<void, DbError> append_execution_record_elements(Database& db, std::int64_t id, std::string elements,
                                                         const std::optional<std::string>& as_written,
                                                         std::optional<std::int64_t> entries = std::nullopt);
// The conditional finish: status, logs (`logs` appended as above, the live chunks left for the fold),
// result, usage (NULL when none), model and finished_at, only while the record is still
// "running". True when it changed the record; false when the record is missing or already finished.
Expected<bool, DbError> update_execution_record(Database& db, std::int64_t id, ExecutionStatus status,
                                                const std::string& logs, const std::optional<std::string>& result,
                                                const std::optional<ExecutionUsage>& usage,
                                                const std::optional<std::string>& model);
// Status "failed", result "手动终止", finished_at; whatever the stored status. Its live log is
// left for the fold (fold_log_slice).
Expected<void, DbError> force_fail_execution_record(Database& db, std::int64_t id);

// The end of a run, stored in one short transaction: the record and its todo finish together.
struct ExecutionEnd {
  std::int64_t record_id = 0;
  std::int64_t todo_id = 0;
  ExecutionStatus status = ExecutionStatus::failed;
  std::string logs = "[]";  // entries not stored yet (a JSON array text), appended whatever the status
  std::optional<std::string> result;
  std::optional<ExecutionUsage> usage;
  std::optional<std::string> model;
  std::optional<std::string> stats;  // execution_stats as JSON; none leaves it
  TodoStatus todo_status = TodoStatus::failed;
};
struct EndStored {
  bool record_found = false;     // false: nothing was written (the todo is not touched either)
  bool record_finished = false;  // the record was still running and is now finished
  bool todo_found = false;
};
// Appends `logs` as a live chunk (kept as the row's log when the record has no chunk and no log
// yet), finishes the record (status, result, usage, model, stats, finished_at) when it is still
// "running", and sets the todo to `todo_status` without task id, unless the record was finished
// before by a stop and another run of the todo ended after that stop (its end is the todo's).
// Nothing is folded here: the record's live log stays for fold_log_slice.
Expected<EndStored, DbError> end_execution(Database& db, const ExecutionEnd& end);

// One step of moving a finished record's live log into its final form, in a transaction of its
// own that holds the write lock for one slice only: a small log (up to kFoldSliceBytes) goes into
// the row whole; a larger one stays as chunks, and each step joins the next run of small chunks
// into one of at most about that size. Readers join the chunks meanwhile, so every step leaves
// the text they give byte for byte the same, and a crash between (or in) steps loses nothing.
// Gives where the next step goes on (pass it as `after`; 0 to begin), none when done or when the
// record runs or is missing.
inline constexpr std::size_t kFoldSliceBytes = std::size_t{4} << 20;
Expected<std::optional<std::int64_t>, DbError> fold_log_slice(Database& db, std::int64_t id, std::int64_t after = 0);
// The records that are not running and still have live chunks to fold, and drops chunks whose
// record is gone.
Expected<std::vector<std::int64_t>, DbError> records_to_fold(Database& db);

// The ids among `ids` whose record exists and whose todo does too, each once (ascending); the
// others were removed (by an import, say) while their runs went on.
Expected<std::vector<std::int64_t>, DbError> execution_records_with_todo(Database& db,
                                                                         const std::vector<std::int64_t>& ids);

// At start-up nothing can be running: every "running" record becomes "failed" ("任务已被删除"
// when its todo is missing or soft-deleted, else "程序崩溃，任务被中断") and every "running"
// todo becomes "failed" without task id. Each record and each todo is written on its own, so
// one that cannot be written (logged at ERROR) leaves the others cleaned. Live logs are not
// folded here (records_to_fold and fold_log_slice do it once the server serves). Gives the
// number of records changed; an error only when the running ones cannot be listed.
Expected<std::uint64_t, DbError> cleanup_orphan_execution_records(Database& db);

// What the reads of records below give as each record's `logs`: the whole log text (its live
// chunks joined), or nothing (""), for a caller that reads the logs in parts (LogReader,
// log_reader.hpp) so that no log is ever held whole.
enum class RecordLogs { joined, left_out };

Expected<std::optional<ExecutionRecord>, DbError> get_execution_record(Database& db, std::int64_t id,
                                                                       RecordLogs logs = RecordLogs::joined);
// The first record with that task id, whatever its status.
Expected<std::optional<ExecutionRecord>, DbError> get_execution_record_by_task_id(Database& db,
                                                                                  const std::string& task_id,
                                                                                  RecordLogs logs = RecordLogs::joined);
// One page of a todo's records, newest started_at first, and the todo's record count; with a
// status, only the records of that status are paged and counted. The offset limit × (page − 1)
// saturates; a negative limit or offset counts as 0, and a page past the end is empty.
Expected<std::pair<std::vector<ExecutionRecord>, std::uint64_t>, DbError> get_execution_records(
    Database& db, std::int64_t todo_id, std::int64_t page, std::int64_t limit,
    const std::optional<std::string>& status = std::nullopt, RecordLogs logs = RecordLogs::joined);
// A session's records, oldest first.
Expected<std::vector<ExecutionRecord>, DbError> get_execution_records_by_session(Database& db,
                                                                                 const std::string& session_id,
                                                                                 RecordLogs logs = RecordLogs::joined);
// The records whose status is "running", newest first.
Expected<std::vector<ExecutionRecord>, DbError> get_running_execution_records(Database& db,
                                                                              RecordLogs logs = RecordLogs::joined);

// The API view of an execution record row (execution.cpp): NULL texts read as "" (logs too), a
// NULL todo_id as 0, a NULL trigger_type as "manual"; usage and execution_stats that do not parse
// are absent; a NULL or unknown status reads as running and is logged at WARN.
ExecutionRecord execution_record_from(entity::execution_records::Model row);

}  // namespace zub::db
