// The dashboard statistics record with its row records, and the counters of stored Feishu
// chat messages. Plain values filled by the statistics queries; every field is always written
// and, when read back by the client, required (null is refused, a non-finite float is written
// as null). Thread-safe as plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_codec.hpp"
#include "models/execution.hpp"

namespace zub {

// One row of DashboardStats::executor_distribution. Nothing here ties the counters together, so
// the code that fills a row must keep them consistent. The zero initialisers matter because a
// local row without them would start with indeterminate numbers.
struct ExecutorCount {
  std::string executor;
  std::int64_t count = 0;  // todos of the executor
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  // The defaulted comparison is exact for floats: equal costs summed in a different order may
  // compare unequal, and a NaN makes a row unequal to itself.
  double total_cost_usd = 0;

  bool operator==(const ExecutorCount&) const = default;
};

struct TagCount {
  std::int64_t tag_id = 0;
  std::string tag_name;
  std::string tag_color;
  std::int64_t count = 0;  // todos carrying the tag
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  double total_cost_usd = 0;

  bool operator==(const TagCount&) const = default;
};

struct ModelCount {
  std::string model;
  // The model's number of executions, the figure the dashboard scales its model chart by
  // (the same number as execution_count).
  std::int64_t count = 0;
  // Must be set together with count; the struct does not copy one into the other.
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  // Kept apart from total_input_tokens. cache_hit_rate() adds the two for its denominator, so
  // cache reads already included in the input figure would be counted twice: 100 reads beside 300
  // input tokens give 25 per cent, beside 400 only 20.
  std::uint64_t total_cache_read_tokens = 0;
  std::uint64_t total_cache_creation_tokens = 0;
  double total_cost_usd = 0;

  bool operator==(const ModelCount&) const = default;
};

// Holds two outcomes and no total, so a run that neither succeeded nor failed does not show in the
// row.
struct DailyExecution {
  // In this form, comparing dates as text also orders them by time.
  std::string date;  // UTC day, "YYYY-MM-DD"
  std::int64_t success = 0;
  std::int64_t failed = 0;

  bool operator==(const DailyExecution&) const = default;
};

// Kept in a separate list from DailyExecution. Nothing here makes the two lists cover the same
// days, so rows should be matched by date and not by index.
struct DailyTokenStats {
  std::string date;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double total_cost_usd = 0;

  bool operator==(const DailyTokenStats&) const = default;
};

struct TriggerTypeCount {
  // A plain string and not an enum, so the type itself places no limit on the values a row can
  // carry.
  std::string trigger_type;
  std::int64_t count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;

  bool operator==(const TriggerTypeCount&) const = default;
};

struct ExecutorDuration {
  std::string executor;
  // Keeps fractions of a millisecond, for example 1500.5.
  double avg_duration_ms = 0;  // a float here, unlike DashboardStats::avg_duration_ms
  std::int64_t execution_count = 0;

  bool operator==(const ExecutorDuration&) const = default;
};

// Carries the rate together with the two totals it is derived from, so a reader can display it
// without repeating the calculation.
struct ModelCacheStat {
  std::string model;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_cache_read_tokens = 0;
  // Stored, not computed on access, so it has to be set again when either total changes. Totals of
  // 300 input and 100 cache-read tokens give 100 / 400 * 100 = 25. Inside this struct the member
  // hides the function of the same name, so a call from here would need the zub:: qualifier.
  double cache_hit_rate = 0;  // per cent, see cache_hit_rate()

  bool operator==(const ModelCacheStat&) const = default;
};

// The whole dashboard answer in one value: overall counters first, then one list per breakdown.
// Lists start empty, which is also how a breakdown without rows is represented.
struct DashboardStats {
  // Set independently of the four state counters that follow; the struct does not check that they
  // add up to it.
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
  // Assigning a fractional average drops the fraction, so 1500.5 becomes 1500.
  std::uint64_t avg_duration_ms = 0;  // whole milliseconds
  // Equality of the lists depends on order: the same rows in another sequence make two
  // DashboardStats unequal.
  std::vector<ExecutorCount> executor_distribution;
  std::vector<TagCount> tag_distribution;
  std::vector<ModelCount> model_distribution;
  std::vector<DailyExecution> daily_executions;
  std::vector<DailyTokenStats> daily_token_stats;
  // The only list whose row type comes from models/execution.hpp. That type must stay comparable
  // with ==, or the defaulted comparison below is deleted.
  std::vector<ExecutionRecord> recent_executions;
  std::vector<TriggerTypeCount> trigger_type_distribution;
  std::vector<ExecutorDuration> executor_duration_stats;
  std::vector<ModelCacheStat> model_cache_stats;

  bool operator==(const DashboardStats&) const = default;
};

// Written only.
struct FeishuMessageStats {
  std::int64_t total_messages = 0;
  std::int64_t processed = 0;
  std::int64_t unprocessed = 0;
  std::int64_t triggered_todos = 0;
  std::int64_t unique_senders = 0;
  // Can exceed total_messages when that figure covers a window shorter than a day.
  std::int64_t last_24h_messages = 0;  // whatever the requested window
  std::int64_t unique_chats = 0;

  bool operator==(const FeishuMessageStats&) const = default;
};

// Cache-read tokens as a percentage of input plus cache-read tokens; 0 when both are 0.
double cache_hit_rate(std::uint64_t input_tokens, std::uint64_t cache_read_tokens);

}  // namespace zub

// The specialisations from here on map struct members to JSON keys. They must follow the complete
// struct definitions, because they take pointers to members. A new member needs an entry here as
// well as in its struct.
template <>
struct zub::json::Describe<zub::ExecutorCount> {
  using T = zub::ExecutorCount;
  static constexpr std::string_view name = "ExecutorCount";
  // No entry is marked kDefault, so a missing key is an error on reading. Adding a field therefore
  // makes a newer reader refuse older output.
  static constexpr auto fields = std::make_tuple(
      field("executor", &T::executor), field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::TagCount> {
  using T = zub::TagCount;
  static constexpr std::string_view name = "TagCount";
  static constexpr auto fields = std::make_tuple(
      field("tag_id", &T::tag_id), field("tag_name", &T::tag_name), field("tag_color", &T::tag_color),
      field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::ModelCount> {
  using T = zub::ModelCount;
  static constexpr std::string_view name = "ModelCount";
  // Both count and execution_count are listed, so the equal number appears under two keys.
  static constexpr auto fields = std::make_tuple(
      field("model", &T::model), field("count", &T::count), field("execution_count", &T::execution_count),
      field("success_count", &T::success_count), field("failed_count", &T::failed_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("total_cache_read_tokens", &T::total_cache_read_tokens),
      field("total_cache_creation_tokens", &T::total_cache_creation_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::DailyExecution> {
  using T = zub::DailyExecution;
  static constexpr std::string_view name = "DailyExecution";
  static constexpr auto fields =
      std::make_tuple(field("date", &T::date), field("success", &T::success), field("failed", &T::failed));
};

template <>
struct zub::json::Describe<zub::DailyTokenStats> {
  using T = zub::DailyTokenStats;
  static constexpr std::string_view name = "DailyTokenStats";
  // The token keys lack the total_ prefix used by the other rows, while the cost key keeps it.
  static constexpr auto fields = std::make_tuple(
      field("date", &T::date), field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
      field("cache_read_tokens", &T::cache_read_tokens), field("cache_creation_tokens", &T::cache_creation_tokens),
      field("total_cost_usd", &T::total_cost_usd));
};

template <>
struct zub::json::Describe<zub::TriggerTypeCount> {
  using T = zub::TriggerTypeCount;
  static constexpr std::string_view name = "TriggerTypeCount";
  static constexpr auto fields =
      std::make_tuple(field("trigger_type", &T::trigger_type), field("count", &T::count),
                      field("success_count", &T::success_count), field("failed_count", &T::failed_count));
};

template <>
struct zub::json::Describe<zub::ExecutorDuration> {
  using T = zub::ExecutorDuration;
  static constexpr std::string_view name = "ExecutorDuration";
  // DashboardStats uses the key avg_duration_ms too, but for an integer, so the two cannot share a
  // reading type.
  static constexpr auto fields =
      std::make_tuple(field("executor", &T::executor), field("avg_duration_ms", &T::avg_duration_ms),
                      field("execution_count", &T::execution_count));
};

template <>
struct zub::json::Describe<zub::ModelCacheStat> {
  using T = zub::ModelCacheStat;
  static constexpr std::string_view name = "ModelCacheStat";
  // The rate is written as stored. Returning 0 when both token counts are 0 matters here: 0 / 0
  // would give NaN, which is written as null and then refused on reading.
  static constexpr auto fields = std::make_tuple(
      field("model", &T::model), field("total_input_tokens", &T::total_input_tokens),
      field("total_cache_read_tokens", &T::total_cache_read_tokens), field("cache_hit_rate", &T::cache_hit_rate));
};

// Placed after the descriptions of its row types, since a specialisation must be declared before
// anything uses it implicitly.
template <>
struct zub::json::Describe<zub::DashboardStats> {
  using T = zub::DashboardStats;
  static constexpr std::string_view name = "DashboardStats";
  // Keys are spelled by hand, separately from the member pointers, so renaming a member leaves the
  // JSON unchanged until the string is edited too.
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
      field("executor_duration_stats", &T::executor_duration_stats), field("model_cache_stats", &T::model_cache_stats));
};

// Needed for writing even though the struct is not read back.
template <>
struct zub::json::Describe<zub::FeishuMessageStats> {
  using T = zub::FeishuMessageStats;
  static constexpr std::string_view name = "FeishuMessageStats";
  static constexpr auto fields =
      std::make_tuple(field("total_messages", &T::total_messages), field("processed", &T::processed),
                      field("unprocessed", &T::unprocessed), field("triggered_todos", &T::triggered_todos),
                      field("unique_senders", &T::unique_senders), field("last_24h_messages", &T::last_24h_messages),
                      field("unique_chats", &T::unique_chats));
};
