// Entity of the table `feishu_messages`: a received or fetched chat message, unique by message_id.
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

namespace zub::db::entity::feishu_messages {

// The column order of the table differs (processed_todo_id, execution_record_id and the reaction's
// columns come last there); reading and writing go by name.
enum class Column {
  id,
  bot_id,
  message_id,
  chat_id,
  chat_type,
  sender_open_id,
  sender_nickname,
  sender_type,
  content,
  msg_type,
  is_mention,
  processed,
  processed_todo_id,
  execution_record_id,
  is_history,
  fetch_time,
  created_at,
  reaction_id,      // the bot's reaction on the message while it was answered
  reaction_removed  // that reaction's removal has been made
};

struct Model {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::optional<std::string> sender_nickname;
  std::optional<std::string> sender_type;
  std::optional<std::string> content;
  std::string msg_type;
  std::optional<bool> is_mention;
  std::optional<bool> processed;
  std::optional<std::int64_t> processed_todo_id;
  std::optional<std::int64_t> execution_record_id;
  std::optional<bool> is_history;
  std::optional<std::string> fetch_time;
  std::optional<std::string> created_at;
  std::optional<std::string> reaction_id;
  bool reaction_removed = false;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = feishu_messages::Model;
  using Column = feishu_messages::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "feishu_messages";
  static constexpr auto fields =
      std::make_tuple(col("id", &Model::id), col("bot_id", &Model::bot_id), col("message_id", &Model::message_id),
                      col("chat_id", &Model::chat_id), col("chat_type", &Model::chat_type),
                      col("sender_open_id", &Model::sender_open_id), col("sender_nickname", &Model::sender_nickname),
                      col("sender_type", &Model::sender_type), col("content", &Model::content),
                      col("msg_type", &Model::msg_type), col("is_mention", &Model::is_mention),
                      col("processed", &Model::processed), col("processed_todo_id", &Model::processed_todo_id),
                      col("execution_record_id", &Model::execution_record_id), col("is_history", &Model::is_history),
                      col("fetch_time", &Model::fetch_time), col("created_at", &Model::created_at),
                      col("reaction_id", &Model::reaction_id), col("reaction_removed", &Model::reaction_removed));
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

}  // namespace zub::db::entity::feishu_messages
