/*
 * Supplies the default behaviour of an agent adapter and the helpers that make a final result from
 * log entries. The final-result functions all go through final_result_by, which feeds the entries
 * to a LogDigest built for one rule. An adapter changes its result by overriding
 * final_result_rule, not get_final_result.
 */
#include "adapters/code_executor.hpp"

#include "common/text.hpp"

namespace zub {
namespace code_executor_impl {

std::optional<std::string> final_result_by(FinalResultRule rule, const std::vector<ParsedLogEntry>& entries) {
  LogDigest digest(rule);
  digest.add_all(entries);
  return digest.final_result();
}

}  // namespace code_executor_impl

std::vector<std::string> CodeExecutor::command_args_with_session(const std::string& prompt,
                                                                 const std::optional<std::string>& /*session_id*/,
                                                                 bool /*resume*/) const {
  return command_args(prompt);
}

bool CodeExecutor::supports_resume() const { return false; }

std::optional<std::string> CodeExecutor::extract_session_id(std::string_view /*line*/) const { return std::nullopt; }

std::optional<ParsedLogEntry> CodeExecutor::parse_stderr_line(std::string_view /*line*/) const { return std::nullopt; }

// A run without an exit status is reported as -1 and therefore counts as failed.
bool CodeExecutor::check_success(std::int32_t exit_code) const { return exit_code == 0; }

FinalResultRule CodeExecutor::final_result_rule() const { return FinalResultRule::last_text_or_result; }

// Not virtual: it asks the virtual final_result_rule, as new_log_digest does, so both give results
// by the same rule.
std::optional<std::string> CodeExecutor::get_final_result(const std::vector<ParsedLogEntry>& entries) const {
  return code_executor_impl::final_result_by(final_result_rule(), entries);
}

std::optional<std::string> CodeExecutor::get_model() const { return std::nullopt; }

std::optional<std::vector<TodoItem>> CodeExecutor::post_execution_todo_progress() const { return std::nullopt; }

std::optional<std::uint64_t> CodeExecutor::get_tool_calls_count() const { return std::nullopt; }

std::optional<std::string> default_final_result(const std::vector<ParsedLogEntry>& entries) {
  return code_executor_impl::final_result_by(FinalResultRule::last_text_or_result, entries);
}

std::string strip_think_tags(std::string_view text) {
  static constexpr std::string_view open = "<think>";
  static constexpr std::string_view close = "</think>";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = text.find(open, pos);
    if (start == std::string_view::npos) break;
    // Searching from behind the opening tag pairs it with the nearest later closing tag. Nested
    // spans are not matched up: "<think>a<think>b</think>c</think>" leaves "c</think>".
    std::size_t end = text.find(close, start + open.size());
    // Without a closing tag after this opening tag, no later opening tag has one either.
    if (end == std::string_view::npos) break;
    // Keeps the text before the span and continues after it. In "a<think>b</think>c" start is 1
    // and end is 9, so "a" is kept, pos becomes 17 and the final append adds "c".
    out.append(text.substr(pos, start - pos));
    pos = end + close.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return std::string(text::trim(out));
}

std::optional<std::string> default_final_result_with_think_stripping(const std::vector<ParsedLogEntry>& entries) {
  return code_executor_impl::final_result_by(FinalResultRule::text_without_think, entries);
}

}  // namespace zub
