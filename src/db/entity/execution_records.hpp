// Entity of the table `execution_records`: one run of an agent for a todo: command, output, logs (JSON text), result,
// usage and timing. Plain values; thread-safe as values. Rows are read with Model::from_query_result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "db/entity.hpp"

namespace zub::db::entity::execution_records {

// `logs`, `usage`, `todo_progress` and `execution_stats` are JSON texts, parsed by their users.
enum class Column {
  // Enumerators serve as indexes into Entity::fields. One inserted in the middle without its col()
  // at the same place would make the later columns resolve to the wrong name: pid is 14 here and
  // must stay the fifteenth entry there.
  id,
  todo_id,
  status,
  command,
  stdout,
  stderr,
  logs,
  result,
  usage,
  executor,
  model,
  started_at,
  finished_at,
  trigger_type,
  pid,
  task_id,
  session_id,
  todo_progress,
  execution_stats,
  resume_message
};

struct Model {
  // The one required column: a result that lacks it, or has NULL in it, fails to read.
  std::int64_t id = 0;
  // This field and those below are optional, so a query may leave out columns it does not need,
  // such as logs. The model then shows nullopt, just as it does for a stored NULL.
  std::optional<std::int64_t> todo_id;
  std::optional<std::string> status;
  std::optional<std::string> command;
  std::optional<std::string> stdout;
  std::optional<std::string> stderr;
  std::optional<std::string> logs;
  std::optional<std::string> result;
  std::optional<std::string> usage;
  std::optional<std::string> executor;
  std::optional<std::string> model;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> trigger_type;
  std::optional<std::int32_t> pid;
  std::optional<std::string> task_id;
  std::optional<std::string> session_id;
  std::optional<std::string> todo_progress;
  std::optional<std::string> execution_stats;
  std::optional<std::string> resume_message;

  static Expected<Model, DbError> from_query_result(const Row& row, std::string_view prefix = {});
  bool operator==(const Model&) const = default;
};

struct Entity {
  using Model = execution_records::Model;
  using Column = execution_records::Column;
  using Key = std::int64_t;
  // Database::exec_update compares this text in a static_assert, so a rename has to be made in
  // both places.
  static constexpr std::string_view name = "execution_records";
  // read_field first tries the result column at the field's own position and searches by name only
  // when that one differs, so a select of all columns in this order avoids the searches.
  static constexpr auto fields = std::make_tuple(
      col("id", &Model::id), col("todo_id", &Model::todo_id), col("status", &Model::status),
      col("command", &Model::command), col("stdout", &Model::stdout), col("stderr", &Model::stderr),
      col("logs", &Model::logs), col("result", &Model::result), col("usage", &Model::usage),
      col("executor", &Model::executor), col("model", &Model::model), col("started_at", &Model::started_at),
      col("finished_at", &Model::finished_at), col("trigger_type", &Model::trigger_type), col("pid", &Model::pid),
      col("task_id", &Model::task_id), col("session_id", &Model::session_id),
      col("todo_progress", &Model::todo_progress), col("execution_stats", &Model::execution_stats),
      col("resume_message", &Model::resume_message));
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

}  // namespace zub::db::entity::execution_records
