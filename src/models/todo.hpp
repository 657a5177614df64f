// The API views of todos, tags, todo templates and executor rows, and the answers of an
// executor test or detection. Plain values; the codec descriptions below give their JSON
// forms (every key written, absent optionals as null). Todo and Tag are also read back by
// the command-line client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "models/status.hpp"

namespace zub {

struct Todo {
  std::int64_t id = 0;
  std::string title;
  std::string prompt;
  TodoStatus status = TodoStatus::pending;
  std::string created_at;
  std::string updated_at;
  std::vector<std::int64_t> tag_ids;
  std::optional<std::string> executor;
  bool scheduler_enabled = false;
  std::optional<std::string> scheduler_config;       // the cron expression
  std::optional<std::string> scheduler_next_run_at;  // filled when the view is built
  std::optional<std::string> task_id;                // of the execution running for the todo
  std::optional<std::string> workspace;
  bool worktree_enabled = false;

  bool operator==(const Todo&) const = default;
};

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::string color;  // e.g. "#1890ff"
  std::string created_at;

  bool operator==(const Tag&) const = default;
};

struct TodoTemplate {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> prompt;
  std::string category;
  std::int32_t sort_order = 0;
  bool is_system = false;  // a built-in template kept up to date by the database seeding
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const TodoTemplate&) const = default;
};

struct ExecutorConfig {
  std::int64_t id = 0;
  std::string name;  // the row name: claude_code, codex, opencode, ...
  std::string path;  // program name or path of the agent program
  bool enabled = false;
  std::string display_name;
  std::string session_dir;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  bool operator==(const ExecutorConfig&) const = default;
};

struct ExecutorTestResult {
  bool test_passed = false;
  std::optional<std::string> output;
  std::optional<std::string> error;

  bool operator==(const ExecutorTestResult&) const = default;
};

struct ExecutorDetectResult {
  bool binary_found = false;
  std::optional<std::string> path_resolved;

  bool operator==(const ExecutorDetectResult&) const = default;
};

}  // namespace zub

// Reading a Todo: the first six keys are required; a missing tag_ids reads as [], the two
// switches as false, the other optionals as absent (and an array may end after the sixth value).
template <>
struct zub::json::Describe<zub::Todo> {
  using T = zub::Todo;
  static constexpr std::string_view name = "Todo";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("prompt", &T::prompt), field("status", &T::status),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at), field("tag_ids", &T::tag_ids, kDefault),
      field("executor", &T::executor, kDefault), field("scheduler_enabled", &T::scheduler_enabled, kDefault),
      field("scheduler_config", &T::scheduler_config, kDefault),
      field("scheduler_next_run_at", &T::scheduler_next_run_at, kDefault), field("task_id", &T::task_id, kDefault),
      field("workspace", &T::workspace, kDefault), field("worktree_enabled", &T::worktree_enabled, kDefault));
};

template <>
struct zub::json::Describe<zub::Tag> {
  using T = zub::Tag;
  static constexpr std::string_view name = "Tag";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                                 field("color", &T::color), field("created_at", &T::created_at));
};

template <>
struct zub::json::Describe<zub::TodoTemplate> {
  using T = zub::TodoTemplate;
  static constexpr std::string_view name = "TodoTemplate";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("prompt", &T::prompt), field("category", &T::category),
      field("sort_order", &T::sort_order), field("is_system", &T::is_system), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at));
};

template <>
struct zub::json::Describe<zub::ExecutorConfig> {
  using T = zub::ExecutorConfig;
  static constexpr std::string_view name = "ExecutorConfig";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("name", &T::name), field("path", &T::path), field("enabled", &T::enabled),
      field("display_name", &T::display_name), field("session_dir", &T::session_dir),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at));
};

template <>
struct zub::json::Describe<zub::ExecutorTestResult> {
  using T = zub::ExecutorTestResult;
  static constexpr std::string_view name = "ExecutorTestResult";
  static constexpr auto fields =
      std::make_tuple(field("test_passed", &T::test_passed), field("output", &T::output), field("error", &T::error));
};

template <>
struct zub::json::Describe<zub::ExecutorDetectResult> {
  using T = zub::ExecutorDetectResult;
  static constexpr std::string_view name = "ExecutorDetectResult";
  static constexpr auto fields =
      std::make_tuple(field("binary_found", &T::binary_found), field("path_resolved", &T::path_resolved));
};
