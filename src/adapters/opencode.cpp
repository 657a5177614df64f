/*
 * Runs OpenCode and follows its steps through the JSON events on stdout. Each line is read by
 * parse_opencode_event; text and tool events become entries, while step events also update the
 * flag and usage that check_success and get_usage report later. Those two therefore need the
 * output lines parsed first, on the same instance and in the order they were printed.
 */
#include "adapters/opencode.hpp"

#include "adapters/opencode_event.hpp"

namespace zub {

std::vector<std::string> OpencodeExecutor::command_args(const std::string& prompt) const {
  return {"run", "--format", "json", "--dangerously-skip-permissions", prompt};
}

std::vector<std::string> OpencodeExecutor::command_args_with_session(const std::string& prompt,
                                                                     const std::optional<std::string>& session_id,
                                                                     bool resume) const {
  // The list is built anew instead of extending command_args, because the session pair belongs
  // before the permission flag and the prompt. An id without resume is ignored.
  std::vector<std::string> args = {"run", "--format", "json"};
  if (session_id && resume) {
    args.push_back("-s");
    args.push_back(*session_id);
  }
  args.push_back("--dangerously-skip-permissions");
  args.push_back(prompt);
  return args;
}

std::optional<std::string> OpencodeExecutor::extract_session_id(std::string_view line) const {
  auto event = parse_opencode_event(line);
  if (!event) return std::nullopt;
  // An id on the event wins over the one on its part, even when it is an empty string.
  if (event->session_id) return event->session_id;
  if (event->part && event->part->session_id) return event->part->session_id;
  return std::nullopt;
}

std::optional<ParsedLogEntry> OpencodeExecutor::parse_output_line(std::string_view line) const {
  try {
    auto event = parse_opencode_event(line);
    if (!event) return std::nullopt;
    std::optional<ParsedLogEntry> entry;
    const std::string& type = event->type;
    if (type == "text") {
      if (event->part && event->part->text && !event->part->text->empty()) {
        entry = ParsedLogEntry::create("text", *event->part->text);
      }
    } else if (type == "tool_use" || type == "tool-use") {
      if (event->part) entry = opencode_tool_entry(*event->part);
    } else if (type == "step_start" || type == "step-start") {
      {
        // The two mutexes are taken one after the other, never nested, so no lock order has to be
        // kept. A reader in between can see the flag cleared while the old usage is still there.
        MutexLock lock(step_mutex_);
        step_finished_ = false;
      }
      {
        MutexLock lock(usage_mutex_);
        usage_.reset();
      }
      entry = ParsedLogEntry::create("step_start", "Step started");
    } else if (type == "step_finish" || type == "step-finish") {
      {
        MutexLock lock(step_mutex_);
        step_finished_ = true;
      }
      // A finish without tokens leaves the usage as it was. With tokens it replaces the stored
      // usage; counts of several finishes are not added up.
      if (event->part && event->part->tokens) {
        ExecutionUsage usage = opencode_step_usage(*event->part->tokens, event->part->cost);
        MutexLock lock(usage_mutex_);
        usage_ = usage;
      }
      entry = ParsedLogEntry::create("step_finish", "Step finished");
    }
    if (entry && event->timestamp) {
      // A count from 2^63 up stands for the negative count with the same bits.
      if (auto stamp = format_epoch_millis(static_cast<std::int64_t>(*event->timestamp))) entry->timestamp = *stamp;
    }
    return entry;
  } catch (...) {
    return std::nullopt;
  }
}

bool OpencodeExecutor::check_success(std::int32_t exit_code) const {
  if (exit_code == 0) return true;
  // After a non-zero exit code the last step decides: start, finish counts as success, but start,
  // finish, start does not.
  MutexLock lock(step_mutex_);
  return step_finished_;
}

FinalResultRule OpencodeExecutor::final_result_rule() const { return FinalResultRule::text_without_think; }

std::optional<ExecutionUsage> OpencodeExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  MutexLock lock(usage_mutex_);
  return usage_;
}

std::shared_ptr<CodeExecutor> OpencodeExecutor::new_execution() const {
  // The new instance shares just the path; its flag and usage start empty, so runs do not mix.
  return std::make_shared<OpencodeExecutor>(path_);
}

}  // namespace zub
