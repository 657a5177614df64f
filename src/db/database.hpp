// The one handle over the service's SQLite database: two pools of connections (and a few
// connections of its own for short reads that must not wait), the schema created or migrated at
// every opening, and the built-in todo templates refreshed.
// Thread-safe: share it (std::shared_ptr) across threads; each call takes a pooled connection for
// its duration, so calls from many threads run side by side (a caller that waits more than 5 s
// for a connection gets "Failed to acquire connection from pool: Connection pool timed out").
// The connection comes from the pool of the calling thread's work lane (common/work_lane.hpp):
// up to 8 for interactive work (API requests, chat messages) and up to 16 for background work
// (scheduled fires, a run's writes), so neither ever waits behind the other for a connection.
// Calls block; nothing here holds a connection between calls, and a thread never takes a second
// one while it holds one (see db/pool.hpp).
//
// This header is the core only: opening, the pool, transactions, raw statements and the online
// backup. The data operations of each table are free functions taking the handle first, declared
// in a narrow header of their own and defined in the source of the same name: todo.hpp,
// tag.hpp, execution.hpp, todo_template.hpp, project_directory.hpp, executor_config.hpp,
// skill_invocation.hpp, stats.hpp, backup.hpp, agent_bot.hpp, feishu_push_target.hpp,
// feishu_message.hpp and feishu_waiting_message.hpp. Those headers only forward-declare Database, so code that calls
// them includes this header only when it opens the database or uses the core itself; holding a
// std::shared_ptr<Database> needs only the forward declaration. A new table's operations go in
// a new pair of files of that kind (see ARCHITECTURE.md), never into this class.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"
#include "common/work_lane.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"

namespace zub::db {

class Database : public Operations<Database> {
 public:
  // Indexes that the statistics rely on (see schema.cpp); named here so a check of the query
  // plans, or a comparison without them, can refer to them.
  static constexpr std::string_view kStatsIndex = "idx_execution_records_stats";
  static constexpr std::string_view kFinishedIndex = "idx_execution_records_finished_time";
  static constexpr std::string_view kTodoFinishedIndex = "idx_execution_records_todo_finished";
  // Not an index but a table ordered by the start time: the dashboard's rows (schema.cpp).
  static constexpr std::string_view kStatRows = "execution_stat_rows";
  // The change mark (table change_marks, see schema.cpp) of what the todo list shows: the todos
  // and their tag links.
  static constexpr std::string_view kTodoListMark = "todo_list";

  // Opens (or creates) the database and brings it up to date:
  // - ":memory:" (exactly) is a new private in-memory database shared by all pooled connections;
  //   any other text is a file path, opened read-write and created (mode 0600) when missing. The
  //   folder is not created. File names are never parsed as URIs.
  // - every connection has foreign keys on and waits up to 5 s for a lock another process holds;
  //   a file database is put in write-ahead-log mode, and a new one is made with pages of 4 KiB;
  //   its log is copied back into the file by a background thread of its own
  //   (db/checkpointer.hpp, `zub-checkpoint`), never by a writer's commit, and its file is kept
  //   within 64 MiB once the log can start over;
  // - the writers of this handle take SQLite's write lock in turn, interactive work ahead of
  //   background work (db/write_queue.hpp): a write waits for the transactions ahead of it (up to
  //   30 s) rather than racing them for the lock;
  // - the tables, indexes, triggers and column migrations, then the built-in templates.
  // The schema, migrations and templates are brought up in one transaction. The first failure is
  // returned unchanged; the transaction is rolled back, and no connection stays open.
  static Expected<std::shared_ptr<Database>, DbError> open(std::string_view path);

  // Ends the checkpointer's thread (after the pass under way) before the connections close.
  ~Database();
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
    ZUB_ASSIGN_OR_RETURN(auto conn, acquire());
    return f(*conn);
  }
  // A connection from the pool of the calling thread's work lane.
  Expected<PooledConnection, DbError> acquire();
  // Runs f(Connection&) on one of a few connections kept apart for short reads, so that threads
  // that may not wait for a pooled connection can read too (the HTTP server's I/O threads). They
  // are opened as first needed, never lent by the pools, refuse writes, and never wait for a lock
  // (a read that would gives SQLite's "database is locked" at once). With `at_once` nothing waits
  // at all: when each of them is in use, or none is open yet, the answer is false and f does not
  // run. Otherwise true, or the first error of opening the connection or of f.
  Expected<bool, DbError> quick_read(const std::function<Expected<void, DbError>(Connection&)>& f, bool at_once);
  // Frees the page caches of the connections not in use.
  void release_memory();
  // Connections open in each lane's pool (idle or lent out).
  std::size_t open_connections(WorkLane lane) const;
  // Copies the write-ahead log into the database file and empties it, so that the next opening
  // has no log to read through (a server ended by a signal leaves its log behind, up to about
  // 1000 pages: 4 MB, or 16 MB in a file made with pages of 16 KiB). The checkpointer's own reset
  // (db/checkpointer.hpp), on its thread: the bulk copied beside the writers, the last frames in a
  // short turn of its own. Waits for it; a log still in use (a reader needs it) is left. Nothing
  // to do for a database in memory.
  Expected<void, DbError> checkpoint_wal();
  // The same without waiting for it (a failure is logged).
  void checkpoint_wal_soon();

 private:
  Database(std::unique_ptr<Pool> interactive, std::unique_ptr<Pool> background, OpenTarget target)
      : pool_(std::move(interactive)), background_pool_(std::move(background)), target_(std::move(target)) {}
  Pool& pool_for(WorkLane lane) const { return lane == WorkLane::interactive ? *pool_ : *background_pool_; }

  // schema.cpp: every area's tables, migrations, indexes and triggers.
  Expected<void, DbError> init_tables();

  // builtin_templates.cpp
  Expected<void, DbError> seed_default_templates();

  // One connection of quick_read, opened when first used.
  struct QuickConnection {
    Mutex mutex;
    std::unique_ptr<Connection> conn GUARDED_BY(mutex);
  };
  static constexpr std::size_t kQuickConnections = 4;
  // Opens the connection of `slot` when it is not open yet.
  Expected<void, DbError> open_quick(QuickConnection& slot) REQUIRES(slot.mutex);

  std::unique_ptr<Pool> pool_;             // interactive work
  std::unique_ptr<Pool> background_pool_;  // background work
  OpenTarget target_;                      // what every connection opens
  std::array<QuickConnection, kQuickConnections> quick_;
  Connection* startup_ = nullptr;  // set only inside open()
};

}  // namespace zub::db
