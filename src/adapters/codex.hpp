// The adapter of the Codex program: JSON events on stdout (top level or wrapped in "msg"), stderr
// lines as "stderr" or "info", no resume. Thread-safe; model and usage each have their own mutex.
// One instance per execution (new_execution), the registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"
#include "common/json.hpp"

namespace zub {

class CodexExecutor : public CodeExecutor {
 public:
  explicit CodexExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Codex; }
  std::string executable_path() const override { return path_; }
  // exec --json --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // At most one entry per event; blank lines, non-JSON lines and unknown events give none.
  // Remembers the last model and the last usage the events reported.
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // "stderr" when the trimmed line contains "error" in any case, else "info"; none when blank.
  std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const override;
  FinalResultRule final_result_rule() const override;
  // The last usage reported by this execution's events; the entries are not looked at.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  std::optional<std::string> get_model() const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

  // The usage object of an event ("usage", else "token_usage", else "/info/total_token_usage");
  // none when it is missing or reports no input and no output tokens.
  static std::optional<ExecutionUsage> parse_usage(const json::ordered_json& value);

 private:
  std::optional<ParsedLogEntry> parse_event_line(std::string_view line) const;
  std::optional<ParsedLogEntry> tokens_entry(const ExecutionUsage& usage) const;

  const std::string path_;
  mutable Mutex model_mutex_;
  mutable std::optional<std::string> model_ GUARDED_BY(model_mutex_);
  mutable Mutex usage_mutex_;
  mutable std::optional<ExecutionUsage> usage_ GUARDED_BY(usage_mutex_);
};

}  // namespace zub
