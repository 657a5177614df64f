// The interface of one agent adapter, and the final-result rules shared by several adapters.
// Adapters are thread-safe: every operation may be called from several threads at once.
// Results are plain values owned by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/log_digest.hpp"
#include "models/log_entry.hpp"
#include "models/status.hpp"

namespace zub {

// One agent program driven through its command line. An adapter builds the program's argument
// list and turns the lines the program writes into log entries; it never starts a process and
// never touches the database.
//
// Parsing state (a model name, a usage, a flag) belongs to one execution. The registry keeps one
// instance per executor type as a prototype; an execution asks it for `new_execution()` and uses
// that instance for the whole run, from the argument list to the finishing operations, so runs
// that overlap never see each other's state.
//
// The engine calls, in this order: command_args_with_session (once, before spawning); for every
// stdout line extract_session_id (until it once gives an id) and parse_output_line; for every
// stderr line parse_stderr_line (none: the engine stores the raw line as a "stderr" entry); after
// the process ended check_success (-1 without an exit status), post_execution_todo_progress,
// get_final_result, get_tool_calls_count, get_usage and get_model. The final result and the
// usage are made from a LogDigest the engine fills while the run goes on (new_log_digest), so
// get_usage is given the run's last "result" entry alone: it must read nothing else of them.
//
// To add an adapter: derive from this class, implement the pure operations and override the
// defaults the agent needs, then give its executor-row name a factory in executor_registry.cpp.
class CodeExecutor {
 public:
  virtual ~CodeExecutor() = default;

  virtual ExecutorType executor_type() const = 0;
  // The program name or path the adapter was created with.
  virtual std::string executable_path() const = 0;
  // The argument vector after the program name.
  virtual std::vector<std::string> command_args(const std::string& prompt) const = 0;
  // Default: command_args(prompt); the session id and the resume flag are ignored.
  virtual std::vector<std::string> command_args_with_session(const std::string& prompt,
                                                             const std::optional<std::string>& session_id,
                                                             bool resume) const;
  // Default: false.
  virtual bool supports_resume() const;
  // Default: none.
  virtual std::optional<std::string> extract_session_id(std::string_view line) const;
  // One standard-output line (without its line end) to at most one entry. Never throws.
  virtual std::optional<ParsedLogEntry> parse_output_line(std::string_view line) const = 0;
  // One standard-error line to at most one entry. Default: none. Never throws.
  virtual std::optional<ParsedLogEntry> parse_stderr_line(std::string_view line) const;
  // Default: true exactly when the exit code is 0.
  virtual bool check_success(std::int32_t exit_code) const;
  // How the final result is made of the entries. Default: the last "text" or "result" entry.
  virtual FinalResultRule final_result_rule() const;
  // The final result of a run with these entries, by final_result_rule().
  std::optional<std::string> get_final_result(const std::vector<ParsedLogEntry>& entries) const;
  // An empty digest that makes this adapter's final result.
  LogDigest new_log_digest() const { return LogDigest(final_result_rule()); }
  // Reads at most the last entry whose type is "result" (see above).
  virtual std::optional<ExecutionUsage> get_usage(const std::vector<ParsedLogEntry>& entries) const = 0;
  // Default: none.
  virtual std::optional<std::string> get_model() const;
  // Default: none.
  virtual std::optional<std::vector<TodoItem>> post_execution_todo_progress() const;
  // Default: none.
  virtual std::optional<std::uint64_t> get_tool_calls_count() const;

  // A new adapter of the same kind and program path whose parsing state is empty.
  virtual std::shared_ptr<CodeExecutor> new_execution() const = 0;
};

// The content of the last entry whose type is exactly "text" or "result"; none without one.
std::optional<std::string> default_final_result(const std::vector<ParsedLogEntry>& entries);

// Removes every "<think>…</think>" span (leftmost first, each to the nearest following closing
// tag, case-sensitive; an unmatched tag stays), then surrounding white space. A plain search, so
// spans of any length are fine.
std::string strip_think_tags(std::string_view text);

// The "text" entries with think spans removed, the non-empty ones joined with "\n\n"; without
// any, the content of the last "stderr" entry unchanged; else none.
std::optional<std::string> default_final_result_with_think_stripping(const std::vector<ParsedLogEntry>& entries);

}  // namespace zub
