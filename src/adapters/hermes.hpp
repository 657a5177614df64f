// The adapter of the Hermes program: plain text on stdout without its box decoration, the
// session id and tool-call count taken from its summary lines, and after the run the agent's todo
// list read from its own session file under the home folder. Thread-safe; each holder has its own
// mutex. One instance per execution (new_execution), the registered one serving as prototype.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/code_executor.hpp"
#include "common/mutex.hpp"

namespace zub {

class HermesExecutor : public CodeExecutor {
 public:
  explicit HermesExecutor(std::string path) : path_(std::move(path)) {}

  ExecutorType executor_type() const override { return ExecutorType::Hermes; }
  std::string executable_path() const override { return path_; }
  // chat -q <prompt> --yolo
  std::vector<std::string> command_args(const std::string& prompt) const override;
  // Box lines give none; "Session:" and "session_id:" lines give "info" and remember the id;
  // "Messages:" lines remember the tool-call count; every other line is "text".
  std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const override;
  // None when blank; "stderr" for lines that mention an error or a failure, else "info".
  std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const override;
  FinalResultRule final_result_rule() const override;
  // Hermes reports no usage: always none.
  std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const override;
  // The todo list of the last tool message in ~/.hermes/sessions/session_<id>.json that holds a
  // non-empty one. None without a session id, with an id that is not a plain file-name word, or
  // when the file is missing or malformed. Reads the file with blocking calls.
  std::optional<std::vector<TodoItem>> post_execution_todo_progress() const override;
  // The tool-call count of the last "Messages:" line that gave one; none when it is 0.
  std::optional<std::uint64_t> get_tool_calls_count() const override;
  std::shared_ptr<CodeExecutor> new_execution() const override;

  // Whether a session id may name a file: only ASCII letters, digits, ".", "_" and "-", and
  // neither "." nor "..".
  static bool is_safe_session_id(std::string_view id);
  // A session file's text to the todo list it holds (see post_execution_todo_progress).
  static std::optional<std::vector<TodoItem>> todos_from_session(std::string_view text);

 private:
  const std::string path_;
  mutable Mutex session_mutex_;
  mutable std::optional<std::string> session_id_ GUARDED_BY(session_mutex_);
  mutable Mutex count_mutex_;
  mutable std::uint64_t tool_call_count_ GUARDED_BY(count_mutex_) = 0;
};

}  // namespace zub
