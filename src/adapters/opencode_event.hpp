// The JSON event lines of the OpenCode program (also written, with small differences, by JoinAI):
// the records one stdout line is read into, strictly, and the entry parts both adapters build from
// them. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/agent_event.hpp"
#include "common/json.hpp"
#include "models/log_entry.hpp"

namespace zub {

struct OpencodeAgentCacheTokens {
  std::uint64_t read = 0;   // missing: 0; null is refused
  std::uint64_t write = 0;  // missing: 0; null is refused
};

struct OpencodeAgentTokens {
  std::uint64_t total = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;     // missing: 0
  OpencodeAgentCacheTokens cache;  // missing: both 0
};

// The tool input is AgentToolInput (object form only).
using OpencodeAgentToolInput = AgentToolInput;

struct OpencodeAgentToolState {
  std::optional<std::string> status;
  std::optional<OpencodeAgentToolInput> input;
  std::optional<std::string> output;
};

struct OpencodeAgentPart {
  std::optional<std::string> type;
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> tool;
  std::optional<std::string> call_id;
  std::optional<OpencodeAgentToolState> state;
  std::optional<std::string> message_id;
  std::optional<std::string> session_id;
  std::optional<OpencodeAgentTokens> tokens;
  std::optional<double> cost;
  std::optional<std::string> reason;
};

struct OpencodeAgentEvent {
  std::string type;
  std::optional<std::uint64_t> timestamp;  // milliseconds since 1970-01-01T00:00:00Z
  std::optional<std::string> session_id;   // key "sessionID"
  std::optional<OpencodeAgentPart> part;
};

// Reads one line as one event. None when the line is unreadable: not exactly one JSON value, a
// required key missing, a listed key repeated, or a value of the wrong JSON type (a negative or
// fractional count or time stamp included). Never throws.
std::optional<OpencodeAgentEvent> parse_opencode_event(std::string_view line);

// The entry time stamp ("%Y-%m-%dT%H:%M:%S.mmmZ") of a signed count of milliseconds since
// 1970-01-01T00:00:00Z; none outside the years 0000 to 9999.
std::optional<std::string> format_epoch_millis(std::int64_t millis);

// The "tool" entry of a tool event's part: its content, tool_name (the part's tool or "") and,
// when the state carries an input, tool_input_json.
ParsedLogEntry opencode_tool_entry(const OpencodeAgentPart& part);

// The usage of a step finish's tokens and cost (zero cache counts are absent; no duration).
ExecutionUsage opencode_step_usage(const OpencodeAgentTokens& tokens, std::optional<double> cost);

}  // namespace zub

template <>
struct zub::json::Describe<zub::OpencodeAgentCacheTokens> {
  using T = zub::OpencodeAgentCacheTokens;
  static constexpr std::string_view name = "OpencodeAgentCacheTokens";
  static constexpr auto fields =
      std::make_tuple(field("read", &T::read, kDefault), field("write", &T::write, kDefault));
};

template <>
struct zub::json::Describe<zub::OpencodeAgentTokens> {
  using T = zub::OpencodeAgentTokens;
  static constexpr std::string_view name = "OpencodeAgentTokens";
  static constexpr auto fields =
      std::make_tuple(field("total", &T::total), field("input", &T::input), field("output", &T::output),
                      field("reasoning", &T::reasoning, kDefault), field("cache", &T::cache, kDefault));
};

template <>
struct zub::json::Describe<zub::OpencodeAgentToolState> {
  using T = zub::OpencodeAgentToolState;
  static constexpr std::string_view name = "OpencodeAgentToolState";
  static constexpr auto fields =
      std::make_tuple(field("status", &T::status), field("input", &T::input), field("output", &T::output));
};

template <>
struct zub::json::Describe<zub::OpencodeAgentPart> {
  using T = zub::OpencodeAgentPart;
  static constexpr std::string_view name = "OpencodeAgentPart";
  static constexpr auto fields =
      std::make_tuple(field("type", &T::type), field("id", &T::id), field("text", &T::text), field("tool", &T::tool),
                      field("call_id", &T::call_id), field("state", &T::state), field("message_id", &T::message_id),
                      field("session_id", &T::session_id), field("tokens", &T::tokens), field("cost", &T::cost),
                      field("reason", &T::reason));
};

template <>
struct zub::json::Describe<zub::OpencodeAgentEvent> {
  using T = zub::OpencodeAgentEvent;
  static constexpr std::string_view name = "OpencodeAgentEvent";
  static constexpr auto fields = std::make_tuple(field("type", &T::type), field("timestamp", &T::timestamp),
                                                 field("sessionID", &T::session_id), field("part", &T::part));
};
