// The adapter of the Claude Code program: stream-json output, resumable sessions.
// Thread-safe; the model holder is guarded by its own mutex. One instance per execution
// (new_execution), the registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class ClaudeCodeExecutor : public CodeExecutor {
 public:
  explicit ClaudeCodeExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Claudecode; }
  std::string executable_path() const override { return path_; }
  // --dangerously-skip-permissions -p --output-format stream-json --verbose <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // As command_args, with "--resume <id>" (resume) or "--session-id <id>" (fresh run) before
  // "--verbose" when a session id is given.
  std::vector<std::string> command_args_with_session(const std::string& prompt,
                                                     const std::optional<std::string>& session_id,
                                                     bool resume) const override;
  bool supports_resume() const override { return true; }
  // Unreadable lines become "text" entries holding the line; a readable line gives at most one
  // entry (an assistant message logs its first tool_use, else thinking, else tool_result, else
  // its texts, else a redacted block).
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // The usage of the last "result" entry.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  // The model announced last by a "system" line of this execution.
  std::optional<std::string> get_model() const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

 private:
  const std::string path_;
  mutable Mutex mutex_;
  mutable std::optional<std::string> model_ GUARDED_BY(mutex_);
};

}  // namespace zub
