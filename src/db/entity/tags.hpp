// Entity of the table `tags`: a tag with its unique name and display colour.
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

namespace zub::db::entity::tags {

enum class Column { id, name, color, created_at };

struct Model {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> created_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = tags::Model;
  using Column = tags::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "tags";
  static constexpr auto fields = std::make_tuple(col("id", &Model::id), col("name", &Model::name),
                                                 col("color", &Model::color), col("created_at", &Model::created_at));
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

}  // namespace zub::db::entity::tags
