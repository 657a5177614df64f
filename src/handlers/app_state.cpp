#include "handlers/app_state.hpp"

#include "db/todo.hpp"

namespace zub::handlers {

http::AppError from_db_error(const db::DbError& error) {
  if (error.kind == db::DbErrorKind::record_not_found) return http::AppError::NotFound();
  return http::AppError::Internal(error.to_string());
}

Expected<Todo, http::AppError> AppState::require_todo(std::int64_t id) const {
  ZUB_ASSIGN_OR_RETURN(auto todo, db::get_todo(*db, id).transform_error(from_db_error));
  if (!todo) return unexpected(http::AppError::NotFound());
  return std::move(*todo);
}

}  // namespace zub::handlers
