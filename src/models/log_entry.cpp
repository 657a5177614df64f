#include "models/log_entry.hpp"

#include "common/text.hpp"
#include "common/time.hpp"

namespace zub {

// Leaves usage, tool_name and tool_input_json empty, so a caller that has them sets them on the
// returned entry.
ParsedLogEntry ParsedLogEntry::create(std::string type, std::string content) {
  ParsedLogEntry e;
  e.timestamp = utc_timestamp();
  e.type = std::move(type);
  e.content = std::move(content);
  return e;
}

ParsedLogEntry ParsedLogEntry::error(std::string content) { return create("error", std::move(content)); }

namespace log_entry_impl {

struct StatusWord {
  std::string_view word;
  std::string_view status;
};

// Words must be written in lower case, because they are compared with lower-cased input. "pending"
// needs no row, since the fallback yields it.
constexpr StatusWord kStatusWords[] = {
    {"done", "completed"},
    {"complete", "completed"},
    {"completed", "completed"},
    {"finished", "completed"},
    {"fail", "failed"},
    {"failed", "failed"},
    {"error", "failed"},
    {"doing", "in_progress"},
    {"active", "in_progress"},
    {"inprogress", "in_progress"},
    {"in_progress", "in_progress"},
    {"in-progress", "in_progress"},
    {"abort", "cancelled"},
    {"aborted", "cancelled"},
    {"canceled", "cancelled"},
    {"cancelled", "cancelled"},
    {"running", "running"},
};

}  // namespace log_entry_impl

std::string normalize_todo_status(std::string_view status) {
  // The synonyms are ASCII, and no other character lower-cases to an ASCII letter they contain,
  // so ASCII lower-casing decides equality as a full Unicode mapping would.
  const std::string lowered = text::ascii_lower(status);
  // "In-Progress" is lowered to "in-progress" and matches the row giving "in_progress".
  for (const auto& [word, normal] : log_entry_impl::kStatusWords) {
    if (lowered == word) return std::string(normal);
  }
  return "pending";
}

// These three comparisons are case-sensitive, and an "error" entry belongs to none of the groups.
bool is_tool_entry(const std::string& type) { return type == "tool" || type == "tool_use" || type == "tool_call"; }
bool is_answer_entry(const std::string& type) { return type == "text" || type == "result" || type == "assistant"; }
bool is_thinking_entry(const std::string& type) { return type == "thinking"; }

}  // namespace zub
