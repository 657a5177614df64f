// Entity of the table `feishu_group_whitelist`: a sender allowed to talk to a bot.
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

namespace zub::db::entity::feishu_group_whitelist {

// Each position is also the index into Entity::fields; created_at is 4 in both.
enum class Column { id, bot_id, sender_open_id, sender_name, created_at };

struct Model {
  std::int64_t id = 0;
  // The 0 is only the value before reading: a missing or NULL bot_id fails the read, so
  // from_query_result never returns this default in its place.
  std::int64_t bot_id = 0;
  std::string sender_open_id;
  // May be nullopt after a successful read, whereas a missing sender_open_id is an error.
  std::optional<std::string> sender_name;
  std::optional<std::string> created_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_group_whitelist::Model;
  using Column = feishu_group_whitelist::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_group_whitelist";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("bot_id", &Model::bot_id), col("sender_open_id", &Model::sender_open_id),
      col("sender_name", &Model::sender_name), col("created_at", &Model::created_at));
  // An array even for a single key column because PrimaryKey loops over it: names() gives {"id"}
  // and contains(Column::bot_id) is false.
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

}  // namespace zub::db::entity::feishu_group_whitelist
