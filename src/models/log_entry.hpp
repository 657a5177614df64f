// What one agent run produces besides its result: log entries, usage, statistics and the
// agent's own todo list. Plain values; the JSON forms are those stored in the database and
// sent in events and API answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"

namespace zub {

struct ExecutionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<double> total_cost_usd;  // non-finite values are written as null
  std::optional<std::uint64_t> duration_ms;

  bool operator==(const ExecutionUsage&) const = default;
};

struct ParsedLogEntry {
  std::string timestamp;
  std::string type;
  std::string content;
  std::optional<ExecutionUsage> usage;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_input_json;

  // A new entry stamped with utc_timestamp(); the optional fields absent.
  static ParsedLogEntry create(std::string type, std::string content);
  // An entry of type "error".
  static ParsedLogEntry error(std::string content);

  bool operator==(const ParsedLogEntry&) const = default;
};

struct ExecutionStats {
  std::uint64_t tool_calls = 0;
  std::uint64_t conversation_turns = 0;
  std::uint64_t thinking_count = 0;

  bool operator==(const ExecutionStats&) const = default;
};

struct TodoItem {
  std::optional<std::string> id;
  std::string content;
  std::string status;

  bool operator==(const TodoItem&) const = default;
};

// An agent's own word for the state of a todo item, in any ASCII case, as one of "pending",
// "in_progress", "running", "completed", "failed" or "cancelled": "done" -> "completed",
// "doing" -> "in_progress", "abort" -> "cancelled", ...; anything unknown -> "pending".
std::string normalize_todo_status(std::string_view status);

// Entry types counted in ExecutionStats.
bool is_tool_entry(const std::string& type);      // "tool", "tool_use", "tool_call"
bool is_answer_entry(const std::string& type);    // "text", "result", "assistant"
bool is_thinking_entry(const std::string& type);  // "thinking"

}  // namespace zub

template <>
struct zub::json::Describe<zub::ExecutionUsage> {
  using T = zub::ExecutionUsage;
  static constexpr std::string_view name = "ExecutionUsage";
  static constexpr auto fields =
      std::make_tuple(field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                      field("cache_read_input_tokens", &T::cache_read_input_tokens),
                      field("cache_creation_input_tokens", &T::cache_creation_input_tokens),
                      field("total_cost_usd", &T::total_cost_usd), field("duration_ms", &T::duration_ms));
};

template <>
struct zub::json::Describe<zub::ParsedLogEntry> {
  using T = zub::ParsedLogEntry;
  static constexpr std::string_view name = "ParsedLogEntry";
  static constexpr auto fields =
      std::make_tuple(field("timestamp", &T::timestamp), field("type", &T::type), field("content", &T::content),
                      field("usage", &T::usage, kOmitIfAbsent), field("tool_name", &T::tool_name, kOmitIfAbsent),
                      field("tool_input_json", &T::tool_input_json, kOmitIfAbsent));
};

template <>
struct zub::json::Describe<zub::ExecutionStats> {
  using T = zub::ExecutionStats;
  static constexpr std::string_view name = "ExecutionStats";
  static constexpr auto fields =
      std::make_tuple(field("tool_calls", &T::tool_calls), field("conversation_turns", &T::conversation_turns),
                      field("thinking_count", &T::thinking_count));
};

template <>
struct zub::json::Describe<zub::TodoItem> {
  using T = zub::TodoItem;
  static constexpr std::string_view name = "TodoItem";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("content", &T::content), field("status", &T::status));
};
