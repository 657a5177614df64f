// The project-directory routes under "/xyz/project-directories": list, add (or find), rename and
// delete remembered workspace folders. Stateless handlers over the shared database; safe to run
// on many worker threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "db/project_directory.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"
#include "models/api_response.hpp"

namespace zub::handlers {

// The body of POST: the folder path (taken as sent) and an optional display name.
struct CreateProjectDirectoryRequest {
  std::string path;
  std::optional<std::string> name;
};

// The body of PUT: the new display name; absent or null clears it.
struct UpdateProjectDirectoryRequest {
  std::optional<std::string> name;
};

namespace project_directory {

// Every directory by path (byte order).
Expected<std::vector<db::ProjectDirectory>, http::AppError> list_project_directories(const AppState& state);

// The stored directory of that exact path, or a new one with the name. A path that is blank
// after trimming is answered with HTTP 200 and the envelope {40002, null, "Path is required"}.
http::Response create_project_directory(const AppState& state, const CreateProjectDirectoryRequest& body);

// Writes the name (none clears it); an id without a row gives Internal "None of the records are updated".
Expected<Nothing, http::AppError> update_project_directory(const AppState& state, std::int64_t id,
                                                           const UpdateProjectDirectoryRequest& body);

// Deletes the row; an id without a row is no error.
Expected<Nothing, http::AppError> delete_project_directory(const AppState& state, std::int64_t id);

// GET and POST "/xyz/project-directories", PUT and DELETE "/xyz/project-directories/{id}".
http::Router routes(const AppState& state);

}  // namespace project_directory

// Merges project_directory::routes into the route table.
void add_project_directory_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

template <>
struct zub::json::Describe<zub::handlers::CreateProjectDirectoryRequest> {
  using T = zub::handlers::CreateProjectDirectoryRequest;
  static constexpr std::string_view name = "CreateProjectDirectoryRequest";
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("name", &T::name));
};

template <>
struct zub::json::Describe<zub::handlers::UpdateProjectDirectoryRequest> {
  using T = zub::handlers::UpdateProjectDirectoryRequest;
  static constexpr std::string_view name = "UpdateProjectDirectoryRequest";
  static constexpr auto fields = std::make_tuple(field("name", &T::name));
};
