// Entity of the table `feishu_homes`: per bot and user, the chat that receives replies.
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

namespace zub::db::entity::feishu_homes {

// Describes a table whose rows say where a user's replies from a bot go. Model carries the values
// of one row, Entity gives the generic db templates the names, member pointers and key they need,
// and Column lets queries name a column without writing its text. Reading hands the row and the
// prefix on to read_model unchanged, so its DbError reaches the caller as it is.
enum class Column { id, bot_id, user_open_id, chat_id, receive_id, receive_id_type, created_at, updated_at };

struct Model {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string user_open_id;
  std::optional<std::string> chat_id;
  // Plain strings, unlike chat_id: this and receive_id_type have no state for NULL, so a row has
  // to supply both.
  std::string receive_id;
  std::string receive_id_type;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_homes::Model;
  using Column = feishu_homes::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_homes";
  static constexpr auto fields =
      std::make_tuple(col("id", &Model::id), col("bot_id", &Model::bot_id), col("user_open_id", &Model::user_open_id),
                      col("chat_id", &Model::chat_id), col("receive_id", &Model::receive_id),
                      col("receive_id_type", &Model::receive_id_type), col("created_at", &Model::created_at),
                      col("updated_at", &Model::updated_at));
  // The key is the row id alone; that a bot and user pair has one home is not expressed in this
  // entity.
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

}  // namespace zub::db::entity::feishu_homes
