// Entity of the table `feishu_push_targets`: where the execution events of a bot are pushed.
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

namespace zub::db::entity::feishu_push_targets {

// push_level and the two switches are nullable in the table but required here.
enum class Column {
  id,
  bot_id,
  p2p_receive_id,
  group_chat_id,
  receive_id_type,
  push_level,
  p2p_response_enabled,
  group_response_enabled,
  created_at,
  updated_at
};

struct Model {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string p2p_receive_id;
  std::string group_chat_id;
  std::string receive_id_type;
  std::string push_level;
  bool p2p_response_enabled = false;
  bool group_response_enabled = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_push_targets::Model;
  using Column = feishu_push_targets::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_push_targets";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("bot_id", &Model::bot_id), col("p2p_receive_id", &Model::p2p_receive_id),
      col("group_chat_id", &Model::group_chat_id), col("receive_id_type", &Model::receive_id_type),
      col("push_level", &Model::push_level), col("p2p_response_enabled", &Model::p2p_response_enabled),
      col("group_response_enabled", &Model::group_response_enabled), col("created_at", &Model::created_at),
      col("updated_at", &Model::updated_at));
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

}  // namespace zub::db::entity::feishu_push_targets
