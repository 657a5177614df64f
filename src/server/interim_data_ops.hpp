// INTERIM: the database operations the server calls that the data-access layer does not have
// yet, with the names and results they will have as members of db::Database. Until then each
// gives the error "not available in this build" (the listing calls give none). Delete this unit
// and call the Database members instead. Thread-safe like Database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "models/execution.hpp"
#include "models/todo.hpp"

namespace zub::server::interim {

Expected<std::uint64_t, db::DbError> cleanup_orphan_execution_records(db::Database& db);
Expected<void, db::DbError> migrate_from_config(db::Database& db, const ExecutorPaths& paths);
Expected<void, db::DbError> seed_default_executors(db::Database& db);
Expected<void, db::DbError> backfill_session_dir(db::Database& db);
Expected<std::vector<ExecutorConfig>, db::DbError> get_enabled_executors(db::Database& db);
Expected<std::optional<Todo>, db::DbError> get_todo(db::Database& db, std::int64_t id);
Expected<std::optional<ExecutionRecord>, db::DbError> get_execution_record_by_task_id(db::Database& db,
                                                                                      const std::string& task_id);

}  // namespace zub::server::interim
