// Operations on the table `execution_records`.
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/execution_records.hpp"

namespace zub::db {

namespace execution_impl {

namespace er = entity::execution_records;

constexpr std::string_view kTarget = "zub::db::execution";

er::ActiveModel by_id(std::int64_t id) {
  er::ActiveModel am;
  am.set_unchanged<er::Column::id>(id);
  return am;
}

Expected<std::vector<ExecutionRecord>, DbError> records(Expected<std::vector<er::Model>, DbError> rows) {
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<ExecutionRecord> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(execution_record_from(std::move(r)));
  return out;
}

Expected<std::optional<ExecutionRecord>, DbError> record(Expected<std::optional<er::Model>, DbError> row) {
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<ExecutionRecord>{};
  return std::optional<ExecutionRecord>{execution_record_from(std::move(**row))};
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

// Whether the record's stored logs are still the text `tail` describes (its byte size and last
// bytes). Read through SQLite's incremental I/O, which loads only the pages of the last bytes, so
// the stored text is neither loaded nor copied. False when the row is missing or its logs are no
// text (the merge must then go the long way).
bool stored_tail_matches(Connection& c, std::int64_t id, const LogTailCache::Tail& tail) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(c.handle(), "main", "execution_records", "logs", id, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return false;
  }
  const std::int64_t size = sqlite3_blob_bytes(blob);
  bool same = size == tail.size && static_cast<std::int64_t>(tail.bytes.size()) <= size;
  if (same && !tail.bytes.empty()) {
    std::string last(tail.bytes.size(), '\0');
    const int n = static_cast<int>(last.size());
    same = sqlite3_blob_read(blob, last.data(), n, static_cast<int>(size - n)) == SQLITE_OK && last == tail.bytes;
  }
  sqlite3_blob_close(blob);
  return same;
}

// The stored text without its closing "]", then ?2 (the batch's suffix): the splice made by SQLite
// in place of the stored value, with ?1 the byte size of the stored text minus one. The text is
// taken as bytes (a BLOB cast) so that the cut falls on a byte count, not a character count.
constexpr std::string_view kSplicedLogs = "substr(CAST(logs AS BLOB), 1, ?1) || ?2";

}  // namespace execution_impl

ExecutionRecord execution_record_from(entity::execution_records::Model row) {
  ExecutionRecord r;
  r.id = row.id;
  r.todo_id = row.todo_id.value_or(0);
  r.status = ExecutionStatus::running;
  auto status = row.status ? parse_execution_status(*row.status)
                           : Expected<ExecutionStatus, std::string>(unexpected(std::string()));
  if (status) r.status = *status;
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

Expected<std::int64_t, DbError> Database::create_execution_record(std::int64_t todo_id, const std::string& command,
                                                                  const std::string& executor,
                                                                  const std::string& trigger_type,
                                                                  const std::string& task_id,
                                                                  const std::optional<std::string>& session_id,
                                                                  const std::optional<std::string>& resume_message) {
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
  ZUB_ASSIGN_OR_RETURN(auto row, insert_returning(am));
  return row.id;
}

Expected<void, DbError> Database::update_execution_record_pid(std::int64_t id, std::optional<std::int32_t> pid) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::pid>(pid);
  return exec_update(std::move(am));
}

Expected<void, DbError> Database::update_execution_record_session_id(std::int64_t id, const std::string& session_id) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::session_id>(session_id);
  return exec_update(std::move(am));
}

Expected<void, DbError> Database::update_execution_record_todo_progress(std::int64_t id,
                                                                       const std::string& todo_progress) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::todo_progress>(todo_progress);
  return exec_update(std::move(am));
}

Expected<void, DbError> Database::update_execution_record_stats(std::int64_t id, const std::string& execution_stats) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::execution_stats>(execution_stats);
  return exec_update(std::move(am));
}

Expected<void, DbError> Database::append_execution_record_logs(std::int64_t id, const std::string& logs) {
  using namespace execution_impl;
  // Fast way: the stored array is one this handle wrote in merged form, so the merge is the stored
  // text with the batch spliced on. SQLite makes the splice: the stored entries are neither read
  // into this process nor re-written by it.
  if (auto tail = log_tails_.find(id)) {
    if (auto splice = prepare_log_splice(logs)) {
      auto done = [&]() -> Expected<bool, DbError> {
        ZUB_ASSIGN_OR_RETURN(auto tx, begin());
        return tx.with_connection([&](Connection& c) -> Expected<bool, DbError> {
          if (!stored_tail_matches(c, id, *tail)) return false;
          static const std::string sql = fmt::format("UPDATE execution_records SET logs = {} WHERE id = ?3", kSplicedLogs);
          ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
          ZUB_TRY(st.bind(tail->size - 1, splice->suffix, id));
          ZUB_TRY(st.step(DbErrorKind::execution));
          if (c.changes() == 0) return false;
          ZUB_TRY(tx.commit());
          return true;
        });
      }();
      if (!done) return unexpected(std::move(done).error());
      if (*done) {
        if (splice->batch_error)
          ZLOG_WARN(kTarget, "Failed to parse new logs JSON for record {}: {}", id, *splice->batch_error);
        log_tails_.remember_splice(id, *tail, splice->suffix);
        return {};
      }
    }
    // The stored text is no longer the one remembered (or the batch needs the long way).
    log_tails_.forget(id);
  }

  auto row = select<er::Entity>().filter(er::Column::id, Op::eq, id).one();
  if (!row) return unexpected(std::move(row).error());
  LogMerge merged = merge_logs(*row ? (*row)->logs : std::nullopt, logs);
  if (merged.stored_error)
    ZLOG_WARN(kTarget, "Failed to parse existing logs JSON for record {}: {}", id, *merged.stored_error);
  if (merged.batch_error) ZLOG_WARN(kTarget, "Failed to parse new logs JSON for record {}: {}", id, *merged.batch_error);
  auto am = by_id(id);
  am.set<er::Column::logs>(merged.text);
  ZUB_TRY(exec_update(std::move(am)));
  if (merged.merged_form) log_tails_.remember(id, merged.text);
  return {};
}

Expected<bool, DbError> Database::update_execution_record(std::int64_t id, ExecutionStatus status_value,
                                                          const std::string& logs,
                                                          const std::optional<std::string>& result,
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

  constexpr std::string_view kFinish =
      "UPDATE execution_records SET status = ?1, logs = ?2, result = ?3, usage = ?4, model = ?5, finished_at = ?6 "
      "WHERE id = ?7 AND status = 'running'";

  if (auto tail = log_tails_.find(id)) {
    if (auto splice = prepare_log_splice(logs)) {
      // None: the long way; otherwise whether the record was changed.
      auto done = [&]() -> Expected<std::optional<bool>, DbError> {
        ZUB_ASSIGN_OR_RETURN(auto tx, begin());
        return tx.with_connection([&](Connection& c) -> Expected<std::optional<bool>, DbError> {
          if (!stored_tail_matches(c, id, *tail)) return std::optional<bool>{};
          static const std::string sql =
              fmt::format("UPDATE execution_records SET status = ?3, logs = {}, result = ?4, usage = ?5, model = ?6, "
                          "finished_at = ?7 WHERE id = ?8 AND status = 'running'",
                          kSplicedLogs);
          ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
          if (auto b = st.bind(tail->size - 1, splice->suffix, status, result, usage_text, model, now, id); !b)
            return unexpected(std::move(b).error());
          ZUB_TRY(st.step(DbErrorKind::execution));
          const bool changed = c.changes() > 0;
          ZUB_TRY(tx.commit());
          return std::optional<bool>{changed};
        });
      }();
      if (!done) return unexpected(std::move(done).error());
      if (*done) {
        log_tails_.forget(id);
        return **done;
      }
    }
    log_tails_.forget(id);
  }

  auto row = select<er::Entity>().filter(er::Column::id, Op::eq, id).one();
  if (!row) return unexpected(std::move(row).error());
  // A missing or finished record would not be changed by the conditional update below.
  if (!*row || (*row)->status != std::optional<std::string>(to_text(ExecutionStatus::running))) return false;
  LogMerge merged = merge_logs((*row)->logs, logs);
  ZUB_ASSIGN_OR_RETURN(auto r, execute(kFinish, status, merged.text, result, usage_text, model, now, id));
  return r.rows_affected > 0;
}

Expected<void, DbError> Database::force_fail_execution_record(std::int64_t id) {
  using namespace execution_impl;
  auto am = by_id(id);
  am.set<er::Column::status>(std::string(to_text(ExecutionStatus::failed)))
      .set<er::Column::result>(std::string("手动终止"))
      .set<er::Column::finished_at>(utc_timestamp());
  return exec_update(std::move(am));
}

Expected<std::uint64_t, DbError> Database::cleanup_orphan_execution_records() {
  using namespace execution_impl;
  std::string now = utc_timestamp();
  ZUB_ASSIGN_OR_RETURN(auto tx, begin());
  // Nothing runs before the start-up has finished, so every record still "running" was left by
  // an earlier process; so was every todo still "running".
  ZUB_ASSIGN_OR_RETURN(auto records, tx.execute(
      "UPDATE execution_records SET status = 'failed', finished_at = ?1, result = CASE WHEN EXISTS (SELECT 1 FROM "
      "todos WHERE todos.id = execution_records.todo_id AND todos.deleted_at IS NULL) THEN '程序崩溃，任务被中断' "
      "ELSE '任务已被删除' END WHERE status = 'running'",
      now));
  auto todos =
      tx.execute("UPDATE todos SET status = 'failed', task_id = NULL, updated_at = ?1 WHERE status = 'running'", now);
  if (!todos) return unexpected(std::move(todos).error());
  ZUB_TRY(tx.commit());
  auto n = static_cast<std::uint64_t>(records.rows_affected);
  if (n > 0) ZLOG_INFO(kTarget, "Cleaned up {} orphan execution records", n);
  return n;
}

Expected<std::optional<ExecutionRecord>, DbError> Database::get_execution_record(std::int64_t id) {
  using namespace execution_impl;
  return record(select<er::Entity>().filter(er::Column::id, Op::eq, id).one());
}

Expected<std::optional<ExecutionRecord>, DbError> Database::get_execution_record_by_task_id(const std::string& task_id) {
  using namespace execution_impl;
  return record(select<er::Entity>().filter(er::Column::task_id, Op::eq, task_id).one());
}

Expected<std::pair<std::vector<ExecutionRecord>, std::uint64_t>, DbError> Database::get_execution_records(
    std::int64_t todo_id, std::int64_t page, std::int64_t limit, const std::optional<std::string>& status) {
  using namespace execution_impl;
  auto of_todo = [&] {
    auto query = select<er::Entity>();
    query.filter(er::Column::todo_id, Op::eq, todo_id);
    if (status) query.filter(er::Column::status, Op::eq, *status);
    return query;
  };
  ZUB_ASSIGN_OR_RETURN(auto total, of_todo().count());
  std::int64_t offset = std::max<std::int64_t>(page_offset(page, limit), 0);
  ZUB_ASSIGN_OR_RETURN(auto rows, records(of_todo()
                          .order_by(er::Column::started_at, Order::desc)
                          .limit(std::max<std::int64_t>(limit, 0))
                          .offset(offset)
                          .all()));
  return std::pair{std::move(rows), static_cast<std::uint64_t>(total)};
}

Expected<std::vector<ExecutionRecord>, DbError> Database::get_execution_records_by_session(
    const std::string& session_id) {
  using namespace execution_impl;
  return records(select<er::Entity>()
                     .filter(er::Column::session_id, Op::eq, session_id)
                     .order_by(er::Column::started_at, Order::asc)
                     .all());
}

Expected<std::vector<ExecutionRecord>, DbError> Database::get_running_execution_records() {
  using namespace execution_impl;
  return records(select<er::Entity>()
                     .filter(er::Column::status, Op::eq, std::string(to_text(ExecutionStatus::running)))
                     .order_by(er::Column::started_at, Order::desc)
                     .all());
}

}  // namespace zub::db
