// The adapter of the Kimi program: one chat message (a JSON object with a role) per stdout line,
// classified stderr lines, resumable sessions passed with "-S". Keeps no parsing state, so one
// instance may serve any number of executions at once; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"

namespace zub {

class KimiExecutor : public CodeExecutor {
 public:
  explicit KimiExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Kimi; }
  std::string executable_path() const override { return path_; }
  // --print --output-format stream-json -p <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // command_args, then "-S <id>" whenever a session id is given (also for a fresh run).
  std::vector<std::string> command_args_with_session(const std::string& prompt,
                                                     const std::optional<std::string>& session_id,
                                                     bool resume) const override;
  bool supports_resume() const override { return true; }
  // An assistant message gives its first tool call, else its last text, else its last
  // reasoning; a tool message its first text as a tool result. Everything else gives none.
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // None for blank lines and the "To resume this session:" hint; "tool" for tool-streaming
  // lines, "stderr" for lines that mention an error or a failure, "info" for the rest.
  std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const override;
  // The trimmed, non-empty "text" contents joined by a blank line; think spans are kept.
  FinalResultRule final_result_rule() const override;
  // Kimi reports no usage: always none.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

 private:
  const std::string path_;
};

}  // namespace zub
