// Entity of the table `executors`: the settings of one agent program, unique by name.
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

namespace zub::db::entity::executors {

// The order must match Entity::fields, since column_name(Column::enabled) simply takes entry 3 of
// the column definitions.
enum class Column { id, name, path, enabled, display_name, session_dir, created_at, updated_at };

struct Model {
  std::int64_t id = 0;
  std::string name;
  std::string path;
  // Not optional, so NULL or an unselected column ends the read with an error instead of counting
  // as false.
  bool enabled = false;
  std::string display_name;
  std::string session_dir;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  // Compares id and timestamps too, so two rows with the same settings but different ids are
  // unequal.
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = executors::Model;
  using Column = executors::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "executors";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("name", &Model::name), col("path", &Model::path), col("enabled", &Model::enabled),
      col("display_name", &Model::display_name), col("session_dir", &Model::session_dir),
      col("created_at", &Model::created_at), col("updated_at", &Model::updated_at));
  static constexpr std::array primary_key = {Column::id};
  static constexpr bool auto_increment = true;
};

// Found by argument-dependent lookup from the type of Column, so it has to stand in the same
// namespace; entity_of_t names it only inside decltype, which needs no body.
Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::executors
