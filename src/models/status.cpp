#include "models/status.hpp"

namespace zub {

Expected<TodoStatus, std::string> parse_todo_status(std::string_view text) {
  if (auto v = json::enum_from_text<TodoStatus>(text)) return *v;
  return unexpected("unknown status: " + std::string(text));
}

Expected<ExecutionStatus, std::string> parse_execution_status(std::string_view text) {
  if (auto v = json::enum_from_text<ExecutionStatus>(text)) return *v;
  return unexpected("unknown execution status: " + std::string(text));
}

std::string_view to_text(TodoStatus s) { return json::to_text(s); }
std::string_view to_text(ExecutionStatus s) { return json::to_text(s); }

std::string_view to_text(ExecutorType t) {
  static constexpr std::string_view names[] = {"joinai", "claudecode", "codebuddy", "opencode",
                                               "atomcode", "hermes", "kimi", "codex"};
  return names[static_cast<std::size_t>(t)];
}

std::string_view debug_name(ExecutorType t) {
  static constexpr std::string_view names[] = {"Joinai", "Claudecode", "Codebuddy", "Opencode",
                                               "Atomcode", "Hermes", "Kimi", "Codex"};
  return names[static_cast<std::size_t>(t)];
}

}  // namespace zub
