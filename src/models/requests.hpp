// Request bodies of the todo, tag, template, executor, schedule and execution routes, and the
// query of the execution-record list. Plain values, thread-safe as such.
//
// A body is decoded with json::decode<T>(body) (its json::Error says syntax or data, with the
// field path and position), or with json::decode_value<T>(tree) for an already parsed value
// (no position). The client writes CreateTodoRequest, CreateTagRequest and ExecuteRequest
// with json::encode: every key present, absent values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "models/status.hpp"

namespace zub {

struct CreateTodoRequest {
  std::string title;
  std::string prompt;
  std::vector<std::int64_t> tag_ids;  // missing reads as []; null is refused
  std::optional<std::string> executor;

  bool operator==(const CreateTodoRequest&) const = default;
};

// Every field may be left out; null reads the same as a missing key.
struct UpdateTodoRequest {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<TodoStatus> status;
  std::optional<std::string> executor;
  std::optional<bool> scheduler_enabled;
  std::optional<std::string> scheduler_config;
  std::optional<std::string> workspace;
  std::optional<bool> worktree_enabled;

  bool operator==(const UpdateTodoRequest&) const = default;
};

struct UpdateTagsRequest {
  std::vector<std::int64_t> tag_ids;  // required

  bool operator==(const UpdateTagsRequest&) const = default;
};

struct UpdateSchedulerRequest {
  bool scheduler_enabled = false;
  std::optional<std::string> scheduler_config;

  bool operator==(const UpdateSchedulerRequest&) const = default;
};

struct CreateTagRequest {
  std::string name;
  std::string color;

  bool operator==(const CreateTagRequest&) const = default;
};

struct UpdateExecutorRequest {
  std::optional<std::string> path;
  std::optional<bool> enabled;
  std::optional<std::string> display_name;
  std::optional<std::string> session_dir;

  bool operator==(const UpdateExecutorRequest&) const = default;
};

struct CreateTemplateRequest {
  std::string title;
  std::optional<std::string> prompt;
  std::string category;
  std::optional<std::int32_t> sort_order;

  bool operator==(const CreateTemplateRequest&) const = default;
};

struct UpdateTemplateRequest {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> category;
  std::optional<std::int32_t> sort_order;

  bool operator==(const UpdateTemplateRequest&) const = default;
};

struct ExecuteRequest {
  std::int64_t todo_id = 0;
  std::optional<std::string> message;
  std::optional<std::string> executor;

  bool operator==(const ExecuteRequest&) const = default;
};

// The query string of the execution-record list.
struct TodoIdQuery {
  std::int64_t todo_id = 0;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> limit;
  std::optional<std::string> status;  // only the records of this status

  bool operator==(const TodoIdQuery&) const = default;
};

// The name=value pairs of a URL query string (without the "?"), in order: split at "&",
// empty pieces skipped, a piece without "=" read as an empty value, "+" read as a space and
// %XX escapes decoded (a malformed escape is kept as written).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// A decimal 64-bit signed integer with an optional sign. The errors are "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target
// type" and "number too small to fit in target type", the first problem from the left winning.
Expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text);

// Reads a TodoIdQuery from a query string. Unknown names are ignored; a repeated field gives
// "duplicate field `page`" (likewise for the other fields), a missing todo_id "missing field `todo_id`", a bad number
// the integer error with the parameter as path. The error carries no position; its to_string() is the text put after
// "Failed to deserialize query string: ".
Expected<TodoIdQuery, json::Error> parse_todo_id_query(std::string_view query);

}  // namespace zub

// In the array form, a field marked kDefault may be missing at the end; every other field,
// optional ones included, is needed.

template <>
struct zub::json::Describe<zub::CreateTodoRequest> {
  using T = zub::CreateTodoRequest;
  static constexpr std::string_view name = "CreateTodoRequest";
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title), field("prompt", &T::prompt), field("tag_ids", &T::tag_ids, kDefault),
                      field("executor", &T::executor, kDefault));
};

template <>
struct zub::json::Describe<zub::UpdateTodoRequest> {
  using T = zub::UpdateTodoRequest;
  static constexpr std::string_view name = "UpdateTodoRequest";
  static constexpr auto fields = std::make_tuple(
      field("title", &T::title, kDefault), field("prompt", &T::prompt, kDefault), field("status", &T::status, kDefault),
      field("executor", &T::executor, kDefault), field("scheduler_enabled", &T::scheduler_enabled, kDefault),
      field("scheduler_config", &T::scheduler_config, kDefault), field("workspace", &T::workspace, kDefault),
      field("worktree_enabled", &T::worktree_enabled, kDefault));
};

template <>
struct zub::json::Describe<zub::UpdateTagsRequest> {
  static constexpr std::string_view name = "UpdateTagsRequest";
  static constexpr auto fields = std::make_tuple(field("tag_ids", &zub::UpdateTagsRequest::tag_ids));
};

template <>
struct zub::json::Describe<zub::UpdateSchedulerRequest> {
  using T = zub::UpdateSchedulerRequest;
  static constexpr std::string_view name = "UpdateSchedulerRequest";
  static constexpr auto fields = std::make_tuple(field("scheduler_enabled", &T::scheduler_enabled),
                                                 field("scheduler_config", &T::scheduler_config));
};

template <>
struct zub::json::Describe<zub::CreateTagRequest> {
  using T = zub::CreateTagRequest;
  static constexpr std::string_view name = "CreateTagRequest";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("color", &T::color));
};

template <>
struct zub::json::Describe<zub::UpdateExecutorRequest> {
  using T = zub::UpdateExecutorRequest;
  static constexpr std::string_view name = "UpdateExecutorRequest";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("enabled", &T::enabled), field("display_name", &T::display_name),
                      field("session_dir", &T::session_dir));
};

template <>
struct zub::json::Describe<zub::CreateTemplateRequest> {
  using T = zub::CreateTemplateRequest;
  static constexpr std::string_view name = "CreateTemplateRequest";
  static constexpr auto fields = std::make_tuple(field("title", &T::title), field("prompt", &T::prompt),
                                                 field("category", &T::category), field("sort_order", &T::sort_order));
};

template <>
struct zub::json::Describe<zub::UpdateTemplateRequest> {
  using T = zub::UpdateTemplateRequest;
  static constexpr std::string_view name = "UpdateTemplateRequest";
  static constexpr auto fields =
      std::make_tuple(field("title", &T::title, kDefault), field("prompt", &T::prompt, kDefault),
                      field("category", &T::category, kDefault), field("sort_order", &T::sort_order, kDefault));
};

template <>
struct zub::json::Describe<zub::ExecuteRequest> {
  using T = zub::ExecuteRequest;
  static constexpr std::string_view name = "ExecuteRequest";
  static constexpr auto fields =
      std::make_tuple(field("todo_id", &T::todo_id), field("message", &T::message), field("executor", &T::executor));
};
