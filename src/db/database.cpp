#include "db/database.hpp"

#include "db/checkpointer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace zub::db {

namespace database_impl {

std::atomic<std::uint64_t> memory_counter{0};

// The private in-memory database: a name of SQLite's "memdb" VFS that starts with "/" is shared
// by every connection of this process that opens it, and lives while one of them is open (the
// pool always keeps one).
OpenTarget target_for(std::string_view path) {
  if (path == ":memory:") {
    auto n = memory_counter.fetch_add(1);
    return OpenTarget{"file:/zub-memory-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "?vfs=memdb", true,
                      false, nullptr, nullptr};
  }
  return OpenTarget{std::string(path), false, true, nullptr, nullptr};
}

// The page size of a database file this opening creates: SQLite's default, 4 KiB. Pages of 16 KiB
// take a quarter of the log's writes for a run's live log (stored in pieces of up to 240 KiB) and
// cost a stored line a little less CPU, but every small write (an API request's todo, a run's
// record) then writes four times the bytes into the log and waits for them to reach the disk:
// measured beside ten chatty runs, 4 KiB pages let about half again as many API writes through,
// with a lower p99. A file that exists keeps the page size it was made with.
constexpr int kNewFilePageSize = 4096;

DbError io_error(std::string what, int err) {
  return DbError{DbErrorKind::execution, what + ": " + std::strerror(err), 0};
}

}  // namespace database_impl

Expected<std::shared_ptr<Database>, DbError> Database::open(std::string_view path) {
  OpenTarget target = database_impl::target_for(path);
  // The server's own writers take SQLite's write lock in turn (db/write_queue.hpp).
  target.write_queue = std::make_shared<WriteQueue>();
  // A file's write-ahead log is copied back by a thread of its own (db/checkpointer.hpp), never
  // inside a writer's commit. (An in-memory database has no log.)
  if (!target.uri) target.checkpointer = std::make_shared<Checkpointer>(target.name, target.write_queue);
  auto opener = [target] { return Connection::open(target); };
  // The interactive pool keeps open the one connection an in-memory database lives by; the
  // background pool opens its connections as background work first needs them, one for each of
  // the runtime's blocking threads and the scheduler's fire threads.
  ZUB_ASSIGN_OR_RETURN(auto pool, Pool::create(opener, PoolOptions{8, 1, std::chrono::milliseconds(5000)}));
  ZUB_ASSIGN_OR_RETURN(auto background, Pool::create(opener, PoolOptions{16, 0, std::chrono::milliseconds(5000)}));
  std::shared_ptr<Database> db(new Database(std::move(pool), std::move(background), target));

  // Every connection waits for a lock about 5 s (Connection::open); a busy_timeout here would
  // put SQLite's own, coarser wait back on this one.
  if (!target.uri) {
    // Readers never wait for the writer in WAL mode. The setting is kept in the file, so every
    // later connection uses it too. A new file is made with its page size first (the setting
    // changes nothing in a database that has pages already).
    ZUB_TRY(db->with_connection([](Connection& c) -> Expected<void, DbError> {
      ZUB_TRY(c.exec("PRAGMA page_size = " + std::to_string(database_impl::kNewFilePageSize), DbErrorKind::execution));
      return c.exec("PRAGMA journal_mode = WAL", DbErrorKind::execution);
    }));
  }
  // Schema, migrations and the template refresh in one transaction: one commit instead of one
  // per statement. Nothing else holds the handle yet, so every statement runs on the connection
  // that began the transaction. Every start writes it again, so it commits without waiting for
  // the disk: the write-ahead log stays consistent, only a power cut before the next synced
  // commit can undo it, and the next start redoes it. Later commits wait for the disk as before.
  ZUB_ASSIGN_OR_RETURN(auto startup_connection, db->acquire());
  ZUB_TRY(startup_connection->exec("PRAGMA synchronous = NORMAL", DbErrorKind::execution));
  auto startup = Transaction::begin(std::move(startup_connection));
  if (!startup) return unexpected(std::move(startup).error());
  auto brought_up = startup->with_connection([&](Connection& c) -> Expected<void, DbError> {
    db->startup_ = &c;
    auto r = db->init_tables();
    if (r) r = db->seed_default_templates();
    db->startup_ = nullptr;
    return r;
  });
  if (brought_up) brought_up = startup->commit();
  if (!brought_up) return unexpected(std::move(brought_up).error());
  ZUB_TRY(startup->with_connection(
      [](Connection& c) { return c.exec("PRAGMA synchronous = FULL", DbErrorKind::execution); }));
  return db;
}

Database::~Database() {
  if (target_.checkpointer) target_.checkpointer->stop();
}

Expected<void, DbError> Database::checkpoint_wal() {
  if (!target_.checkpointer) return {};
  return target_.checkpointer->reset();
}

void Database::checkpoint_wal_soon() {
  if (target_.checkpointer) target_.checkpointer->reset_soon();
}

Expected<void, DbError> Database::exec(std::string_view sql) {
  return with_connection([&](Connection& c) { return c.exec(sql, DbErrorKind::execution); });
}

Expected<Transaction, DbError> Database::begin() {
  ZUB_ASSIGN_OR_RETURN(auto conn, acquire());
  return Transaction::begin(std::move(conn));
}

Expected<PooledConnection, DbError> Database::acquire() { return pool_for(current_work_lane()).acquire(); }

Expected<void, DbError> Database::open_quick(QuickConnection& slot) {
  if (slot.conn) return {};
  ZUB_ASSIGN_OR_RETURN(auto conn, Connection::open(target_));
  // No busy handler: a read that would wait for a lock fails at once instead.
  sqlite3_busy_handler(conn->handle(), nullptr, nullptr);
  ZUB_TRY(conn->exec("PRAGMA query_only = ON", DbErrorKind::connection));
  slot.conn = std::move(conn);
  return {};
}

Expected<bool, DbError> Database::quick_read(const std::function<Expected<void, DbError>(Connection&)>& f,
                                             bool at_once) {
  // An open connection nobody uses; then, when waiting is allowed, one to open, or the one this
  // thread's turn falls on once it is free.
  for (auto& slot : quick_) {
    if (!slot.mutex.try_lock()) continue;
    MutexLock lock(slot.mutex, std::adopt_lock);
    if (!slot.conn) continue;
    ZUB_TRY(f(*slot.conn));
    return true;
  }
  if (at_once) return false;
  for (auto& slot : quick_) {
    if (!slot.mutex.try_lock()) continue;
    MutexLock lock(slot.mutex, std::adopt_lock);
    ZUB_TRY(open_quick(slot));
    ZUB_TRY(f(*slot.conn));
    return true;
  }
  auto& slot = quick_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % quick_.size()];
  MutexLock lock(slot.mutex);
  ZUB_TRY(open_quick(slot));
  ZUB_TRY(f(*slot.conn));
  return true;
}

void Database::release_memory() {
  pool_->release_idle_memory();
  background_pool_->release_idle_memory();
  for (auto& slot : quick_) {
    if (!slot.mutex.try_lock()) continue;
    MutexLock lock(slot.mutex, std::adopt_lock);
    if (slot.conn) (void)sqlite3_db_release_memory(slot.conn->handle());
  }
}

std::size_t Database::open_connections(WorkLane lane) const { return pool_for(lane).open_count(); }

Expected<void, DbError> Database::backup_into(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path dest(path);
  fs::path dir = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  std::string tmpl = (dir / (".zub-backup-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return unexpected(database_impl::io_error("Failed to create backup file", errno));
  ::close(fd);
  std::string tmp = tmpl;

  auto fail = [&](DbError e) -> Expected<void, DbError> {
    ::unlink(tmp.c_str());
    return unexpected(std::move(e));
  };

  auto copy = Connection::open(OpenTarget{tmp, false, false, nullptr, nullptr});
  if (!copy) return fail(std::move(copy).error());
  auto source = acquire();
  if (!source) return fail(std::move(source).error());

  sqlite3_backup* b = sqlite3_backup_init((*copy)->handle(), "main", (*source)->handle(), "main");
  if (!b) return fail((*copy)->error(DbErrorKind::execution, SQLITE_ERROR));
  int rc;
  int waits = 0;
  // All pages go over in one step, inside one read transaction of the source: in WAL mode that
  // holds no writer up, and it never starts over. (Copying in small steps restarts the copy at
  // every write from another connection, so a busy database would never finish its backup.)
  // A source that stays locked is given up after about the busy time-out.
  while ((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (++waits > 1000) break;
    sqlite3_sleep(5);
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail((*copy)->error(DbErrorKind::execution, rc));
  // The copy stands alone in one file, whatever the journal mode of the source.
  if (auto r = (*copy)->exec("PRAGMA journal_mode = DELETE"); !r) return fail(std::move(r).error());
  copy->reset();

  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) return fail(database_impl::io_error("Failed to move backup into place", ec.value()));
  return {};
}

}  // namespace zub::db
