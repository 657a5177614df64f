// The adapter of the CodeBuddy program: Claude Code's stream-json lines, one summarised entry
// per message, no session support. Thread-safe; the model holder is guarded by its own mutex.
// One instance per execution (new_execution), the registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class CodebuddyExecutor : public CodeExecutor {
 public:
  explicit CodebuddyExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Codebuddy; }
  std::string executable_path() const override { return path_; }
  // -p --output-format stream-json --verbose <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // Unreadable lines become "text" entries holding the line; an assistant message gives one
  // "assistant" entry with a part per block, a user message one "user" entry with its tool results.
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
