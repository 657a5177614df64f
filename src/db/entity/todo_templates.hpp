// Entity of the table `todo_templates`: a reusable title and prompt for new todos; is_system marks the built-in ones.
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

namespace zub::db::entity::todo_templates {

// Binds the template rows to a value type and a compile-time description. Model is what callers
// hold; Entity is never filled with data and carries only static constants and type aliases, which
// the db templates take as their parameter. Both meet in Model::from_query_result, which reads a
// row by that description.
enum class Column { id, title, prompt, category, sort_order, is_system, created_at, updated_at };

struct Model {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> prompt;
  std::string category;
  // With std::optional's ordering, nullopt is less than any number, so sorting Models by this
  // member puts unset ones before 0 and even before -5.
  std::optional<std::int32_t> sort_order;
  bool is_system = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  // Compares every member, timestamps and id included: two templates with the same title and
  // prompt but different ids are unequal.
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = todo_templates::Model;
  using Column = todo_templates::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "todo_templates";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("title", &Model::title), col("prompt", &Model::prompt),
      col("category", &Model::category), col("sort_order", &Model::sort_order), col("is_system", &Model::is_system),
      col("created_at", &Model::created_at), col("updated_at", &Model::updated_at));
  static constexpr std::array primary_key = {Column::id};
  // Insertion can leave the id to the database; a Model's default id of 0 is only a placeholder.
  static constexpr bool auto_increment = true;
};

Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::todo_templates
