// Operations on the table `execution_records`.
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/execution_records.hpp"
#include "db/execution.hpp"
#include "db/feishu_message.hpp"
#include "db/log_chunks.hpp"
#include "db/log_elements.hpp"

namespace zub::db {

namespace execution_impl {

namespace er = entity::execution_records;

constexpr std::string_view kTarget = "zub::db::execution";

er::ActiveModel by_id(std::int64_t id) {
  er::ActiveModel am;
  am.set_unchanged<er::Column::id>(id);
  return am;
}

// limit × (page − 1), saturating at the ends of the 64-bit range.
std::int64_t page_offset(std::int64_t page, std::int64_t limit) {
  std::int64_t before = 0;
  if (__builtin_sub_overflow(page, 1, &before)) return 0;  // page is the smallest value: far before the start
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(limit, before, &offset))
    return (limit < 0) == (before < 0) ? std::numeric_limits<std::int64_t>::max() : 0;
  return offset;
}

// The columns of a record with NULL in place of its log, in column order: the rows read without
// their logs (a log can be far larger than the rest of the record).
std::string heads_select() {
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& d : column_defs_v<er::Entity>) {
    if (!first) sql += ", ";
    first = false;
    sql += d.name == column_name(er::Column::logs) ? std::string("NULL") : quote_ident(d.name);
  }
  sql += " FROM execution_records";
  return sql;
}

// The rows that `where` (conditions, order and limits, with its parameters) selects, in one read
// transaction on one connection; with RecordLogs::joined each with its log as every reader gives
// it (its live chunks joined), read in the same transaction, so that a row and its chunks are of
// the same moment (a fold in between could otherwise be missed or counted twice).
Expected<std::vector<ExecutionRecord>, DbError> read_records(Database& db, std::string_view where,
                                                             const std::vector<Value>& params, RecordLogs logs) {
  const std::string sql = heads_select() + " " + std::string(where);
  return db.with_connection([&](Connection& c) -> Expected<std::vector<ExecutionRecord>, DbError> {
    const bool own = !c.in_transaction();
    if (own) ZUB_TRY(c.exec("BEGIN", DbErrorKind::query));
    auto out = [&]() -> Expected<std::vector<ExecutionRecord>, DbError> {
      std::vector<er::Model> rows;
      {
        ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
        ZUB_TRY(st.bind_values(params));
        for (;;) {
          ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
          if (!more) break;
          ZUB_ASSIGN_OR_RETURN(auto row, read_model<er::Entity>(st.row()));
          rows.push_back(std::move(row));
        }
      }
      std::vector<ExecutionRecord> records;
      records.reserve(rows.size());
      for (auto& row : rows) {
        if (logs == RecordLogs::joined) {
          ZUB_ASSIGN_OR_RETURN(row.logs, read_log_text(c, row.id));
        }
        records.push_back(execution_record_from(std::move(row)));
      }
      return records;
    }();
    if (own) (void)c.exec("COMMIT", DbErrorKind::query);
    return out;
  });
}

Expected<std::optional<ExecutionRecord>, DbError> read_record(Database& db, std::string_view where,
                                                              const std::vector<Value>& params, RecordLogs logs) {
  ZUB_ASSIGN_OR_RETURN(auto found, read_records(db, where, params, logs));
  if (found.empty()) return std::optional<ExecutionRecord>{};
  return std::optional<ExecutionRecord>{std::move(found.front())};
}

// The record's status and whether its stored log holds no entries (NULL, "" or "[]"); none when
// the record is missing. Only a log with entries is read in full.
struct StoredState {
  std::optional<std::string> status;
  std::optional<std::string> logs;  // none when it holds no entries
  bool todo_found = false;          // its todo's row exists
};
Expected<std::optional<StoredState>, DbError> stored_state(Connection& c, std::int64_t id) {
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT status, logs IS NULL OR logs IN ('', '[]'), "
                                          "EXISTS (SELECT 1 FROM todos WHERE todos.id = execution_records.todo_id) "
                                          "FROM execution_records WHERE id = ?1",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(id));
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return std::optional<StoredState>{};
  StoredState out;
  ZUB_ASSIGN_OR_RETURN(out.status, st.row().get<std::optional<std::string>>(0));
  ZUB_ASSIGN_OR_RETURN(auto empty, st.row().get<std::int64_t>(1));
  ZUB_ASSIGN_OR_RETURN(auto todo_found, st.row().get<std::int64_t>(2));
  out.todo_found = todo_found != 0;
  if (!empty) {
    ZUB_ASSIGN_OR_RETURN(auto full, c.prepare("SELECT logs FROM execution_records WHERE id = ?1", DbErrorKind::query));
    ZUB_TRY(full.bind(id));
    ZUB_ASSIGN_OR_RETURN(auto row, full.step(DbErrorKind::query));
    if (row) {
      ZUB_ASSIGN_OR_RETURN(out.logs, full.row().get<std::optional<std::string>>(0));
    }
  }
  return std::optional<StoredState>{std::move(out)};
}

Expected<std::int64_t, DbError> chunk_count(Connection& c, std::int64_t id) {
  ZUB_ASSIGN_OR_RETURN(auto st,
                       c.prepare("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = ?1", DbErrorKind::query));
  ZUB_TRY(st.bind(id));
  ZUB_TRY(st.step(DbErrorKind::query));
  return st.row().get<std::int64_t>(0).value_or(0);
}

Expected<bool, DbError> has_chunks(Connection& c, std::int64_t id) {
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT EXISTS (SELECT 1 FROM execution_log_chunks WHERE record_id = ?1)",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(id));
  ZUB_TRY(st.step(DbErrorKind::query));
  return st.row().get<std::int64_t>(0).value_or(0) != 0;
}

bool is_running(const std::optional<std::string>& status) { return status == to_text(ExecutionStatus::running); }

// The ids that `sql` selects (one column), on `c`.
Expected<std::vector<std::int64_t>, DbError> ids_of(Connection& c, std::string_view sql) {
  std::vector<std::int64_t> ids;
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
  for (;;) {
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (!more) return ids;
    ZUB_ASSIGN_OR_RETURN(auto id, st.row().get<std::int64_t>(0));
    ids.push_back(id);
  }
}

// Runs one write of `sql` with the parameters `now` and `id` on `c`; the rows it changed.
Expected<std::int64_t, DbError> write_one(Connection& c, std::string_view sql, const std::string& now,
                                          std::int64_t id) {
  ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::execution, now, id));
  ZUB_TRY(st.step(DbErrorKind::execution));
  return c.changes();
}

// Every record and todo still "running" failed on `c`, one by one: one that cannot be written
// is logged and leaves the others to be failed. The number of records failed.
Expected<std::uint64_t, DbError> fail_left_running(Connection& c, const std::string& now) {
  ZUB_ASSIGN_OR_RETURN(auto records, ids_of(c, "SELECT id FROM execution_records WHERE status = 'running'"));
  std::uint64_t n = 0;
  for (std::int64_t id : records) {
    auto failed = write_one(
        c,
        "UPDATE execution_records SET status = 'failed', finished_at = ?1, result = CASE WHEN EXISTS (SELECT 1 FROM "
        "todos WHERE todos.id = execution_records.todo_id AND todos.deleted_at IS NULL) THEN '程序崩溃，任务被中断' "
        "ELSE '任务已被删除' END WHERE id = ?2 AND status = 'running'",
        now, id);
    if (!failed) {
      ZLOG_ERROR(kTarget, "Failed to clean up execution record {}: {}", id, failed.error().to_string());
      continue;
    }
    n += static_cast<std::uint64_t>(*failed);
  }
  ZUB_ASSIGN_OR_RETURN(auto todos, ids_of(c, "SELECT id FROM todos WHERE status = 'running'"));
  for (std::int64_t id : todos) {
    auto failed = write_one(
        c, "UPDATE todos SET status = 'failed', task_id = NULL, updated_at = ?1 WHERE id = ?2 AND status = 'running'",
        now, id);
    if (!failed) ZLOG_ERROR(kTarget, "Failed to clean up todo {}: {}", id, failed.error().to_string());
  }
  return n;
}

// The todo at the end of one of its runs (record `id`, ended at `now`; `finished_here`: this end
// finished the record, else a stop had finished it before and this is the end its run stores
// once its agent has gone, seconds later on a busy machine). The todo takes the run's end, except
// such a late end of a stopped run when another run of the todo ended after the stop: that later
// end is the todo's. Whether the todo exists.
Expected<bool, DbError> end_todo_run(Transaction& tx, const ExecutionEnd& end, std::int64_t id, const std::string& now,
                                     bool finished_here) {
  if (!finished_here) {
    ZUB_ASSIGN_OR_RETURN(auto later, tx.query_row("SELECT 1 FROM execution_records o, execution_records r WHERE "
                                                  "r.id = ?1 AND o.todo_id = ?2 AND o.id <> ?1 AND o.finished_at > "
                                                  "r.finished_at LIMIT 1",
                                                  id, end.todo_id));
    if (later) {
      ZUB_ASSIGN_OR_RETURN(auto todo, tx.query_row("SELECT 1 FROM todos WHERE id = ?1", end.todo_id));
      return todo.has_value();
    }
  }
  ZUB_ASSIGN_OR_RETURN(auto todo,
                       tx.execute("UPDATE todos SET status = ?1, task_id = NULL, updated_at = ?2 WHERE id = ?3",
                                  std::string(to_text(end.todo_status)), now, end.todo_id));
  return todo.rows_affected > 0;
}

}  // namespace execution_impl

ExecutionRecord execution_record_from(entity::execution_records::Model row) {
  ExecutionRecord r;
  r.id = row.id;
  r.todo_id = row.todo_id.value_or(0);
  r.status = ExecutionStatus::running;
  auto status = row.status ? parse_execution_status(*row.status)
                           : Expected<ExecutionStatus, std::string>(unexpected(std::string()));
  if (status)
    r.status = *status;
  else
    ZLOG_WARN(execution_impl::kTarget, "Failed to parse execution status, defaulting to Running: {}",
              text::debug_optional(row.status));
  r.command = std::move(row.command).value_or("");
  r.stdout_text = std::move(row.stdout).value_or("");
  r.stderr_text = std::move(row.stderr).value_or("");
  r.logs = std::move(row.logs).value_or("");
  r.result = std::move(row.result);
  r.started_at = std::move(row.started_at).value_or("");
  r.finished_at = std::move(row.finished_at);
  if (row.usage) {
    if (auto u = json::decode<ExecutionUsage>(*row.usage)) r.usage = std::move(*u);
  }
  r.executor = row.executor;
  r.model = row.model;
  r.trigger_type = row.trigger_type.value_or("manual");
  r.pid = row.pid;
  r.task_id = row.task_id;
  r.session_id = row.session_id;
  r.todo_progress = std::move(row.todo_progress);
  if (row.execution_stats) {
    if (auto s = json::decode<ExecutionStats>(*row.execution_stats)) r.execution_stats = std::move(*s);
  }
  r.resume_message = std::move(row.resume_message);
  return r;
}

Expected<std::int64_t, DbError> create_execution_record(Database& db, std::int64_t todo_id, const std::string& command,
                                                        const std::string& executor, const std::string& trigger_type,
                                                        const std::string& task_id,
                                                        const std::optional<std::string>& session_id,
                                                        const std::optional<std::string>& resume_message,
                                                        const std::vector<AnsweredMessage>& answered) {
  using namespace execution_impl;
  er::ActiveModel am;
  am.set<er::Column::todo_id>(todo_id)
      .set<er::Column::status>(std::string(to_text(ExecutionStatus::running)))
      .set<er::Column::command>(command)
      .set<er::Column::executor>(executor)
      .set<er::Column::trigger_type>(trigger_type)
      .set<er::Column::task_id>(task_id)
      .set<er::Column::started_at>(utc_timestamp())
      .set<er::Column::session_id>(session_id)
      .set<er::Column::resume_message>(resume_message);
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_ASSIGN_OR_RETURN(auto row, tx.insert_returning(am));
  ZUB_TRY(mark_feishu_messages_processed(tx, answered, row.id));
  ZUB_TRY(tx.commit());
  return row.id;
}

Expected<void, DbError> update_execution_record_pid(Database& db, std::int64_t id, std::optional<std::int32_t> pid) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::pid>(pid);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_execution_record_session_id(Database& db, std::int64_t id,
                                                           const std::string& session_id) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::session_id>(session_id);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_execution_record_todo_progress(Database& db, std::int64_t id,
                                                              const std::string& todo_progress) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::todo_progress>(todo_progress);
  return db.exec_update(std::move(am));
}

Expected<void, DbError> update_execution_record_stats(Database& db, std::int64_t id,
                                                      const std::string& execution_stats) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::execution_stats>(execution_stats);
  return db.exec_update(std::move(am));
}

namespace execution_impl {

// How an append's commit meets the disk.
enum class AppendSync {
  full,     // waits for the disk, as every write does
  relaxed,  // a running record's live log: the commit does not wait for the disk
};

// Appends one batch, given as its prepared piece and its text as given (made only when it is
// needed: for the record's first chunk).
template <class Text>
Expected<void, DbError> append_piece(Database& db, std::int64_t id, const LogPiece& piece, Text&& batch_text,
                                     AppendSync sync = AppendSync::full) {
  ZUB_ASSIGN_OR_RETURN(auto conn, db.acquire());
  Connection& c = *conn;
  // A live log's chunks are written many times a second while an agent prints: waiting for the
  // disk at each would cost the writer (and the API's writes queued behind it) a disk flush per
  // chunk. The write-ahead log stays consistent; the next commit that waits for the disk (the
  // run's end does) makes these durable too, and only a power cut before it loses them. The
  // setting can only change outside a transaction; the guard ends the transaction (rolled back
  // unless committed) and sets it back before the connection goes back to the pool.
  struct Finish {
    Connection& c;
    bool relaxed;
    ~Finish() {
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
      if (relaxed) (void)c.exec("PRAGMA synchronous = FULL", DbErrorKind::execution);
    }
  } finish{c, sync == AppendSync::relaxed};
  if (finish.relaxed) ZUB_TRY(c.exec("PRAGMA synchronous = NORMAL", DbErrorKind::execution));
  ZUB_TRY(c.exec("BEGIN IMMEDIATE"));
  ZUB_ASSIGN_OR_RETURN(auto state, stored_state(c, id));
  if (!state) return unexpected(DbError::not_updated());
  // A record whose todo row was deleted behind the server's back (by a program that leaves
  // foreign keys off) belongs to no todo any more: its run's log has nowhere to go either.
  if (!state->todo_found) return unexpected(DbError::not_updated());
  ZUB_ASSIGN_OR_RETURN(const bool chunked, has_chunks(c, id));
  // A batch that does not read counts as no entries; the first batch onto an empty log is kept
  // as given, so it is only reported once it is merged with others.
  if (piece.batch_error && (chunked || state->logs || !is_running(state->status)))
    ZLOG_WARN(kTarget, "Failed to parse new logs JSON for record {}: {}", id, *piece.batch_error);
  ZUB_TRY(insert_log_chunk(c, id, chunked ? std::string_view() : std::string_view(batch_text()), piece));
  // A running record keeps the batch as a chunk until it is finished. Any other record (or one
  // whose log holds entries written outside the chunks) gets it merged into its log now when the
  // whole log fits in one slice of the fold; a larger one keeps it for the fold, readers join it.
  if (!is_running(state->status) || state->logs) ZUB_TRY(fold_small_log(c, id, kFoldSliceBytes));
  return c.exec("COMMIT");
}

}  // namespace execution_impl

Expected<void, DbError> append_execution_record_logs(Database& db, std::int64_t id, const std::string& logs) {
  using namespace execution_impl;
  return append_piece(db, id, log_piece(logs), [&]() -> const std::string& { return logs; });
}

Expected<void, DbError> append_execution_record_elements(Database& db, std::int64_t id, std::string elements,
                                                         const std::optional<std::string>& as_written,
                                                         std::optional<std::int64_t> entries) {
  using namespace execution_impl;
  LogPiece piece;
  piece.elements = std::move(elements);
  // Counted here, if need be, so that the write turn is held for SQL only.
  piece.entries = entries ? *entries : count_elements(piece.elements);
  // As above: the first chunk's text is made before the write turn is taken.
  std::string text;
  auto batch_text = [&]() -> const std::string& {
    if (text.empty()) text = "[" + (as_written ? *as_written : piece.elements) + "]";
    return text;
  };
  // Without `as_written` an earlier batch of the run was stored, so the record has its first
  // chunk already: no read for it (should it have none after all, the text is made in the turn).
  if (as_written) {
    ZUB_ASSIGN_OR_RETURN(const bool chunked, db.with_connection([&](Connection& c) { return has_chunks(c, id); }));
    if (!chunked) (void)batch_text();
  }
  return append_piece(db, id, piece, batch_text, AppendSync::relaxed);
}

Expected<bool, DbError> update_execution_record(Database& db, std::int64_t id, ExecutionStatus status_value,
                                                const std::string& logs, const std::optional<std::string>& result,
                                                const std::optional<ExecutionUsage>& usage,
                                                const std::optional<std::string>& model) {
  using namespace execution_impl;
  const std::string status(to_text(status_value));
  std::string now = utc_timestamp();
  std::optional<std::string> usage_text;
  if (usage) {
    try {
      usage_text = json::encode(*usage);
    } catch (const std::exception& e) {
      // Stored as NULL: an empty text would be a usage that no reader can parse.
      ZLOG_ERROR(kTarget, "Failed to serialize usage: {}", e.what());
    }
  }

  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  return tx.with_connection([&](Connection& c) -> Expected<bool, DbError> {
    ZUB_ASSIGN_OR_RETURN(auto state, stored_state(c, id));
    // A missing or finished record is not changed.
    if (!state || !is_running(state->status)) {
      ZUB_TRY(tx.commit());
      return false;
    }
    ZUB_ASSIGN_OR_RETURN(const std::int64_t chunks, chunk_count(c, id));
    if (state->logs || chunks == 0) {
      // No live log (or entries stored outside it): the last entries merged into the row now.
      const std::optional<std::string> last(logs);
      ZUB_ASSIGN_OR_RETURN(auto merged, log_with_chunks(c, id, state->logs, &last));
      const std::string text = std::move(merged).value_or("[]");
      ZUB_TRY(tx.execute("UPDATE execution_records SET logs = ?1 WHERE id = ?2", text, id));
      ZUB_TRY(tx.execute("DELETE FROM execution_log_chunks WHERE record_id = ?1", id));
    } else {
      ZUB_TRY(insert_log_chunk(c, id, logs, log_piece(logs)));
    }
    ZUB_TRY(
        tx.execute("UPDATE execution_records SET status = ?1, result = ?2, usage = ?3, model = ?4, "
                   "finished_at = ?5 WHERE id = ?6",
                   status, result, usage_text, model, now, id));
    ZUB_TRY(tx.commit());
    return true;
  });
}

Expected<void, DbError> force_fail_execution_record(Database& db, std::int64_t id) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::status>(std::string(to_text(ExecutionStatus::failed)))
      .set<er::Column::result>(std::string("手动终止"))
      .set<er::Column::finished_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

Expected<EndStored, DbError> end_execution(Database& db, const ExecutionEnd& end) {
  using namespace execution_impl;
  const std::string now = utc_timestamp();
  std::optional<std::string> usage_text;
  if (end.usage) {
    try {
      usage_text = json::encode(*end.usage);
    } catch (const std::exception& e) {
      ZLOG_ERROR(kTarget, "Failed to serialize usage: {}", e.what());
    }
  }
  const std::int64_t id = end.record_id;
  // The batch's text is read before the write turn is taken: the turn is held for SQL only.
  const LogPiece piece = log_piece(end.logs);
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  return tx.with_connection([&](Connection& c) -> Expected<EndStored, DbError> {
    EndStored out;
    ZUB_ASSIGN_OR_RETURN(auto row,
                         tx.query_row("SELECT status, logs IS NULL OR logs IN ('', '[]') FROM execution_records "
                                      "WHERE id = ?1",
                                      id));
    if (!row) {
      ZUB_TRY(tx.commit());
      return out;
    }
    out.record_found = true;
    ZUB_ASSIGN_OR_RETURN(auto status, row->get<std::optional<std::string>>(0));
    ZUB_ASSIGN_OR_RETURN(auto no_log, row->get<std::int64_t>(1));
    const bool running = is_running(status);
    if (!piece.elements.empty()) {
      ZUB_ASSIGN_OR_RETURN(const bool chunked, has_chunks(c, id));
      if (running && !chunked && no_log) {
        // The whole log is this one batch: kept as given.
        ZUB_TRY(tx.execute("UPDATE execution_records SET logs = ?1 WHERE id = ?2", end.logs, id));
      } else {
        ZUB_TRY(insert_log_chunk(c, id, chunked ? std::string_view() : std::string_view(end.logs), piece));
      }
    } else if (piece.batch_error) {
      ZLOG_WARN(kTarget, "Failed to parse new logs JSON for record {}: {}", id, *piece.batch_error);
    }
    if (running) {
      ZUB_TRY(
          tx.execute("UPDATE execution_records SET status = ?1, result = ?2, usage = ?3, model = ?4, finished_at = ?5, "
                     "execution_stats = COALESCE(?6, execution_stats) WHERE id = ?7",
                     std::string(to_text(end.status)), end.result, usage_text, end.model, now, end.stats, id));
      out.record_finished = true;
    } else if (end.stats) {
      ZUB_TRY(tx.execute("UPDATE execution_records SET execution_stats = ?1 WHERE id = ?2", *end.stats, id));
    }
    ZUB_ASSIGN_OR_RETURN(out.todo_found, end_todo_run(tx, end, id, now, running));
    ZUB_TRY(tx.commit());
    return out;
  });
}

Expected<std::optional<std::int64_t>, DbError> fold_log_slice(Database& db, std::int64_t id, std::int64_t after) {
  using namespace execution_impl;
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  return tx.with_connection([&](Connection& c) -> Expected<std::optional<std::int64_t>, DbError> {
    ZUB_ASSIGN_OR_RETURN(auto row, tx.query_row("SELECT status FROM execution_records WHERE id = ?1", id));
    std::optional<std::int64_t> next;
    if (row) {
      ZUB_ASSIGN_OR_RETURN(auto status, row->get<std::optional<std::string>>(0));
      // A running record's chunks are its live log; its end starts the fold.
      if (!is_running(status)) {
        ZUB_ASSIGN_OR_RETURN(next, fold_log_step(c, id, after, kFoldSliceBytes));
      }
    }
    ZUB_TRY(tx.commit());
    return next;
  });
}

Expected<std::vector<std::int64_t>, DbError> records_to_fold(Database& db) {
  ZUB_TRY(db.exec("DELETE FROM execution_log_chunks WHERE record_id NOT IN (SELECT id FROM execution_records)"));
  ZUB_ASSIGN_OR_RETURN(auto rows,
                       db.query_rows("SELECT DISTINCT record_id FROM execution_log_chunks WHERE record_id IN (SELECT "
                                     "id FROM execution_records WHERE status IS NOT 'running') ORDER BY record_id"));
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) {
    ZUB_ASSIGN_OR_RETURN(auto id, row.get<std::int64_t>(0));
    ids.push_back(id);
  }
  return ids;
}

Expected<std::vector<std::int64_t>, DbError> execution_records_with_todo(Database& db,
                                                                         const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> found;
  if (ids.empty()) return found;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.query_rows("SELECT r.id FROM execution_records r JOIN todos t ON t.id = r.todo_id "
                                                "WHERE r.id IN (SELECT value FROM json_each(?1)) ORDER BY r.id",
                                                json::encode(ids)));
  found.reserve(rows.size());
  for (const auto& row : rows) {
    ZUB_ASSIGN_OR_RETURN(auto id, row.get<std::int64_t>(0));
    found.push_back(id);
  }
  return found;
}

Expected<std::uint64_t, DbError> cleanup_orphan_execution_records(Database& db) {
  using namespace execution_impl;
  const std::string now = utc_timestamp();
  // Nothing runs before the start-up has finished, so every record still "running" was left by
  // an earlier process; so was every todo still "running". Their live logs stay as chunks, which
  // every reader joins, until the fold moves them once the server serves. The writes commit
  // without waiting for the disk, so the start-up waits for no disk flush (behind a busy disk one
  // took tens of seconds); a power cut that undoes them leaves the same rows "running" for the
  // next start to fail.
  return db.with_connection([&](Connection& c) -> Expected<std::uint64_t, DbError> {
    ZUB_TRY(c.exec("PRAGMA synchronous = NORMAL", DbErrorKind::execution));
    auto failed = fail_left_running(c, now);
    (void)c.exec("PRAGMA synchronous = FULL", DbErrorKind::execution);
    if (failed && *failed > 0) ZLOG_INFO(kTarget, "Cleaned up {} orphan execution records", *failed);
    return failed;
  });
}

Expected<std::optional<ExecutionRecord>, DbError> get_execution_record(Database& db, std::int64_t id, RecordLogs logs) {
  using namespace execution_impl;
  return read_record(db, "WHERE id = ?1 LIMIT 1", {to_value(id)}, logs);
}

Expected<std::optional<ExecutionRecord>, DbError> get_execution_record_by_task_id(Database& db,
                                                                                  const std::string& task_id,
                                                                                  RecordLogs logs) {
  using namespace execution_impl;
  return read_record(db, "WHERE task_id = ?1 LIMIT 1", {to_value(task_id)}, logs);
}

Expected<std::pair<std::vector<ExecutionRecord>, std::uint64_t>, DbError> get_execution_records(
    Database& db, std::int64_t todo_id, std::int64_t page, std::int64_t limit, const std::optional<std::string>& status,
    RecordLogs logs) {
  using namespace execution_impl;
  auto of_todo = [&] {
    auto query = db.select<er::Entity>();
    query.filter(er::Column::todo_id, Op::eq, todo_id);
    if (status) query.filter(er::Column::status, Op::eq, *status);
    return query;
  };
  ZUB_ASSIGN_OR_RETURN(auto total, of_todo().count());
  const std::int64_t offset = std::max<std::int64_t>(page_offset(page, limit), 0);
  std::vector<Value> params{to_value(todo_id)};
  std::string where = "WHERE todo_id = ?1";
  if (status) {
    params.push_back(to_value(*status));
    where += " AND status = ?2";
  }
  params.push_back(to_value(std::max<std::int64_t>(limit, 0)));
  params.push_back(to_value(offset));
  where += fmt::format(" ORDER BY started_at DESC LIMIT ?{} OFFSET ?{}", params.size() - 1, params.size());
  ZUB_ASSIGN_OR_RETURN(auto rows, read_records(db, where, params, logs));
  return std::pair{std::move(rows), static_cast<std::uint64_t>(total)};
}

Expected<std::vector<ExecutionRecord>, DbError> get_execution_records_by_session(Database& db,
                                                                                 const std::string& session_id,
                                                                                 RecordLogs logs) {
  using namespace execution_impl;
  return read_records(db, "WHERE session_id = ?1 ORDER BY started_at ASC", {to_value(session_id)}, logs);
}

Expected<std::vector<ExecutionRecord>, DbError> get_running_execution_records(Database& db, RecordLogs logs) {
  using namespace execution_impl;
  return read_records(db, "WHERE status = ?1 ORDER BY started_at DESC",
                      {to_value(std::string(to_text(ExecutionStatus::running)))}, logs);
}

}  // namespace zub::db
