/*
 * Answers three read-only statistics routes from the database. Each handler reads its query or
 * path parameter, refuses bad input, makes one database call and passes the result to from_db,
 * which builds either the success answer or the error. The two routes with an `hours` query share
 * parse_hours_query but treat an absent or extreme value differently.
 */
#include "handlers/stats.hpp"
#include "handlers/query_number.hpp"

#include <algorithm>
#include <utility>

#include "db/stats.hpp"
#include "http/app_error.hpp"
#include "models/requests.hpp"

namespace zub::handlers {
namespace stats_impl {

constexpr std::uint32_t kMinRecentHours = 1;
// 720 hours are 30 days of 24 hours.
constexpr std::uint32_t kMaxRecentHours = 720;

template <class T>
http::Response from_db(Expected<T, db::DbError> value) {
  // The one place where these routes turn a database error into a response, so they all report it
  // alike.
  if (!value) return from_db_error(value.error()).into_response();
  return http::ok_json(std::move(value).value());
}

}  // namespace stats_impl

Expected<DashboardStatsParams, json::Error> parse_dashboard_stats_params(std::string_view query) {
  ZUB_ASSIGN_OR_RETURN(auto hours, parse_hours_query(query));
  return DashboardStatsParams{hours};
}

Expected<RecentCompletedParams, json::Error> parse_recent_completed_params(std::string_view query) {
  ZUB_ASSIGN_OR_RETURN(const auto hours, parse_hours_query(query));
  RecentCompletedParams params;
  // Without `hours` in the query the default of RecentCompletedParams stays in place.
  if (hours) params.hours = *hours;
  return params;
}

namespace execution {

http::Response get_dashboard_stats(const AppState& state, http::Request& req) {
  auto params = parse_dashboard_stats_params(req.query);
  if (!params) return http::query_rejection(params.error().to_string());
  // Here `hours` goes on as an optional and without limits, so the database function itself sees
  // whether a value was given.
  return stats_impl::from_db(db::get_dashboard_stats(*state.db, params->hours));
}

http::Response get_execution_summary(const AppState& state, http::Request& req) {
  auto id = req.param_i64("id");
  if (!id) return std::move(id).error();
  return stats_impl::from_db(db::get_execution_summary(*state.db, *id));
}

}  // namespace execution

namespace todo {

http::Response get_recent_completed_todos(const AppState& state, http::Request& req) {
  auto params = parse_recent_completed_params(req.query);
  if (!params) return http::query_rejection(params.error().to_string());
  // Values out of range are pulled to the nearest limit and not refused: 0 becomes 1 and 1000
  // becomes 720.
  const std::uint32_t hours = std::clamp(params->hours, stats_impl::kMinRecentHours, stats_impl::kMaxRecentHours);
  return stats_impl::from_db(db::get_recent_completed_todos(*state.db, hours));
}

}  // namespace todo

void add_stats_routes(http::Router& router, const AppState& state) {
  using Fn = http::Response (*)(const AppState&, http::Request&);
  // The returned handler copies the state and the function pointer, since it is called long after
  // this function has returned.
  const auto bind = [&state](Fn fn) { return [state, fn](http::Request& req) { return fn(state, req); }; };
  router.get("/xyz/todos/recent-completed", bind(todo::get_recent_completed_todos));
  router.get("/xyz/todos/{id}/summary", bind(execution::get_execution_summary));
  router.get("/xyz/dashboard-stats", bind(execution::get_dashboard_stats));
}

}  // namespace zub::handlers
