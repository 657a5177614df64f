#include "adapters/code_executor.hpp"

#include "common/text.hpp"

namespace zub {

std::vector<std::string> CodeExecutor::command_args_with_session(const std::string& prompt,
                                                                 const std::optional<std::string>& /*session_id*/,
                                                                 bool /*resume*/) const {
  return command_args(prompt);
}

bool CodeExecutor::supports_resume() const { return false; }

std::optional<std::string> CodeExecutor::extract_session_id(std::string_view /*line*/) const { return std::nullopt; }

std::optional<ParsedLogEntry> CodeExecutor::parse_stderr_line(std::string_view /*line*/) const { return std::nullopt; }

bool CodeExecutor::check_success(std::int32_t exit_code) const { return exit_code == 0; }

std::optional<std::string> CodeExecutor::get_final_result(const std::vector<ParsedLogEntry>& entries) const {
  return default_final_result(entries);
}

std::optional<std::string> CodeExecutor::get_model() const { return std::nullopt; }

std::optional<std::vector<TodoItem>> CodeExecutor::post_execution_todo_progress() const { return std::nullopt; }

std::optional<std::uint64_t> CodeExecutor::get_tool_calls_count() const { return std::nullopt; }

std::optional<std::string> default_final_result(const std::vector<ParsedLogEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type == "text" || it->type == "result") return it->content;
  }
  return std::nullopt;
}

std::string strip_think_tags(std::string_view text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find(open, pos);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(close, start + open.size());
    // Without a closing tag after this opening tag, no later opening tag has one either.
    if (end == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    pos = end + close.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return std::string(text::trim(out));
}

std::optional<std::string> default_final_result_with_think_stripping(const std::vector<ParsedLogEntry>& entries) {
  std::string joined;
  bool any = false;
  for (const auto& entry : entries) {
    if (entry.type != "text") continue;
    std::string stripped = strip_think_tags(entry.content);
    if (stripped.empty()) continue;
    if (any) joined += "\n\n";
    joined += stripped;
    any = true;
  }
  if (any) return joined;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->type == "stderr") return it->content;
  }
  return std::nullopt;
}

}  // namespace zub
