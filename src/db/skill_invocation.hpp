// One logged skill invocation as the listing returns it (`SkillInvocation`, with its JSON
// form), and the operations on the skill_invocations table (skill_invocation.cpp), free functions
// over the shared handle (database.hpp). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "db/error.hpp"

namespace zub::db {

class Database;

struct SkillInvocation {
  std::int64_t id = 0;
  std::string skill_name;
  std::string executor;
  std::optional<std::int64_t> todo_id;    // none when the row's todo_id is NULL
  std::optional<std::string> todo_title;  // none when no todo row has that id
  std::string invoked_at;
  std::string status;
  std::optional<std::int64_t> duration_ms;

  bool operator==(const SkillInvocation&) const = default;
};

// Fixed statements with every caller value bound; filters compare exactly (an empty text is a
// filter too, an absent one is none).

// Inserts one invocation (duration_ms NULL when none; invoked_at the insert time) and gives
// its id. A todo id without a todo row fails on the foreign key; no id coming back fails with
// "Query Error: Failed to get last_insert_rowid".
Expected<std::int64_t, DbError> record_skill_invocation(Database& db, const std::string& skill_name,
                                                        const std::string& executor, std::int64_t todo_id,
                                                        const std::string& status,
                                                        std::optional<std::int64_t> duration_ms);
// One page of the matching invocations, newest invoked_at first, each with its todo's title
// (soft-deleted todos included). A NULL id, skill_name, executor, status or invoked_at fails
// the whole call.
Expected<std::vector<SkillInvocation>, DbError> get_skill_invocations(Database& db,
                                                                      const std::optional<std::string>& skill_name,
                                                                      const std::optional<std::string>& executor,
                                                                      std::int64_t limit, std::int64_t offset);
// The number of matching invocations; "Query Error: Failed to get count" when none comes back.
Expected<std::int64_t, DbError> get_skill_invocations_count(Database& db, const std::optional<std::string>& skill_name,
                                                            const std::optional<std::string>& executor);

}  // namespace zub::db

// Every key is written, an absent value as null.
template <>
struct zub::json::Describe<zub::db::SkillInvocation> {
  using T = zub::db::SkillInvocation;
  static constexpr std::string_view name = "SkillInvocation";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("skill_name", &T::skill_name), field("executor", &T::executor),
      field("todo_id", &T::todo_id), field("todo_title", &T::todo_title), field("invoked_at", &T::invoked_at),
      field("status", &T::status), field("duration_ms", &T::duration_ms));
};
