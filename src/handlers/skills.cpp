/*
 * Serves the agents' skill folders and the log of skill invocations. A route reads its query or
 * body into a typed request, calls the matching function in skills_routes and turns the result
 * into a response, so input that can't be read is refused before any skill or database work
 * starts. Functions on the folders run inside guarded, which turns exceptions into errors; those
 * on the log call the database and map its errors with from_db_error. Only the two log routes
 * carry a copy of the state.
 */
#include "handlers/skills.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "common/utf8.hpp"
#include "db/skill_invocation.hpp"
#include "http/body.hpp"
#include "models/requests.hpp"
#include "skills/export.hpp"

namespace zub::handlers {

namespace skills_handlers_impl {

using http::AppError;

// Runs file work; a failure that escapes it is answered as a blocking task that did not finish.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The return type is exactly that of `f`, so `f` has to return an Expected whose error can be
  // made from an AppError, or the catch below doesn't compile. An error that `f` returns itself
  // passes through unchanged; only exceptions get the text below.
  try {
    return f();
  } catch (const std::exception& e) {
    return unexpected(AppError::Internal(std::string("Failed to wait for the blocking task: ") + e.what()));
  }
}

// Reads each named key once; other keys are ignored.
class QueryFields {
 public:
  // The pairs are kept as strings of their own, so the query text need not outlive this object.
  explicit QueryFields(std::string_view query) : pairs_(http::parse_query(query)) {}

  // The value of a key given at most once; the error for a repeated key.
  Expected<std::optional<std::string>, std::string> take(std::string_view key) const {
    // The scan goes on after the first match, since a repeat may stand anywhere in the query. An
    // empty value counts as given: `executor=` yields an empty string, not nullopt.
    std::optional<std::string> value;
    for (const auto& [name, v] : pairs_) {
      if (name != key) continue;
      if (value) return unexpected("duplicate field `" + std::string(key) + "`");
      value = decode_utf8_lossy(v);
    }
    return value;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Keeps three outcomes apart: an absent key is an empty optional, a readable number is its value,
// and a repeated key or unreadable number is an error. The number's error gets the key in front,
// as in "page: invalid digit found in string".
Expected<std::optional<std::int64_t>, std::string> take_number(const QueryFields& fields, std::string_view key) {
  ZUB_ASSIGN_OR_RETURN(auto text, fields.take(key));
  if (!text) return std::optional<std::int64_t>{};
  auto n = parse_decimal_i64(*text);
  if (!n) return unexpected(std::string(key) + ": " + n.error());
  return std::optional<std::int64_t>{*n};
}

}  // namespace skills_handlers_impl

using namespace skills_handlers_impl;

// Both keys are taken before either is required, so a repeated key is reported ahead of a missing
// one: `skill_name=a&skill_name=b` fails with the duplicate `skill_name`, although `executor` is
// missing too.
Expected<SkillQuery, std::string> parse_skill_query(std::string_view query) {
  QueryFields fields(query);
  ZUB_ASSIGN_OR_RETURN(auto executor, fields.take("executor"));
  ZUB_ASSIGN_OR_RETURN(auto skill_name, fields.take("skill_name"));
  if (!executor) return unexpected(std::string("missing field `executor`"));
  if (!skill_name) return unexpected(std::string("missing field `skill_name`"));
  return SkillQuery{std::move(*executor), std::move(*skill_name)};
}

// Only `executor` is required; `skill_name` may be absent and is then handed on as an empty
// optional. The results are nested, so `*` reaches the optional inside the Expected and `**` the
// text inside that.
Expected<skills::ImportRequest, std::string> parse_import_query(std::string_view query) {
  QueryFields fields(query);
  auto executor = fields.take("executor");
  if (!executor) return unexpected(std::move(executor).error());
  auto skill_name = fields.take("skill_name");
  if (!skill_name) return unexpected(std::move(skill_name).error());
  auto flatten = fields.take("flatten");
  if (!flatten) return unexpected(std::move(flatten).error());
  if (!*executor) return unexpected(std::string("missing field `executor`"));
  skills::ImportRequest out;
  out.executor = std::move(**executor);
  out.skill_name = std::move(*skill_name);
  // Only the exact words are taken, so `True`, `1` and an empty value are errors. Without the key,
  // `out` keeps the default of ImportRequest.
  if (*flatten) {
    if (**flatten == "true")
      out.flatten = true;
    else if (**flatten == "false")
      out.flatten = false;
    else
      return unexpected(std::string("flatten: provided string was not `true` or `false`"));
  }
  return out;
}

// Keys are read in a fixed order and the first error wins, wherever the keys stand in the query:
// `limit=x&page=y` reports `page`. Range is not checked here; zero and negative numbers pass and
// are corrected by invocation_window.
Expected<InvocationQuery, std::string> parse_invocation_query(std::string_view query) {
  QueryFields fields(query);
  InvocationQuery out;
  auto executor = fields.take("executor");
  if (!executor) return unexpected(std::move(executor).error());
  auto skill_name = fields.take("skill_name");
  if (!skill_name) return unexpected(std::move(skill_name).error());
  auto page = take_number(fields, "page");
  if (!page) return unexpected(std::move(page).error());
  auto limit = take_number(fields, "limit");
  if (!limit) return unexpected(std::move(limit).error());
  out.executor = std::move(*executor);
  out.skill_name = std::move(*skill_name);
  out.page = *page;
  out.limit = *limit;
  return out;
}

// Turns any input into a usable window instead of refusing it. Page 3 with limit 500 becomes limit
// 100 and offset 200; page -5 without a limit becomes page 1, limit 20 and offset 0.
PageWindow invocation_window(std::optional<std::int64_t> page, std::optional<std::int64_t> limit) {
  PageWindow w;
  w.page = page && *page > 1 ? *page : 1;
  w.limit = limit ? std::clamp<std::int64_t>(*limit, 1, 100) : 20;
  // The page is at least 1 and the limit is positive, so the product can only overflow upwards and
  // the largest value is the right end to stop at. A page near the 64-bit maximum with limit 20
  // gets there; a wrapped product could give the database a negative offset.
  if (__builtin_mul_overflow(w.page - 1, w.limit, &w.offset)) w.offset = std::numeric_limits<std::int64_t>::max();
  return w;
}

namespace skills_routes {

Expected<std::vector<skills::ExecutorSkills>, AppError> list_skills() {
  // The lambda spells out its return type because guarded takes its own from it, and that type
  // must be able to hold an AppError.
  return guarded([]() -> Expected<std::vector<skills::ExecutorSkills>, AppError> { return skills::list_all_skills(); });
}

Expected<std::vector<skills::SkillComparison>, AppError> compare_skills() {
  return guarded(
      []() -> Expected<std::vector<skills::SkillComparison>, AppError> { return skills::compare_all_skills(); });
}

Expected<skills::SkillContentResponse, AppError> get_skill_content(const SkillQuery& query) {
  return guarded([&] { return skills::skill_content(query.executor, query.skill_name); });
}

Expected<std::string, AppError> sync_skill(const skills::SyncRequest& body) {
  return guarded([&] { return skills::sync_skill(body); });
}

http::Response export_skill(const SkillQuery& query) {
  // The whole archive is held in memory and then moved into the response. On failure the client
  // gets the error's envelope in place of the archive bytes.
  auto archive = guarded([&] { return skills::export_skill(query.executor, query.skill_name); });
  if (!archive) return archive.error().into_response();
  return http::Response::with_body(200, "application/octet-stream", std::move(*archive));
}

Expected<skills::ImportResult, AppError> import_skill(const skills::ImportRequest& query, std::string_view body) {
  return guarded([&] { return skills::import_skill(query, body); });
}

Expected<std::int64_t, AppError> record_invocation(const AppState& state, const RecordInvocationRequest& body) {
  auto id = db::record_skill_invocation(*state.db, body.skill_name, body.executor, body.todo_id, body.status,
                                        body.duration_ms);
  if (!id) return unexpected(from_db_error(id.error()));
  return *id;
}

Expected<PaginatedInvocations, AppError> list_invocations(const AppState& state, const InvocationQuery& query) {
  // The corrected window serves both the query and the answer, so a client that asked for limit
  // 500 gets at most 100 items and reads 100 as the limit.
  const PageWindow w = invocation_window(query.page, query.limit);
  auto items = db::get_skill_invocations(*state.db, query.skill_name, query.executor, w.limit, w.offset);
  if (!items) return unexpected(from_db_error(items.error()));
  // Counts with the same two filters as the items but without the window, so the total covers all
  // pages. A filter added to one call has to be added to the other.
  auto total = db::get_skill_invocations_count(*state.db, query.skill_name, query.executor);
  if (!total) return unexpected(from_db_error(total.error()));
  return PaginatedInvocations{std::move(*items), *total, w.page, w.limit};
}

}  // namespace skills_routes

void add_skills_routes(http::Router& router, const AppState& state) {
  // The routes that work on the agents' skill folders run where a file that keeps them waiting
  // holds up no other route; the invocation log is database work like any other.
  constexpr auto stall = http::Blocking::may_stall;
  // The skill folder routes capture nothing, as their functions don't take the state.
  router.get(
      "/xyz/skills", [](http::Request&) { return http::respond(skills_routes::list_skills()); }, stall);
  router.get(
      "/xyz/skills/compare", [](http::Request&) { return http::respond(skills_routes::compare_skills()); }, stall);
  router.get(
      "/xyz/skills/content",
      [](http::Request& req) {
        auto query = parse_skill_query(req.query);
        if (!query) return http::query_rejection(query.error());
        return http::respond(skills_routes::get_skill_content(*query));
      },
      stall);
  router.post(
      "/xyz/skills/sync",
      [](http::Request& req) {
        auto body = http::ApiJson<skills::SyncRequest>::from_request(req);
        if (!body) return body.error().into_response();
        return http::respond(skills_routes::sync_skill(body->value));
      },
      stall);
  router.get(
      "/xyz/skills/export",
      [](http::Request& req) {
        auto query = parse_skill_query(req.query);
        if (!query) return http::query_rejection(query.error());
        return skills_routes::export_skill(*query);
      },
      stall);
  router.post(
      "/xyz/skills/import",
      [](http::Request& req) {
        // The query is read first, so a bad one is refused before the body is asked for.
        auto query = parse_import_query(req.query);
        if (!query) return http::query_rejection(query.error());
        auto body = http::RawBody::from_request(req);
        if (!body) return std::move(body).error();
        // import_skill gets the archive as a view of the bytes that `body` holds, so `body` has to
        // stay alive until the call returns.
        return http::respond(skills_routes::import_skill(*query, body->bytes));
      },
      stall);
  router.get("/xyz/skills/invocations", [state](http::Request& req) {
    auto query = parse_invocation_query(req.query);
    if (!query) return http::query_rejection(query.error());
    return http::respond(skills_routes::list_invocations(state, *query));
  });
  router.post("/xyz/skills/invocations", [state](http::Request& req) {
    auto body = http::ApiJson<RecordInvocationRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(skills_routes::record_invocation(state, body->value));
  });
}

}  // namespace zub::handlers
