/*
 * Statuses convert through the JSON codec in both directions, so parsing and printing use its
 * names, while executor names are read from the entry that agent_info gives for the type.
 */
#include "models/status.hpp"

#include "models/agents.hpp"

namespace zub {

Expected<TodoStatus, std::string> parse_todo_status(std::string_view text) {
  if (auto v = json::enum_from_text<TodoStatus>(text)) return *v;
  // Copies the text into the message, so the error stays valid after the caller's view is gone.
  return unexpected("unknown status: " + std::string(text));
}

Expected<ExecutionStatus, std::string> parse_execution_status(std::string_view text) {
  if (auto v = json::enum_from_text<ExecutionStatus>(text)) return *v;
  return unexpected("unknown execution status: " + std::string(text));
}

std::string_view to_text(TodoStatus s) { return json::to_text(s); }
std::string_view to_text(ExecutionStatus s) { return json::to_text(s); }

std::string_view to_text(ExecutorType t) { return agent_info(t).executor; }
std::string_view debug_name(ExecutorType t) { return agent_info(t).type_name; }

}  // namespace zub
