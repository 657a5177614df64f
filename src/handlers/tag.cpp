/*
 * Serves the tag routes: each handler turns a request into one database call and that call's
 * result into the HTTP answer. Refusals travel as values: from_db_error turns a database error
 * into an AppError, and http::respond writes either outcome.
 */
#include "handlers/tag.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "db/tag.hpp"
#include "http/body.hpp"

namespace zub::handlers {

namespace tag {

Expected<std::vector<Tag>, http::AppError> get_tags(const AppState& state) {
  ZUB_ASSIGN_OR_RETURN(auto tags, db::get_tags(*state.db).transform_error(from_db_error));
  return tags;
}

Expected<Tag, http::AppError> create_tag(const AppState& state, const CreateTagRequest& request) {
  // The trim comes before both the check and the insert, so "  work " is stored as "work" and "
  // " is refused before the database is reached.
  std::string name(text::trim(request.name));
  if (name.empty()) return unexpected(http::AppError::BadRequest("Tag name is required"));
  ZUB_ASSIGN_OR_RETURN(auto id, db::create_tag(*state.db, name, request.color).transform_error(from_db_error));
  // The answer is built here rather than read back; its time stamp is taken after the insert.
  return Tag{id, std::move(name), request.color, utc_timestamp()};
}

Expected<Nothing, http::AppError> delete_tag(const AppState& state, std::int64_t id) {
  if (auto r = db::delete_tag(*state.db, id); !r) return unexpected(from_db_error(r.error()));
  return Nothing{};
}

}  // namespace tag

void add_tag_routes(http::Router& router, const AppState& state) {
  router.get("/xyz/tags", [state](http::Request&) { return http::respond(tag::get_tags(state)); });
  router.post("/xyz/tags", [state](http::Request& req) {
    auto body = http::ApiJson<CreateTagRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(tag::create_tag(state, body->value));
  });
  router.del("/xyz/tags/{id}", [state](http::Request& req) {
    auto id = req.param_i64("id");
    // The error of param_i64 is returned as the response itself, unlike a body error, which needs
    // into_response().
    if (!id) return std::move(id).error();
    return http::respond(tag::delete_tag(state, *id));
  });
}

}  // namespace zub::handlers
