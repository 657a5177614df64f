// Entity of the table `feishu_response_config`: the response switch and debounce of a bot for one chat type.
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

namespace zub::db::entity::feishu_response_config {

// Gives the db templates a typed view of a table that holds one response setting per row. The
// member pointers in Entity::fields connect the SQL names to Model, so the C++ type of each member
// decides how its column is read and whether it may be NULL. Model::from_query_result is the way
// from a result row to a Model, with failures returned as a DbError.
enum class Column { id, bot_id, target_type, enabled, debounce_secs, created_at, updated_at };

struct Model {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string target_type;
  // A plain bool that starts false, so a Model built in code has responses off until it is set.
  bool enabled = false;
  // Unset and 0 are different values: nullopt stands for NULL, 0 for a stored zero, and the two
  // compare unequal.
  std::optional<std::int64_t> debounce_secs;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_response_config::Model;
  using Column = feishu_response_config::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_response_config";
  // Same order as Column: target_type, for example, is at position 2 in both. Keep them in step.
  static constexpr auto fields =
      std::make_tuple(col("id", &Model::id), col("bot_id", &Model::bot_id), col("target_type", &Model::target_type),
                      col("enabled", &Model::enabled), col("debounce_secs", &Model::debounce_secs),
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

}  // namespace zub::db::entity::feishu_response_config
