// Test helpers for comparing log entries without their time stamps, with readable failures.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/json_codec.hpp"
#include "models/log_entry.hpp"

namespace zub {

// gtest prints entries as their JSON form.
inline void PrintTo(const ParsedLogEntry& entry, std::ostream* os) { *os << json::encode(entry); }
inline void PrintTo(const ExecutionUsage& usage, std::ostream* os) { *os << json::encode(usage); }

}  // namespace zub

namespace zub::adapters_test {

// An expected entry: the time stamp is left empty and ignored.
inline ParsedLogEntry entry(std::string type, std::string content, std::optional<std::string> tool_name = std::nullopt,
                            std::optional<std::string> tool_input_json = std::nullopt,
                            std::optional<ExecutionUsage> usage = std::nullopt) {
  ParsedLogEntry e;
  e.type = std::move(type);
  e.content = std::move(content);
  e.tool_name = std::move(tool_name);
  e.tool_input_json = std::move(tool_input_json);
  e.usage = std::move(usage);
  return e;
}

inline std::optional<ParsedLogEntry> without_timestamp(std::optional<ParsedLogEntry> e) {
  if (e) e->timestamp.clear();
  return e;
}

inline ExecutionUsage usage(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> cache_read = {},
                            std::optional<std::uint64_t> cache_creation = {}, std::optional<double> cost = {},
                            std::optional<std::uint64_t> duration = {}) {
  ExecutionUsage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cache_read_input_tokens = cache_read;
  u.cache_creation_input_tokens = cache_creation;
  u.total_cost_usd = cost;
  u.duration_ms = duration;
  return u;
}

// One table row: an input line and the entry it must give (none for no entry).
struct LineCase {
  std::string name;
  std::string line;
  std::optional<ParsedLogEntry> expected;
};

// `count` copies of `text`.
inline std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

}  // namespace zub::adapters_test
