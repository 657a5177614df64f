// A working folder remembered for todos (`ProjectDirectory`, the view of one project_directories
// row, with its JSON form), the test for a violated UNIQUE constraint, and the operations on the
// table `project_directories` (project_directory.cpp), free functions over the shared handle
// (database.hpp). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "db/error.hpp"

namespace zub::db {

class Database;

struct ProjectDirectory {
  std::int64_t id = 0;
  std::string path;  // exactly as it was sent
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const ProjectDirectory&) const = default;
};

// True when the error reports a violated UNIQUE constraint ("UNIQUE constraint failed" in its text).
bool is_unique_constraint_error(const DbError& error);

// Paths are stored and matched byte for byte.

// Every row by path (byte order).
Expected<std::vector<ProjectDirectory>, DbError> get_project_directories(Database& db);
Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_path(Database& db, const std::string& path);
Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_id(Database& db, std::int64_t id);
// created_at = updated_at; a stored path fails on the unique constraint.
Expected<std::int64_t, DbError> create_project_directory(Database& db, const std::string& path,
                                                         const std::optional<std::string>& name);
// The stored row of that path unchanged (the name is not applied), or a new row with the name;
// a concurrent insert of the same path is recovered from, so both callers get the one row.
Expected<ProjectDirectory, DbError> get_or_create_project_directory(
    Database& db, const std::string& path, const std::optional<std::string>& name = std::nullopt);
// Sets name (NULL when none) and updated_at; a missing id gives "None of the records are updated".
Expected<void, DbError> update_project_directory(Database& db, std::int64_t id, const std::optional<std::string>& name);
// A missing id is no error.
Expected<void, DbError> delete_project_directory(Database& db, std::int64_t id);

}  // namespace zub::db

// Every key is written, an absent value as null.
template <>
struct zub::json::Describe<zub::db::ProjectDirectory> {
  using T = zub::db::ProjectDirectory;
  static constexpr std::string_view name = "ProjectDirectory";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("path", &T::path), field("name", &T::name),
                      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};
