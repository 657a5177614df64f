// The statistics routes: the dashboard figures, one todo's execution totals and the recently
// completed todos. Read-only; handlers block on the database and run on the worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "handlers/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace zub::handlers {

// The query of GET "/xyz/dashboard-stats": the window in hours, passed on as read.
struct DashboardStatsParams {
  std::optional<std::uint32_t> hours;
};

// The query of GET "/xyz/todos/recent-completed": the window in hours, 24 when absent.
struct RecentCompletedParams {
  std::uint32_t hours = 24;
};

// Query readers: unknown keys are ignored; hours must be a decimal unsigned 32-bit number and
// may be given once. The error's to_string() follows "Failed to deserialize query string: ".
Expected<DashboardStatsParams, json::Error> parse_dashboard_stats_params(std::string_view query);
Expected<RecentCompletedParams, json::Error> parse_recent_completed_params(std::string_view query);

namespace execution {

// GET "/xyz/dashboard-stats?hours=".
http::Response get_dashboard_stats(const AppState& state, http::Request& req);
// GET "/xyz/todos/{id}/summary": whether or not the todo exists.
http::Response get_execution_summary(const AppState& state, http::Request& req);

}  // namespace execution

namespace todo {

// GET "/xyz/todos/recent-completed?hours=": the window is clamped to 1..720 hours.
http::Response get_recent_completed_todos(const AppState& state, http::Request& req);

}  // namespace todo

// Registers the statistics routes above with `state` bound to each.
void add_stats_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
