// Entity of the table `agent_bots`: one chat-bot account; app_secret holds the stored (protected) form of the secret.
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

namespace zub::db::entity::agent_bots {

// An enumerator's numeric value is its index into Entity::fields, so both lists must change
// together: app_secret is 4 here and the fifth col() there.
enum class Column {
  id,
  bot_type,
  bot_name,
  app_id,
  app_secret,
  bot_open_id,
  domain,
  enabled,
  config,
  created_at,
  updated_at
};

struct Model {
  std::int64_t id = 0;
  std::string bot_type;
  std::string bot_name;
  std::string app_id;
  std::string app_secret;
  // From here on a column may be NULL or absent from the result and reads as nullopt; for the five
  // fields above either case fails the read.
  std::optional<std::string> bot_open_id;
  std::optional<std::string> domain;
  // Holds three states: nullopt for NULL or a column not selected, otherwise the stored true or
  // false.
  std::optional<bool> enabled;
  std::optional<std::string> config;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  // With the prefix "b_" the id is looked up as "b_id", so one joined row can carry the columns of
  // several tables.
  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = agent_bots::Model;
  using Column = agent_bots::Column;
  using Key = std::int64_t;
  static constexpr std::string_view name = "agent_bots";
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("bot_type", &Model::bot_type), col("bot_name", &Model::bot_name),
      col("app_id", &Model::app_id), col("app_secret", &Model::app_secret), col("bot_open_id", &Model::bot_open_id),
      col("domain", &Model::domain), col("enabled", &Model::enabled), col("config", &Model::config),
      col("created_at", &Model::created_at), col("updated_at", &Model::updated_at));
  static constexpr std::array primary_key = {Column::id};
  static constexpr bool auto_increment = true;
};

Entity entity_of(Column);  // declaration only (see db/entity.hpp)

using ActiveModel = db::ActiveModel<Entity>;
using PrimaryKey = db::PrimaryKey<Entity>;
using ColumnIter = db::ColumnIter<Entity>;

// Defined after Entity because read_model walks Entity::fields; inline lets several sources
// include this header.
inline Expected<Model, DbError> Model::from_query_result(const Row& row, std::string_view prefix) {
  return read_model<Entity>(row, prefix);
}

}  // namespace zub::db::entity::agent_bots
