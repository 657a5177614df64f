// A working folder remembered for todos (`ProjectDirectory`, the view of one project_directories
// row, with its JSON form) and the test for a violated UNIQUE constraint. Plain values and pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_codec.hpp"
#include "db/error.hpp"

namespace zub::db {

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
