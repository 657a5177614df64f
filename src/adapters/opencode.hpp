// The adapter of the OpenCode program: one JSON event per stdout line, the token usage of the
// current step, success decided by the exit code and the step events, resumable sessions.
// Thread-safe; the usage and the step flag each have their own mutex. One instance per execution
// (new_execution), the registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class OpencodeExecutor : public CodeExecutor {
 public:
  explicit OpencodeExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Opencode; }
  std::string executable_path() const override { return path_; }
  // run --format json --dangerously-skip-permissions <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // As command_args, with "-s <id>" after "json" when resuming with a session id.
  std::vector<std::string> command_args_with_session(const std::string& prompt,
                                                     const std::optional<std::string>& session_id,
                                                     bool resume) const override;
  bool supports_resume() const override { return true; }
  // The event's "sessionID", else its part's "session_id"; none for an unreadable line.
  std::optional<std::string> extract_session_id(std::string_view line) const override;
  // "text", "tool", "step_start" and "step_finish" entries, stamped with the event's time when
  // it has one. Step events update this execution's step flag and usage. Unreadable lines and
  // other events give none and change nothing.
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // Exit code 0, or else the latest step event was a step finish.
  bool check_success(std::int32_t exit_code) const override;
  FinalResultRule final_result_rule() const override;
  // The usage of the last step finish with tokens since the last step start.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  // The events name no model.
  std::optional<std::string> get_model() const override { return std::nullopt; }
  std::shared_ptr<CodeExecutor> new_execution() const override;

 private:
  const std::string path_;
  mutable Mutex usage_mutex_;
  mutable std::optional<ExecutionUsage> usage_ GUARDED_BY(usage_mutex_);
  mutable Mutex step_mutex_;
  mutable bool step_finished_ GUARDED_BY(step_mutex_) = false;
};

}  // namespace zub
