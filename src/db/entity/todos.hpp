// Entity of the table `todos`: a todo: title, prompt, status, schedule, workspace; soft-deleted through deleted_at.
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

namespace zub::db::entity::todos {

enum class Column {
  id,
  title,
  prompt,
  status,
  created_at,
  updated_at,
  deleted_at,
  executor,
  scheduler_enabled,
  scheduler_config,
  task_id,
  workspace,
  worktree_enabled
};

struct Model {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> prompt;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> executor;
  std::optional<bool> scheduler_enabled;
  std::optional<std::string> scheduler_config;
  std::optional<std::string> task_id;
  std::optional<std::string> workspace;
  std::optional<bool> worktree_enabled;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = todos::Model;
  using Column = todos::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "todos";
  // Listed in the order of Column: task_id is at position 10, counted from 0, in both.
  static constexpr auto fields =
      std::make_tuple(col("id", &Model::id), col("title", &Model::title), col("prompt", &Model::prompt),
                      col("status", &Model::status), col("created_at", &Model::created_at),
                      col("updated_at", &Model::updated_at), col("deleted_at", &Model::deleted_at),
                      col("executor", &Model::executor), col("scheduler_enabled", &Model::scheduler_enabled),
                      col("scheduler_config", &Model::scheduler_config), col("task_id", &Model::task_id),
                      col("workspace", &Model::workspace), col("worktree_enabled", &Model::worktree_enabled));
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

}  // namespace zub::db::entity::todos
