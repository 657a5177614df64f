/*
 * Maps each line of JoinAI's event stream to at most one log entry and tracks the token usage of
 * the current step. parse_joinai_event decodes the line, and helpers shared with the OpenCode
 * format build tool entries and usage figures. A step start clears the stored usage and a step
 * finish with tokens sets it, so lines must be fed in output order for get_usage to be right.
 */
#include "adapters/joinai.hpp"

#include "adapters/joinai_event.hpp"
#include "common/text.hpp"

namespace zub {

std::vector<std::string> JoinaiExecutor::command_args(const std::string& prompt) const {
  return {"run", "--format", "json", prompt};
}

std::vector<std::string> JoinaiExecutor::command_args_with_session(const std::string& prompt,
                                                                   const std::optional<std::string>& session_id,
                                                                   bool resume) const {
  std::vector<std::string> args = {"run", "--format", "json"};
  // Both are needed: an id without `resume` is ignored, and the arguments then equal those of
  // command_args.
  if (session_id && resume) {
    args.push_back("-s");
    args.push_back(*session_id);
  }
  args.push_back(prompt);
  return args;
}

std::optional<std::string> JoinaiExecutor::extract_session_id(std::string_view line) const {
  auto event = parse_joinai_event(line);
  if (!event) return std::nullopt;
  if (event->session_id) return event->session_id;
  if (event->part && event->part->session_id) return event->part->session_id;
  return std::nullopt;
}

std::optional<ParsedLogEntry> JoinaiExecutor::parse_output_line(std::string_view line) const {
  try {
    auto event = parse_joinai_event(line);
    if (!event) return std::nullopt;
    std::optional<ParsedLogEntry> entry;
    const std::string& type = event->type;
    if (type == "text") {
      // Missing or empty text gives no entry at all, not an empty one.
      if (event->part && event->part->text && !event->part->text->empty()) {
        entry = ParsedLogEntry::create("text", *event->part->text);
      }
    } else if (type == "tool_use") {
      if (event->part) {
        entry = opencode_tool_entry(*event->part);
        // A blank tool name is cleared, so the entry carries no name instead of white space.
        if (text::trim(*entry->tool_name).empty()) entry->tool_name.reset();
      }
    } else if (type == "step_start") {
      MutexLock lock(usage_mutex_);
      // Without this reset, a step that finishes without tokens would leave the previous step's
      // usage in place.
      usage_.reset();
      entry = ParsedLogEntry::create("step_start", "Step started");
    } else if (type == "step_finish") {
      if (event->part && event->part->tokens) {
        // Worked out before the lock is taken, so the mutex covers just the assignment.
        ExecutionUsage usage = opencode_step_usage(*event->part->tokens, event->part->cost);
        MutexLock lock(usage_mutex_);
        usage_ = usage;
      }
      entry = ParsedLogEntry::create("step_finish", "Step finished");
    }
    if (entry && event->timestamp) {
      // A stamp that cannot be read leaves the entry's own timestamp as it was.
      if (auto stamp = joinai_entry_timestamp(event->timestamp->text)) entry->timestamp = *stamp;
    }
    return entry;
  } catch (...) {
    return std::nullopt;
  }
}

FinalResultRule JoinaiExecutor::final_result_rule() const { return FinalResultRule::text_without_think; }

std::optional<ExecutionUsage> JoinaiExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  MutexLock lock(usage_mutex_);
  return usage_;
}

std::shared_ptr<CodeExecutor> JoinaiExecutor::new_execution() const { return std::make_shared<JoinaiExecutor>(path_); }

}  // namespace zub
