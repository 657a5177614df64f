// The statistics (stats.cpp), free functions over the shared handle (database.hpp). Thread-safe as
// the handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "models/execution.hpp"
#include "models/stats.hpp"

namespace zub::db {

class Database;

// Read-only figures over todos, tags and execution records. A window of N hours holds the
// records whose time stamp lies at or after "now minus N hours" (UTC, whole seconds); N is
// capped at 1,000,000. A usage text that is not valid JSON counts as no usage, so a malformed
// row never fails a query. The first failing statement's error is returned, nothing partial.

// The dashboard: todo and tag counts (all time) and the figures of the executions started in
// the last `hours` hours (720 when not given).
Expected<DashboardStats, DbError> get_dashboard_stats(Database& db, std::optional<std::uint32_t> hours);
// The SQL texts of the aggregates over execution records (the dashboard's, then one todo's
// totals with its id as ?1), for checking their query plans.
std::vector<std::string> statistics_statements(Database& db);

// Totals over every execution record of one todo, whatever their age; zeros (and no cost)
// for an id without records.
Expected<ExecutionSummary, DbError> get_execution_summary(Database& db, std::int64_t todo_id);

// Live todos that are completed or failed and whose latest execution (by finished_at)
// finished in the last `hours` hours, latest first, each with that execution's outcome.
Expected<std::vector<RecentCompletedTodo>, DbError> get_recent_completed_todos(Database& db, std::uint32_t hours);

}  // namespace zub::db
