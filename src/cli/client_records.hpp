// The API records that the command-line client reads back from the server's answers and the
// request bodies it writes: todos, tags and dashboard statistics with their JSON forms.
// Plain values, not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "models/execution.hpp"
#include "models/status.hpp"

namespace zub::cli {

struct Todo {
  std::int64_t id = 0;
  std::string title;
  std::string prompt;
  TodoStatus status = TodoStatus::pending;
  // Times are kept as text and not parsed here, so comparing or subtracting them needs a parse
  // first.
  std::string created_at;
  std::string updated_at;
  std::vector<std::int64_t> tag_ids;
  // An empty optional differs from an empty string: the first holds no value at all, the second a
  // value of length zero. Test for presence before reading.
  std::optional<std::string> executor;
  bool scheduler_enabled = false;
  std::optional<std::string> scheduler_config;
  std::optional<std::string> scheduler_next_run_at;
  std::optional<std::string> task_id;
  std::optional<std::string> workspace;
  bool worktree_enabled = false;
};

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::string color;
  std::string created_at;
};

struct ExecutorCount {
  std::string executor;
  std::int64_t count = 0;
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  // Token totals are unsigned while the run counts above are signed. Subtracting a larger total
  // from a smaller one wraps around to a huge number instead of going negative.
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  // A binary floating-point amount: sums can differ in the last digits, so compare with a
  // tolerance and round when printing.
  double total_cost_usd = 0;
};

// Holds the tag's name and color beside its id, so a row can be shown without looking up the Tag.
// The keys have a "tag_" prefix that Tag's own keys lack, so the two JSON forms are not
// interchangeable.
struct TagCount {
  std::int64_t tag_id = 0;
  std::string tag_name;
  std::string tag_color;
  std::int64_t count = 0;
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0;
};

// Has the same totals as ExecutorCount plus the two cache token totals, which the executor and tag
// rows do not have.
struct ModelCount {
  std::string model;
  std::int64_t count = 0;
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  double total_cost_usd = 0;
};

// The members are "success" and "failed", without the "_count" ending the distribution rows use;
// the JSON keys follow the same spelling.
struct DailyExecution {
  std::string date;
  std::int64_t success = 0;
  std::int64_t failed = 0;
};

// One date's token figures, with keys that lack the "total_" prefix except for the cost. It shares
// no key but "date" with DailyExecution, so joining the two lists has to go by date, not by
// position.
struct DailyTokenStats {
  std::string date;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double total_cost_usd = 0;
};

struct TriggerTypeCount {
  std::string trigger_type;
  std::int64_t count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
};

struct ExecutorDuration {
  std::string executor;
  // A double here, while DashboardStats::avg_duration_ms is an unsigned integer. Code that prints
  // or compares both must allow for the fraction this one can have.
  double avg_duration_ms = 0;
  std::int64_t execution_count = 0;
};

struct ModelCacheStat {
  std::string model;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  // Read as a value of its own, not computed from the two totals above. Changing those totals in
  // memory leaves the rate as it was.
  double cache_hit_rate = 0;
};

// The scalar totals come first and the breakdown lists after them. A default-built value has zero
// totals and empty lists, so code that divides by a total, such as total_executions for a success
// share, must handle zero first.
struct DashboardStats {
  std::int64_t total_todos = 0;
  std::int64_t pending_todos = 0;
  std::int64_t running_todos = 0;
  std::int64_t completed_todos = 0;
  std::int64_t failed_todos = 0;
  std::int64_t total_tags = 0;
  std::int64_t scheduled_todos = 0;
  std::int64_t total_executions = 0;
  std::int64_t success_executions = 0;
  std::int64_t failed_executions = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  double total_cost_usd = 0;
  std::uint64_t avg_duration_ms = 0;
  std::vector<ExecutorCount> executor_distribution;
  std::vector<TagCount> tag_distribution;
  std::vector<ModelCount> model_distribution;
  std::vector<DailyExecution> daily_executions;
  std::vector<DailyTokenStats> daily_token_stats;
  // Full execution records from the models headers, unlike the neighbouring lists, whose row types
  // are defined above.
  std::vector<ExecutionRecord> recent_executions;
  std::vector<TriggerTypeCount> trigger_type_distribution;
  std::vector<ExecutorDuration> executor_duration_stats;
  std::vector<ModelCacheStat> model_cache_stats;
};

// Request bodies, written with their members in declaration order.
struct CreateTodoRequest {
  // Declaration order matters for the output: the Describe tuple repeats it, so reordering members
  // means reordering the tuple too.
  std::string title;
  std::string prompt;
  std::vector<std::int64_t> tag_ids;
  // Stays empty when the caller names no executor, which keeps "not chosen" apart from a chosen
  // name.
  std::optional<std::string> executor;
};

struct ExecuteRequest {
  std::int64_t todo_id = 0;
  std::optional<std::string> message;
  std::optional<std::string> executor;
};

struct CreateTagRequest {
  std::string name;
  std::string color;
};

}  // namespace zub::cli

// These specializations stand outside zub::cli because C++ lets a template be specialized only
// from a namespace that encloses it, and zub::cli does not enclose zub::json. They must also be
// seen before the first use that would instantiate Describe for the same type, so code that
// decodes or writes a record has to include this header first.
template <>
struct zub::json::Describe<zub::cli::Todo> {
  using T = zub::cli::Todo;
  static constexpr std::string_view name = "Todo";
  // The quoted key is the wire name and the pointer picks the member, so renaming a member leaves
  // the JSON unchanged as long as the key stays. The fields from tag_ids on are marked kDefault;
  // the six before them, id to updated_at, are not.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("prompt", &T::prompt), field("status", &T::status),
      field("created_at", &T::created_at), field("updated_at", &T::updated_at),
      field("tag_ids", &T::tag_ids, kDefault), field("executor", &T::executor, kDefault),
      field("scheduler_enabled", &T::scheduler_enabled, kDefault),
      field("scheduler_config", &T::scheduler_config, kDefault),
      field("scheduler_next_run_at", &T::scheduler_next_run_at, kDefault), field("task_id", &T::task_id, kDefault),
      field("workspace", &T::workspace, kDefault), field("worktree_enabled", &T::worktree_enabled, kDefault));
};

template <>
struct zub::json::Describe<zub::cli::Tag> {
  using T = zub::cli::Tag;
  static constexpr std::string_view name = "Tag";
  static constexpr auto fields = std::make_tuple(field("id", &T::id), field("name", &T::name),
                                                 field("color", &T::color), field("created_at", &T::created_at));
};

template <>
struct zub::json::Describe<zub::cli::ExecutorCount> {
  using T = zub::cli::ExecutorCount;
  static constexpr std::string_view name = "ExecutorCount";
  // Each pointer's type fixes the type of the JSON value: swapping two int64 members, say
  // success_count and failed_count, would still compile and would silently exchange the figures.
  static constexpr auto fields = std::make_tuple(
      field("executor", &T::executor), field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::cli::TagCount> {
  using T = zub::cli::TagCount;
  static constexpr std::string_view name = "TagCount";
  static constexpr auto fields = std::make_tuple(
      field("tag_id", &T::tag_id), field("tag_name", &T::tag_name), field("tag_color", &T::tag_color),
      field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::cli::ModelCount> {
  using T = zub::cli::ModelCount;
  static constexpr std::string_view name = "ModelCount";
  static constexpr auto fields = std::make_tuple(
      field("model", &T::model), field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cache_read_tokens", &T::total_cache_read_tokens),
      field("total_cache_creation_tokens", &T::total_cache_creation_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::cli::DailyExecution> {
  using T = zub::cli::DailyExecution;
  static constexpr std::string_view name = "DailyExecution";
  static constexpr auto fields =
      std::make_tuple(field("date", &T::date), field("success", &T::success), field("failed", &T::failed));
};

template <>
struct zub::json::Describe<zub::cli::DailyTokenStats> {
  using T = zub::cli::DailyTokenStats;
  static constexpr std::string_view name = "DailyTokenStats";
  static constexpr auto fields = std::make_tuple(
      field("date", &T::date), field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
      field("cache_read_tokens", &T::cache_read_tokens), field("cache_creation_tokens", &T::cache_creation_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::cli::TriggerTypeCount> {
  using T = zub::cli::TriggerTypeCount;
  static constexpr std::string_view name = "TriggerTypeCount";
  static constexpr auto fields =
      std::make_tuple(field("trigger_type", &T::trigger_type), field("count", &T::count),
                      field("success_count", &T::success_count), field("failed_count", &T::failed_count));
};

template <>
struct zub::json::Describe<zub::cli::ExecutorDuration> {
  using T = zub::cli::ExecutorDuration;
  static constexpr std::string_view name = "ExecutorDuration";
  static constexpr auto fields = std::make_tuple(field("executor", &T::executor),
                                                 field("avg_duration_ms", &T::avg_duration_ms),
                                                 field("execution_count", &T::execution_count));
};

template <>
struct zub::json::Describe<zub::cli::ModelCacheStat> {
  using T = zub::cli::ModelCacheStat;
  static constexpr std::string_view name = "ModelCacheStat";
  static constexpr auto fields =
      std::make_tuple(field("model", &T::model), field("total_input_tokens", &T::total_input_tokens),
                      field("total_cache_read_tokens", &T::total_cache_read_tokens),
                      field("cache_hit_rate", &T::cache_hit_rate));
};

template <>
struct zub::json::Describe<zub::cli::DashboardStats> {
  using T = zub::cli::DashboardStats;
  static constexpr std::string_view name = "DashboardStats";
  // The vector fields name only the list; the form of a row comes from the Describe of its element
  // type. Adding a key to a row therefore means editing that row's specialization, not this tuple.
  static constexpr auto fields = std::make_tuple(
      field("total_todos", &T::total_todos), field("pending_todos", &T::pending_todos),
      field("running_todos", &T::running_todos), field("completed_todos", &T::completed_todos),
      field("failed_todos", &T::failed_todos), field("total_tags", &T::total_tags),
      field("scheduled_todos", &T::scheduled_todos), field("total_executions", &T::total_executions),
      field("success_executions", &T::success_executions), field("failed_executions", &T::failed_executions),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cache_read_tokens", &T::total_cache_read_tokens),
      field("total_cache_creation_tokens", &T::total_cache_creation_tokens),
      field("total_cost_usd", &T::total_cost_usd), field("avg_duration_ms", &T::avg_duration_ms),
      field("executor_distribution", &T::executor_distribution), field("tag_distribution", &T::tag_distribution),
      field("model_distribution", &T::model_distribution), field("daily_executions", &T::daily_executions),
      field("daily_token_stats", &T::daily_token_stats), field("recent_executions", &T::recent_executions),
      field("trigger_type_distribution", &T::trigger_type_distribution),
      field("executor_duration_stats", &T::executor_duration_stats),
      field("model_cache_stats", &T::model_cache_stats));
};

template <>
struct zub::json::Describe<zub::cli::CreateTodoRequest> {
  using T = zub::cli::CreateTodoRequest;
  static constexpr std::string_view name = "CreateTodoRequest";
  // Only tag_ids and executor are marked kDefault; title and prompt are not, matching their plain
  // string types.
  static constexpr auto fields = std::make_tuple(field("title", &T::title), field("prompt", &T::prompt),
                                                 field("tag_ids", &T::tag_ids, kDefault),
                                                 field("executor", &T::executor, kDefault));
};

template <>
struct zub::json::Describe<zub::cli::ExecuteRequest> {
  using T = zub::cli::ExecuteRequest;
  static constexpr std::string_view name = "ExecuteRequest";
  // Both optionals go without kDefault here, unlike the executor field of CreateTodoRequest, so
  // the two request types do not treat their optionals alike in the description.
  static constexpr auto fields = std::make_tuple(field("todo_id", &T::todo_id), field("message", &T::message),
                                                 field("executor", &T::executor));
};

template <>
struct zub::json::Describe<zub::cli::CreateTagRequest> {
  using T = zub::cli::CreateTagRequest;
  static constexpr std::string_view name = "CreateTagRequest";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("color", &T::color));
};
