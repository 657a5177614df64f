// Entity of the table `feishu_history_chats`: a chat whose history is polled.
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

namespace zub::db::entity::feishu_history_chats {

// Maps one table to C++ at compile time. Column lists the columns, Model holds one row, and Entity
// pairs each SQL name with the Model member that stores it. A row passes through
// Model::from_query_result to read_model, which gets Entity as its description of the table and
// gives back a Model or a DbError. A new column therefore has to be added in three places: Column,
// Model and Entity::fields.
enum class Column { id, bot_id, chat_id, chat_name, enabled, last_fetch_time, polling_interval_secs, created_at };

struct Model {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string chat_id;
  std::optional<std::string> chat_name;
  // Three states: a stored false still makes the optional itself true in a condition, so test the
  // contained value, not just its presence.
  std::optional<bool> enabled;
  std::optional<std::string> last_fetch_time;
  std::optional<std::int32_t> polling_interval_secs;
  std::optional<std::string> created_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_history_chats::Model;
  using Column = feishu_history_chats::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_history_chats";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("bot_id", &Model::bot_id), col("chat_id", &Model::chat_id),
      col("chat_name", &Model::chat_name), col("enabled", &Model::enabled),
      col("last_fetch_time", &Model::last_fetch_time), col("polling_interval_secs", &Model::polling_interval_secs),
      col("created_at", &Model::created_at));
  static constexpr std::array primary_key = {Column::id};
  static constexpr bool auto_increment = true;
};

Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

// Defined down here because read_model<Entity> needs Entity complete, while Entity::fields in turn
// needs Model's members.
inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::feishu_history_chats
