#include "models/log_entry.hpp"

#include "common/time.hpp"

namespace zub {

ParsedLogEntry ParsedLogEntry::create(std::string type, std::string content) {
  ParsedLogEntry e;
  e.timestamp = utc_timestamp();
  e.type = std::move(type);
  e.content = std::move(content);
  return e;
}

ParsedLogEntry ParsedLogEntry::error(std::string content) { return create("error", std::move(content)); }

bool is_tool_entry(const std::string& type) { return type == "tool" || type == "tool_use" || type == "tool_call"; }
bool is_answer_entry(const std::string& type) { return type == "text" || type == "result" || type == "assistant"; }
bool is_thinking_entry(const std::string& type) { return type == "thinking"; }

}  // namespace zub
