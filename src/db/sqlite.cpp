#include "db/sqlite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "common/work_lane.hpp"
#include "db/checkpointer.hpp"

namespace zub::db {

std::string_view storage_type_name(StorageType t) {
  switch (t) {
    case StorageType::integer:
      return "INTEGER";
    case StorageType::real:
      return "REAL";
    case StorageType::text:
      return "TEXT";
    case StorageType::blob:
      return "BLOB";
    case StorageType::null:
      return "NULL";
  }
  return "NULL";
}

namespace sqlite_impl {

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

DbError mismatch(std::string_view label, std::string_view expected, StorageType found) {
  return DbError::decode(label, "mismatched types; expected " + std::string(expected) + ", found " +
                                    std::string(storage_type_name(found)));
}

int bind_one(sqlite3_stmt* s, int i, const Value& v) {
  return std::visit([&](const auto& o) { return bind_one(s, i, o); }, v);
}

}  // namespace sqlite_impl

// ---------------------------------------------------------------------------------------------
// Row

int Row::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : static_cast<int>(owned_->cells_.size()); }

std::string_view Row::column_name(int i) const {
  if (stmt_) {
    const char* n = sqlite3_column_name(stmt_, i);
    return n ? std::string_view(n) : std::string_view();
  }
  return (*owned_->names_)[static_cast<std::size_t>(i)];
}

int Row::find(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i)
    if (column_name(i) == name) return i;
  return -1;
}

CellView Row::cell(int i) const {
  CellView c;
  if (stmt_) {
    c.type = static_cast<StorageType>(sqlite3_column_type(stmt_, i));
    switch (c.type) {
      case StorageType::integer:
        c.i = sqlite3_column_int64(stmt_, i);
        break;
      case StorageType::real:
        c.f = sqlite3_column_double(stmt_, i);
        break;
      case StorageType::text: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        c.text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case StorageType::blob: {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        c.text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        break;
      }
      case StorageType::null:
        break;
    }
    return c;
  }
  const auto& o = owned_->cells_[static_cast<std::size_t>(i)];
  c.type = o.type;
  c.i = o.i;
  c.f = o.f;
  c.text = o.text;
  return c;
}

OwnedRow Row::to_owned() const {
  int n = column_count();
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<OwnedRow::Cell> cells;
  names->reserve(static_cast<std::size_t>(n));
  cells.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    names->emplace_back(column_name(i));
    CellView v = cell(i);
    cells.push_back(OwnedRow::Cell{v.type, v.i, v.f, std::string(v.text)});
  }
  return OwnedRow(std::move(names), std::move(cells));
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::~Statement() {
  if (stmt_) conn_->release(stmt_, cached_);
}

Expected<void, DbError> Statement::bind_values(const std::vector<Value>& values) {
  int i = 0;
  for (const auto& v : values) {
    int rc = sqlite_impl::bind_one(stmt_, ++i, v);
    if (rc != SQLITE_OK) return unexpected(error(DbErrorKind::query, rc));
  }
  return {};
}

Expected<bool, DbError> Statement::step(DbErrorKind kind) {
  if (!sqlite3_stmt_busy(stmt_)) ZUB_TRY(conn_->turn_for(stmt_, kind));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(error(kind, rc));
}

Expected<std::vector<OwnedRow>, DbError> Statement::collect() {
  std::vector<OwnedRow> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    ZUB_ASSIGN_OR_RETURN(auto more, step(DbErrorKind::query));
    if (!more) break;
    int n = sqlite3_column_count(stmt_);
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->emplace_back(row().column_name(i));
    }
    std::vector<OwnedRow::Cell> cells;
    cells.reserve(static_cast<std::size_t>(n));
    Row r = row();
    for (int i = 0; i < n; ++i) {
      CellView v = r.cell(i);
      cells.push_back(OwnedRow::Cell{v.type, v.i, v.f, std::string(v.text)});
    }
    rows.emplace_back(names, std::move(cells));
  }
  return rows;
}

DbError Statement::error(DbErrorKind kind, int rc) const { return conn_->error(kind, rc); }

// ---------------------------------------------------------------------------------------------
// Connection

namespace sqlite_impl {
std::once_flag config_once;
bool uri_names_off = false;

// The name handed to SQLite for a file path. Should SQLite have been initialised before our
// configuration (so that names starting with "file:" would still be read as URIs), a relative
// name of that form gets a leading "./", which names the same file and is never a URI.
std::string file_name_for(const std::string& path) {
  if (!uri_names_off && path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// How long a statement waits for a lock another connection holds before it fails.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Waits for such a lock by looking again every millisecond. SQLite's own busy time-out sleeps up
// to 100 ms between looks, so with many writers the write lock stays free while they sleep and
// the newest waiter tends to win, which made writers wait seconds for a lock free most of the
// time. `attempt` is 0 at the first look of each wait.
int busy_wait(void*, int attempt) {
  thread_local std::chrono::steady_clock::time_point since;
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) since = now;
  if (now - since >= kBusyTimeout) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}
}  // namespace sqlite_impl

void configure_sqlite_once() {
  std::call_once(sqlite_impl::config_once,
                 [] { sqlite_impl::uri_names_off = sqlite3_config(SQLITE_CONFIG_URI, 0) == SQLITE_OK; });
}

Expected<std::unique_ptr<Connection>, DbError> Connection::open(const OpenTarget& target) {
  configure_sqlite_once();
  if (target.create_private) {
    // A new database file is readable by its owner only. SQLite opens an existing empty file as
    // an empty database; a file that is already there keeps its mode.
    int fd = ::open(target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (target.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  std::string name = target.uri ? target.name : sqlite_impl::file_name_for(target.name);
  // SQLite's own file system, nothing of ours in between: each write SQLite makes reaches the file
  // before its call returns, as its rollbacks and recovery rely on.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return unexpected(DbError::from_sqlite(DbErrorKind::connection, code, msg));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, sqlite_impl::busy_wait, nullptr);
  std::unique_ptr<Connection> conn(new Connection(db, target.write_queue, target.checkpointer));
  // In place of SQLite's automatic checkpoint, which would run inside this connection's commit.
  if (conn->checkpointer_) sqlite3_wal_hook(db, &Connection::wal_committed, conn.get());
  // Foreign keys are a per-connection setting (and ignored inside a transaction, so it goes first).
  ZUB_TRY(conn->exec("PRAGMA foreign_keys = ON", DbErrorKind::connection));
  // The write-ahead log's file is cut back to this size when the log starts over (it keeps its
  // largest size otherwise). A per-connection setting, as every writer may restart the log.
  if (!target.uri)
    ZUB_TRY(conn->exec("PRAGMA journal_size_limit = " + std::to_string(Checkpointer::kWalLimitBytes),
                       DbErrorKind::connection));
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, e] : cache_) sqlite3_finalize(e.stmt);
  sqlite3_close_v2(db_);  // rolls back a transaction left open
  if (has_turn_) write_queue_->leave();
}

DbError Connection::error(DbErrorKind kind, int rc) const {
  int code = sqlite3_extended_errcode(db_);
  if (code == SQLITE_OK) code = rc;
  return DbError::from_sqlite(kind, code, sqlite3_errmsg(db_));
}

void Connection::end_turn_if_done() {
  if (has_turn_ && sqlite3_get_autocommit(db_)) end_turn();
}

int Connection::wal_committed(void* self, sqlite3*, const char*, int frames) {
  static_cast<Connection*>(self)->checkpointer_->committed(frames);
  return SQLITE_OK;
}

void Connection::end_turn() {
  has_turn_ = false;
  write_queue_->leave();
}

namespace sqlite_impl {
// BEGIN IMMEDIATE or BEGIN EXCLUSIVE (SQLite counts them as read-only: they write nothing
// themselves, yet they take the write lock).
bool begins_write_transaction(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  if (sql == nullptr) return false;
  std::string_view rest(sql);
  const auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text::ascii_lower(rest[first]) != 'b') return false;  // most statements
  auto next_word = [&rest] {
    const auto start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::string();
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \t\r\n;"), rest.size());
    std::string word = text::ascii_lower(rest.substr(0, end));
    rest.remove_prefix(end);
    return word;
  };
  if (next_word() != "begin") return false;
  const std::string mode = next_word();
  return mode == "immediate" || mode == "exclusive";
}
}  // namespace sqlite_impl

Expected<void, DbError> Connection::turn_for(sqlite3_stmt* stmt, DbErrorKind kind) {
  if (!write_queue_ || has_turn_) return {};
  if (sqlite3_stmt_readonly(stmt) && !sqlite_impl::begins_write_transaction(stmt)) return {};
  if (!write_queue_->enter(current_work_lane()))
    return unexpected(DbError::from_sqlite(kind, SQLITE_BUSY, "database is locked"));
  has_turn_ = true;
  return {};
}

Expected<void, DbError> Connection::exec(std::string_view sql, DbErrorKind kind) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) return unexpected(error(kind, rc));
    p = tail;
    if (!stmt) continue;  // white space or a comment
    if (auto turn = turn_for(stmt, kind); !turn) {
      sqlite3_finalize(stmt);
      return unexpected(std::move(turn).error());
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      DbError e = error(kind, rc);
      sqlite3_reset(stmt);
      end_turn_if_done();
      sqlite3_finalize(stmt);
      return unexpected(std::move(e));
    }
    sqlite3_reset(stmt);
    end_turn_if_done();
    sqlite3_finalize(stmt);
  }
  return {};
}

Expected<Statement, DbError> Connection::prepare(std::string_view sql, DbErrorKind kind) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    it->second.last_use = ++use_counter_;
    return Statement(this, it->second.stmt, &it->second);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return unexpected(error(kind, rc));
  if (!stmt) return unexpected(DbError{kind, "error returned from database: empty statement", SQLITE_MISUSE});
  if (it != cache_.end()) return Statement(this, stmt, nullptr);  // the cached copy is busy
  if (cache_.size() >= kStatementCacheSize) evict_one();
  auto [pos, inserted] = cache_.emplace(std::string(sql), CacheEntry{stmt, true, ++use_counter_});
  return Statement(this, stmt, &pos->second);
}

void Connection::release(sqlite3_stmt* stmt, void* cached) {
  sqlite3_reset(stmt);  // ends the statement's own transaction, when it had one
  end_turn_if_done();
  sqlite3_clear_bindings(stmt);
  if (cached)
    static_cast<CacheEntry*>(cached)->in_use = false;
  else
    sqlite3_finalize(stmt);
}

void Connection::evict_one() {
  auto victim = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.in_use) continue;
    if (victim == cache_.end() || it->second.last_use < victim->second.last_use) victim = it;
  }
  if (victim == cache_.end()) return;
  sqlite3_finalize(victim->second.stmt);
  cache_.erase(victim);
}

}  // namespace zub::db
