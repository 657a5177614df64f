// The adapter of the JoinAI program: OpenCode's event lines with JoinAI's session key and time
// stamps, the token usage of the current step, success by exit code alone, resumable sessions.
// Thread-safe; the usage has its own mutex. One instance per execution (new_execution), the
// registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class JoinaiExecutor : public CodeExecutor {
 public:
  explicit JoinaiExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Joinai; }
  std::string executable_path() const override { return path_; }
  // run --format json <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // As command_args, with "-s <id>" after "json" when resuming with a session id.
  std::vector<std::string> command_args_with_session(const std::string& prompt,
                                                     const std::optional<std::string>& session_id,
                                                     bool resume) const override;
  bool supports_resume() const override { return true; }
  // The event's "session_id", else its part's; none for an unreadable line.
  std::optional<std::string> extract_session_id(std::string_view line) const override;
  // "text", "tool", "step_start" and "step_finish" entries (exact event names only), stamped
  // from the event's "timestamp" when it names a date. Step events update this execution's usage.
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  FinalResultRule final_result_rule() const override;
  // The usage of the last step finish with tokens since the last step start.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

 private:
  const std::string path_;
  mutable Mutex usage_mutex_;
  mutable std::optional<ExecutionUsage> usage_ GUARDED_BY(usage_mutex_);
};

}  // namespace zub
