// The adapter of the AtomCode program: plain text answer on stdout, a trace of tool calls, token
// reports and the run summary on stderr, no resume. Thread-safe; the usage holder has its own
// mutex. One instance per execution (new_execution), the registered one serving as prototype.
#pragma once

#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class AtomcodeExecutor : public CodeExecutor {
 public:
  explicit AtomcodeExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Atomcode; }
  std::string executable_path() const override { return path_; }
  // -v -p <prompt>
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // Every non-blank line, trimmed, as "text".
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // The tagged trace lines: "[tokens]" (tokens), "[done]" (step_finish), "[tool→" and "[tool←"
  // (tool), "[approval-denied]" (error). Tool-streaming, headless and untagged lines give none.
  // "[tokens]" and "[done]" update this execution's usage.
  std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const override;
  FinalResultRule final_result_rule() const override;
  // The usage built from the "[tokens]" and "[done]" lines; the entries are not looked at.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

 private:
  ParsedLogEntry tokens_entry(std::string_view line) const;
  ParsedLogEntry done_entry(std::string_view line) const;

  const std::string path_;
  mutable Mutex usage_mutex_;
  mutable std::optional<ExecutionUsage> usage_ GUARDED_BY(usage_mutex_);
};

}  // namespace zub
