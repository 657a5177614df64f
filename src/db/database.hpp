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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"

namespace zub::db {

class Database : public Operations<Database> {
 public:
  // Opens (or creates) the database and brings it up to date:
  // - ":memory:" (exactly) is a new private in-memory database shared by all pooled connections;
  //   any other text is a file path, opened read-write and created (mode 0600) when missing. The
  //   folder is not created. File names are never parsed as URIs.
  // - every connection has foreign keys on and a 5 s busy time-out; a file database is put in
  //   write-ahead-log mode;
  // - the tables, indexes, triggers and column migrations, then the built-in templates.
  // The first failure is returned unchanged; what succeeded before it stays in the file, and no
  // connection stays open.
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
    auto r = update<E>(am);
    if (!r) return unexpected(std::move(r).error());
    return {};
  }

  // A transaction on one pooled connection (BEGIN IMMEDIATE); see Transaction.
  Expected<Transaction, DbError> begin();

  // Copies the open database into the file `path` with SQLite's online backup: written to a new
  // temporary file (mode 0600) in the same folder, then renamed over `path`. Other connections
  // may keep reading and writing meanwhile; the copy is one consistent state.
  Expected<void, DbError> backup_into(const std::string& path);

  // Runs f(Connection&) on a pooled connection. f returns Expected<T, DbError>.
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F&, Connection&> {
    auto conn = pool_->acquire();
    if (!conn) return unexpected(std::move(conn).error());
    return f(**conn);
  }
  Expected<PooledConnection, DbError> acquire() { return pool_->acquire(); }

  // --- todo_templates (todo_template.cpp) ----------------------------------------------------

  // Inserts one template with created_at and updated_at both set to one utc_timestamp(); gives
  // the new id.
  Expected<std::int64_t, DbError> create_template(const std::string& title, const std::optional<std::string>& prompt,
                                                  const std::string& category, std::optional<std::int32_t> sort_order,
                                                  bool is_system);

 private:
  explicit Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // schema.cpp
  Expected<void, DbError> init_tables();
  Expected<void, DbError> init_core_tables();
  Expected<void, DbError> init_feishu_tables();
  Expected<void, DbError> init_config_tables();
  Expected<void, DbError> exec_tolerated(std::string_view sql);
  Expected<void, DbError> recreate_trigger(std::string_view name, std::string_view create_sql);
  Expected<std::int64_t, DbError> count_probe(std::string_view sql);

  // builtin_templates.cpp
  Expected<void, DbError> seed_default_templates();

  std::unique_ptr<Pool> pool_;
};

}  // namespace zub::db
