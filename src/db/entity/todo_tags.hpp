// Entity of the table `todo_tags`: a link between a todo and a tag; keyed by the pair (todo_id, tag_id), carried on
// insert. Plain values; thread-safe as values. Rows are read with Model::from_query_result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/entity.hpp"

namespace zub::db::entity::todo_tags {

enum class Column { todo_id, tag_id };

struct Model {
  std::int64_t todo_id = 0;
  std::int64_t tag_id = 0;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = todo_tags::Model;
  using Column = todo_tags::Column;
  using Key = std::pair<std::int64_t, std::int64_t>;
  static constexpr std::string_view name = "todo_tags";
  static constexpr auto fields = std::make_tuple(col("todo_id", &Model::todo_id), col("tag_id", &Model::tag_id));
  static constexpr std::array primary_key = {Column::todo_id, Column::tag_id};
  static constexpr bool auto_increment = false;
};

Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::todo_tags
