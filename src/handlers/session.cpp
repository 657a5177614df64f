/*
 * Answers the session routes by scanning the agents' files under the home folder anew for each
 * request. The list and the statistics first read the enabled executors from the database, then
 * scan for their sessions; the list also filters and pages the result. Showing or deleting one
 * session needs only its id and the home folder. File work goes through run_file_work, which turns
 * both reported failures and exceptions into Internal errors, so handlers have one kind of error
 * to answer.
 */
#include "handlers/session.hpp"
#include "handlers/query_number.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "common/home_dir.hpp"
#include "db/executor_config.hpp"
#include "http/app_error.hpp"
#include "models/requests.hpp"
#include "sessions/browser.hpp"

namespace zub::handlers {
namespace session_impl {

namespace fs = std::filesystem;
using http::AppError;

// Without a home folder the result is empty rather than an error; the session functions receive it
// as it is and settle the outcome.
std::optional<fs::path> home_folder() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return fs::path(*home);
}

// Runs the request's file work on the handler's own thread (a thread of the server's pool for
// handlers that may stall, so it never takes a thread that database work needs); a failure of
// the work (an exception) is answered Internal with its text.
template <class T>
Expected<T, AppError> run_file_work(std::function<Expected<T, std::string>()> work) {
  try {
    auto value = work();
    // Work can also fail without throwing, by returning a text; it gets the same Internal answer
    // as an exception.
    if (!value) return unexpected(AppError::Internal(std::move(value).error()));
    return std::move(*value);
  } catch (const std::exception& e) {
    return unexpected(AppError::Internal(e.what()));
  }
}

// The enabled executor rows, or the database error as a handler error.
Expected<std::vector<ExecutorConfig>, AppError> enabled_rows(const AppState& state) {
  auto rows = db::get_enabled_executors(*state.db);
  if (!rows) return unexpected(from_db_error(rows.error()));
  return std::move(*rows);
}

}  // namespace session_impl

using namespace session_impl;

// Goes through the pairs in the order they come and stops at the first bad one. An empty value
// still counts as given: `status=` stores an empty text, and a second `status` after it is a
// duplicate.
Expected<zub::session::ListSessionsQuery, json::Error> parse_list_sessions_query(std::string_view query) {
  zub::session::ListSessionsQuery out;
  for (const auto& [name, value] : query_pairs(query)) {
    // For a known key exactly one of these points at the field of `out` to fill, so the duplicate
    // check and the storing are written once for all keys. A new key needs only another branch
    // below.
    std::optional<std::uint64_t>* number = nullptr;
    std::optional<std::string>* text = nullptr;
    if (name == "page")
      number = &out.page;
    else if (name == "page_size")
      number = &out.page_size;
    else if (name == "status")
      text = &out.status;
    else if (name == "source")
      text = &out.source;
    else if (name == "executor")
      text = &out.executor;
    else if (name == "project")
      text = &out.project;
    else if (name == "search")
      text = &out.search;
    else
      continue;
    // Checked before the value is parsed, so `page=1&page=x` is reported as a duplicate field and
    // not as a bad number.
    if ((number && number->has_value()) || (text && text->has_value())) {
      return unexpected(query_error("", "duplicate field `" + name + "`"));
    }
    if (number) {
      auto parsed = parse_decimal<std::uint64_t>(value);
      if (!parsed) return unexpected(query_error(name, parsed.error()));
      *number = *parsed;
    } else {
      *text = decode_utf8_lossy(value);
    }
  }
  return out;
}

namespace session {

http::Response list_sessions(const AppState& state, http::Request& req) {
  auto query = parse_list_sessions_query(req.query);
  if (!query) return http::query_rejection(query.error().to_string());
  // The query is checked before this, so a malformed one costs neither a database read nor a scan.
  auto rows = enabled_rows(state);
  if (!rows) return rows.error().into_response();
  using Page = zub::session::SessionListResponse;
  return http::respond(
      run_file_work<Page>([rows = std::move(*rows), q = std::move(*query)]() -> Expected<Page, std::string> {
        auto all = zub::session::scan_for_executors(rows, home_folder());
        if (!all) return unexpected(std::move(all).error());
        // Filtering comes before paging, so a page is cut from the matching sessions only. The
        // other way round, pages would come out short or empty while matches remained.
        return zub::session::page_of(zub::session::filter_sessions(std::move(*all), q), q.page, q.page_size);
      }));
}

http::Response get_session_stats(const AppState& state, http::Request&) {
  auto rows = enabled_rows(state);
  if (!rows) return rows.error().into_response();
  using Stats = zub::session::SessionStats;
  return http::respond(run_file_work<Stats>([rows = std::move(*rows)]() -> Expected<Stats, std::string> {
    auto all = zub::session::scan_for_executors(rows, home_folder());
    if (!all) return unexpected(std::move(all).error());
    // The time is taken once, after the scan, so the statistics are all measured against the same
    // moment.
    return zub::session::session_stats(*all, std::chrono::system_clock::now());
  }));
}

http::Response get_session_detail(const AppState& state, http::Request& req) {
  using Found = std::optional<zub::session::SessionDetail>;
  // The id is copied into a string that the closure owns, so the work doesn't lean on the
  // request's storage.
  auto found = run_file_work<Found>(
      [id = std::string(req.param("id"))]() { return zub::session::find_session_detail(home_folder(), id); });
  if (!found) return found.error().into_response();
  // Two layers are unpacked here: the outer one holds a failure of the file work, the inner one is
  // empty when no session has the id. Only the second is a 404.
  if (!*found) return AppError::NotFound().into_response();
  return http::ok_json(std::move(**found));
}

http::Response delete_session(const AppState& state, http::Request& req) {
  // The bool inside the result is never read; only a failure of the file work changes the answer.
  auto removed = run_file_work<bool>(
      [id = std::string(req.param("id"))]() { return zub::session::delete_session_files(home_folder(), id); });
  if (!removed) return removed.error().into_response();
  return http::ok_json(Nothing{});
}

}  // namespace session

void add_session_routes(http::Router& router, const AppState& state) {
  using Fn = http::Response (*)(const AppState&, http::Request&);
  // `bind` holds the state by reference, which is enough because it is used only inside this
  // function. The handler it returns lives on in the router, so that one takes its own copy.
  const auto bind = [&state](Fn fn) { return [state, fn](http::Request& req) { return fn(state, req); }; };
  // They read the agents' files: run where a file that keeps them waiting holds up no other route.
  constexpr auto stall = http::Blocking::may_stall;
  router.get("/xyz/sessions", bind(session::list_sessions), stall);
  // This path also fits the `{id}` pattern of the next route, so "stats" is a reserved word here
  // and not a session id.
  router.get("/xyz/sessions/stats", bind(session::get_session_stats), stall);
  router.get("/xyz/sessions/{id}", bind(session::get_session_detail), stall);
  router.del("/xyz/sessions/{id}", bind(session::delete_session), stall);
}

}  // namespace zub::handlers
