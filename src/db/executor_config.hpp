// The operations on the table `executors` (executor_config.cpp), free functions over the shared
// handle (database.hpp). Thread-safe as the handle is.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/todo.hpp"

namespace zub {
struct ExecutorPaths;
}

namespace zub::db {

class Database;

// Every row by id.
Expected<std::vector<ExecutorConfig>, DbError> get_executors(Database& db);
// The rows with enabled = 1, by id.
Expected<std::vector<ExecutorConfig>, DbError> get_enabled_executors(Database& db);
Expected<std::optional<ExecutorConfig>, DbError> get_executor_by_name(Database& db, const std::string& name);
// Writes the given columns (an empty text too) and updated_at of the row with that exact name;
// an unknown name is success without a write.
Expected<void, DbError> update_executor(Database& db, const std::string& name, const std::optional<std::string>& path,
                                        std::optional<bool> enabled, const std::optional<std::string>& display_name,
                                        const std::optional<std::string>& session_dir);
// On an empty table: the eight default rows with the configuration's program paths.
Expected<void, DbError> migrate_from_config(Database& db, const ExecutorPaths& paths);
// On an empty table: the eight default rows with their default program names.
Expected<void, DbError> seed_default_executors(Database& db);
// Rows with an empty session_dir get their default session folder (updated_at kept).
Expected<void, DbError> backfill_session_dir(Database& db);

}  // namespace zub::db
