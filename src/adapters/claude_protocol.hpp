// The stream-json line format of Claude Code (also written by CodeBuddy): one JSON object per
// standard-output line, read strictly into these records, and the entries both adapters make
// from "system" and "result" lines. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "models/log_entry.hpp"

namespace zub {

struct ClaudeUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;
};

// Content blocks, tagged by "type". Each record keeps its tag text in `type`.
struct ClaudeThinkingBlock {
  std::string type;
  std::optional<std::string> thinking;
};
struct ClaudeTextBlock {
  std::string type;
  std::optional<std::string> text;
};
struct ClaudeToolUseBlock {
  std::string type;
  std::optional<std::string> id;
  std::optional<std::string> name;
  json::ordered_json input;  // required; any value, null included
};
struct ClaudeToolResultBlock {
  std::string type;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> content;  // a string only; an array of blocks makes the line unreadable
  std::optional<bool> is_error;
};
struct ClaudeRedactedBlock {
  std::string type;
  std::optional<std::string> redacted;
};
using ClaudeContentBlock =
    std::variant<ClaudeThinkingBlock, ClaudeTextBlock, ClaudeToolUseBlock, ClaudeToolResultBlock, ClaudeRedactedBlock>;

// The value of "message" in assistant and user lines.
struct ClaudeMessageContent {
  std::optional<std::string> id;
  std::optional<std::string> type;
  std::optional<std::string> role;
  std::vector<ClaudeContentBlock> content;  // empty when the key is absent
};

// Lines, tagged by "type".
struct ClaudeSystem {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
};
struct ClaudeChatMessage {
  std::string type;
  ClaudeMessageContent message;
  std::optional<std::string> session_id;
  std::optional<std::string> uuid;
  std::optional<std::string> parent_tool_use_id;
};
struct ClaudeAssistant : ClaudeChatMessage {};
struct ClaudeUser : ClaudeChatMessage {};
struct ClaudeResult {
  std::string type;
  std::optional<std::string> subtype;
  bool is_error = false;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> result;
  std::optional<double> total_cost_usd;
  std::optional<ClaudeUsage> usage;
  std::optional<std::string> session_id;
};
using ClaudeMessage = std::variant<ClaudeSystem, ClaudeAssistant, ClaudeUser, ClaudeResult>;

// Reads one line as one complete JSON document. None when the line is unreadable: not JSON,
// trailing text, a missing or unknown "type", a required key missing, a listed key repeated, or
// a value of the wrong JSON type. Never throws.
std::optional<ClaudeMessage> parse_claude_message(std::string_view line);

// The "system" entry: "Session init: Some(\"<session id or subtype>\")" or "... None".
ParsedLogEntry claude_system_entry(const ClaudeSystem& message);
// The "result" entry, or "error" with the "[error] " prefix when is_error; the usage attached
// only when the line carries "usage".
ParsedLogEntry claude_result_entry(const ClaudeResult& message);
// The usage of the last entry whose type is exactly "result" (none when it has none).
std::optional<ExecutionUsage> usage_of_last_result(const std::vector<ParsedLogEntry>& entries);

}  // namespace zub
