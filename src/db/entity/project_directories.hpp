// Entity of the table `project_directories`: a working folder known to the service, unique by path.
// Plain values; thread-safe as values. Rows are read with Model::from_query_result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/entity.hpp"

namespace zub::db::entity::project_directories {

enum class Column { id, path, name, created_at, updated_at };

struct Model {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = project_directories::Model;
  using Column = project_directories::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "project_directories";
  static constexpr auto fields =
      std::make_tuple(col("id", &Model::id), col("path", &Model::path), col("name", &Model::name),
                      col("created_at", &Model::created_at), col("updated_at", &Model::updated_at));
  static constexpr std::array primary_key = {Column::id};
  static constexpr bool auto_increment = true;
};

Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::project_directories
