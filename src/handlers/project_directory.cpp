/*
 * Lists, adds, renames and deletes project directories through the shared database. The handlers
 * in project_directory do the work, routes binds them to paths in a router of its own, and
 * add_project_directory_routes merges that into the main one. A request's id and body are checked
 * before its handler runs.
 */
#include "handlers/project_directory.hpp"

#include <utility>

#include "common/text.hpp"
#include "db/project_directory.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace project_directory {

Expected<std::vector<db::ProjectDirectory>, http::AppError> list_project_directories(const AppState& state) {
  ZUB_ASSIGN_OR_RETURN(auto rows, db::get_project_directories(*state.db).transform_error(from_db_error));
  return rows;
}

// Returns a finished response, unlike its neighbours, because a blank path is answered with status
// 200 and an error code in the body.
http::Response create_project_directory(const AppState& state, const CreateProjectDirectoryRequest& body) {
  // Answered with HTTP 200: the web UI reads the code, not the status.
  if (text::trim(body.path).empty()) return http::Response::json(200, api_error_body(40002, "Path is required"));
  // Passes the path as sent. Trimming serves only the blank test above, so "/work " and "/work"
  // are handed over as different texts.
  auto dir = db::get_or_create_project_directory(*state.db, body.path, body.name);
  if (!dir) return from_db_error(dir.error()).into_response();
  return http::ok_json(std::move(dir).value());
}

Expected<Nothing, http::AppError> update_project_directory(const AppState& state, std::int64_t id,
                                                           const UpdateProjectDirectoryRequest& body) {
  // Only a failure matters here; success carries nothing to return, hence the Nothing below.
  if (auto r = db::update_project_directory(*state.db, id, body.name); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

Expected<Nothing, http::AppError> delete_project_directory(const AppState& state, std::int64_t id) {
  if (auto r = db::delete_project_directory(*state.db, id); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

// The lambdas copy the state, so the returned router does not rely on the reference passed in.
http::Router routes(const AppState& state) {
  http::Router router;
  router.get("/xyz/project-directories",
             [state](http::Request&) { return http::respond(list_project_directories(state)); });
  router.post("/xyz/project-directories", [state](http::Request& req) {
    auto body = http::ApiJson<CreateProjectDirectoryRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return create_project_directory(state, body->value);
  });
  router.put("/xyz/project-directories/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    // This error already is a response and is moved out as it stands, while the body's error below
    // still has to be converted with into_response.
    if (!id) return std::move(id).error();
    auto body = http::ApiJson<UpdateProjectDirectoryRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(update_project_directory(state, *id, body->value));
  });
  router.del("/xyz/project-directories/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    if (!id) return std::move(id).error();
    return http::respond(delete_project_directory(state, *id));
  });
  return router;
}

}  // namespace project_directory

void add_project_directory_routes(http::Router& router, const AppState& state) {
  router.merge(project_directory::routes(state));
}

}  // namespace zub::handlers
