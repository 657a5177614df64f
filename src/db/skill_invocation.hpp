// One logged skill invocation as the listing returns it (`SkillInvocation`, with its JSON
// form). The operations on the skill_invocations table are members of Database
// (skill_invocation.cpp). Plain value; thread-safe as a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_codec.hpp"

namespace zub::db {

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
