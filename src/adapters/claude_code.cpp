/*
 * Builds the command line for fresh and resumed sessions and reduces each stream-json line to at
 * most one log entry. A line is parsed into one of several message kinds, and the content blocks
 * of assistant and user messages are then searched in a fixed order of preference. The model named
 * by a system line is the only state kept between lines, guarded by the mutex. Usage is not stored
 * but derived from the entries the caller passes in.
 */
#include "adapters/claude_code.hpp"

#include "adapters/claude_protocol.hpp"
#include "common/text.hpp"

namespace zub {
namespace claude_code_impl {

constexpr std::size_t kToolInputLimit = 300;
constexpr std::size_t kThinkingLimit = 500;
constexpr std::size_t kToolResultLimit = 300;

// The pointer leads into `blocks` and is valid only while that vector lives unchanged; null means
// there is no block of this kind.
template <class Block>
const Block* first_block(const std::vector<ClaudeContentBlock>& blocks) {
  for (const auto& block : blocks) {
    if (const auto* b = std::get_if<Block>(&block)) return b;
  }
  return nullptr;
}

std::optional<ParsedLogEntry> tool_result_entry(const std::vector<ClaudeContentBlock>& blocks) {
  const auto* result = first_block<ClaudeToolResultBlock>(blocks);
  if (!result) return std::nullopt;
  std::string content = result->is_error.value_or(false) ? "[错误] " : "";
  // The limit applies to the content alone, not to the error mark before it. A result without
  // content still gives an entry, with empty text.
  content += text::first_chars(result->content.value_or(""), kToolResultLimit);
  return ParsedLogEntry::create("tool_result", std::move(content));
}

// The texts of `blocks` are moved into the entry (the first one whole).
std::optional<ParsedLogEntry> assistant_entry(std::vector<ClaudeContentBlock>& blocks) {
  // A tool call hides the other blocks of the same message: with a thinking block and a tool call,
  // only the call is logged.
  if (const auto* tool = first_block<ClaudeToolUseBlock>(blocks)) {
    std::string input = text::compact_sorted_json(tool->input);
    ParsedLogEntry entry = ParsedLogEntry::create(
        "tool_use", "调用工具: " + tool->name.value_or("unknown") + " - " + text::first_chars(input, kToolInputLimit));
    entry.tool_name = tool->name;
    // The whole input is kept here; only the readable message above is cut to the limit.
    entry.tool_input_json = std::move(input);
    return entry;
  }
  for (const auto& block : blocks) {
    const auto* thinking = std::get_if<ClaudeThinkingBlock>(&block);
    // A thinking block without text is passed over and the search goes on, which is why
    // first_block is not used here.
    if (thinking && thinking->thinking) {
      return ParsedLogEntry::create("thinking", text::first_chars(*thinking->thinking, kThinkingLimit));
    }
  }
  if (auto result = tool_result_entry(blocks)) return result;
  std::string texts;
  bool any_text = false;
  for (auto& block : blocks) {
    auto* text = std::get_if<ClaudeTextBlock>(&block);
    if (!text || !text->text) continue;
    // Tests the flag, not whether `texts` is empty, so an empty first text still counts: "" and
    // "b" give a line feed followed by "b".
    if (any_text) {
      texts += '\n';
      texts += *text->text;
    } else {
      texts = std::move(*text->text);
    }
    any_text = true;
  }
  if (any_text) return ParsedLogEntry::create("assistant", std::move(texts));
  if (const auto* redacted = first_block<ClaudeRedactedBlock>(blocks)) {
    return ParsedLogEntry::create("assistant", "[redacted] " + redacted->redacted.value_or(""));
  }
  return std::nullopt;
}

}  // namespace claude_code_impl

std::vector<std::string> ClaudeCodeExecutor::command_args(const std::string& prompt) const {
  return {"--dangerously-skip-permissions", "-p", "--output-format", "stream-json", "--verbose", prompt};
}

std::vector<std::string> ClaudeCodeExecutor::command_args_with_session(const std::string& prompt,
                                                                       const std::optional<std::string>& session_id,
                                                                       bool resume) const {
  std::vector<std::string> args = {"--dangerously-skip-permissions", "-p", "--output-format", "stream-json"};
  // Without an id neither option is added and `resume` has no effect. With id "s1" and `resume`
  // set, the arguments gain "--resume" and "s1".
  if (session_id) {
    args.push_back(resume ? "--resume" : "--session-id");
    args.push_back(*session_id);
  }
  args.push_back("--verbose");
  args.push_back(prompt);
  return args;
}

std::optional<ParsedLogEntry> ClaudeCodeExecutor::parse_output_line(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  try {
    auto message = parse_claude_message(line);
    if (!message) return ParsedLogEntry::create("text", std::string(line));
    if (const auto* system = std::get_if<ClaudeSystem>(&*message)) {
      // A system line without a model leaves the one announced earlier in place.
      if (system->model) {
        MutexLock lock(mutex_);
        model_ = system->model;
      }
      return claude_system_entry(*system);
    }
    // Taken as non-const because assistant_entry moves the first text out of the message, which is
    // not used afterwards.
    if (auto* assistant = std::get_if<ClaudeAssistant>(&*message)) {
      return claude_code_impl::assistant_entry(assistant->message.content);
    }
    if (const auto* user = std::get_if<ClaudeUser>(&*message))
      return claude_code_impl::tool_result_entry(user->message.content);
    return claude_result_entry(std::get<ClaudeResult>(*message));
  } catch (...) {
    // An exception costs this one line its entry and does not reach the caller, so the lines after
    // it can still be parsed.
    return std::nullopt;
  }
}

std::optional<ExecutionUsage> ClaudeCodeExecutor::get_usage(const std::vector<ParsedLogEntry>& entries) const {
  return usage_of_last_result(entries);
}

std::optional<std::string> ClaudeCodeExecutor::get_model() const {
  MutexLock lock(mutex_);
  return model_;
}

std::shared_ptr<CodeExecutor> ClaudeCodeExecutor::new_execution() const {
  // Only the path is handed over, so the new run reports no model until its own system line
  // arrives.
  return std::make_shared<ClaudeCodeExecutor>(path_);
}

}  // namespace zub
