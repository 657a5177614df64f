/*
 * Drives the CodeBuddy program and condenses each of its output lines into at most one log entry.
 * parse_output_line reads the line with the shared Claude protocol parser, then builds assistant
 * and user entries here and leaves system and result entries to the shared functions. The model
 * name is the only state kept between lines; usage is taken from the entries.
 */
#include "adapters/codebuddy.hpp"

#include "adapters/claude_protocol.hpp"
#include "common/text.hpp"

namespace zub {
namespace codebuddy_impl {

constexpr std::size_t kThinkingLimit = 200;
// Shortens only the text shown in the entry; tool_input_json keeps the full input.
constexpr std::size_t kToolInputLimit = 100;
// Applies to tool results inside assistant messages. user_entry keeps them at full length.
constexpr std::size_t kToolResultLimit = 100;

std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

std::string error_prefix(const ClaudeToolResultBlock& block) {
  return block.is_error.value_or(false) ? "[error] " : "";
}

// Makes one line of text per block, so thinking "plan" followed by tool "ls" with input {} gives
// "[thinking] plan" and "[tool] ls: {}". Thinking and text blocks without a value add nothing,
// while the other kinds add a part even when their value is missing.
std::optional<ParsedLogEntry> assistant_entry(const std::vector<ClaudeContentBlock>& blocks) {
  std::vector<std::string> parts;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_input_json;
  for (const auto& block : blocks) {
    if (const auto* b = std::get_if<ClaudeThinkingBlock>(&block)) {
      if (b->thinking) parts.push_back("[thinking] " + text::first_chars(*b->thinking, kThinkingLimit));
    } else if (const auto* b = std::get_if<ClaudeTextBlock>(&block)) {
      if (b->text) parts.push_back(*b->text);
    } else if (const auto* b = std::get_if<ClaudeToolUseBlock>(&block)) {
      std::string input = text::compact_sorted_json(b->input);
      // Has to come before the move of input below, which would leave nothing to shorten.
      parts.push_back("[tool] " + b->name.value_or("") + ": " + text::first_chars(input, kToolInputLimit));
      // The first named tool of the message names the entry; a nameless one is overridden.
      if (!tool_name) {
        // Name and input are set together, so the pair describes the same block.
        tool_name = b->name;
        tool_input_json = std::move(input);
      }
    } else if (const auto* b = std::get_if<ClaudeToolResultBlock>(&block)) {
      parts.push_back(error_prefix(*b) + text::first_chars(b->content.value_or(""), kToolResultLimit));
    } else if (const auto* b = std::get_if<ClaudeRedactedBlock>(&block)) {
      parts.push_back("[redacted] " + b->redacted.value_or(""));
    }
  }
  if (parts.empty()) return std::nullopt;
  ParsedLogEntry entry = ParsedLogEntry::create("assistant", join_lines(parts));
  entry.tool_name = std::move(tool_name);
  entry.tool_input_json = std::move(tool_input_json);
  return entry;
}

std::optional<ParsedLogEntry> user_entry(const std::vector<ClaudeContentBlock>& blocks) {
  std::vector<std::string> parts;
  for (const auto& block : blocks) {
    if (const auto* b = std::get_if<ClaudeToolResultBlock>(&block)) {
      parts.push_back(error_prefix(*b) + b->content.value_or(""));
    }
  }
  // A user message without tool results, such as plain text, gives no entry.
  if (parts.empty()) return std::nullopt;
  return ParsedLogEntry::create("user", join_lines(parts));
}

}  // namespace codebuddy_impl

std::vector<std::string> CodebuddyExecutor::command_args(const std::string& prompt) const {
  return {"-p", "--output-format", "stream-json", "--verbose", prompt};
}

std::optional<ParsedLogEntry> CodebuddyExecutor::parse_output_line(std::string_view line) const {
  if (line.empty()) return std::nullopt;
  try {
    auto message = parse_claude_message(line);
    // Output that is not a protocol line is kept as text rather than lost.
    if (!message) return ParsedLogEntry::create("text", std::string(line));
    if (const auto* system = std::get_if<ClaudeSystem>(&*message)) {
      // A system line without a model leaves the one announced earlier in place.
      if (system->model) {
        MutexLock lock(mutex_);
        model_ = system->model;
      }
      return claude_system_entry(*system);
    }
    if (const auto* assistant = std::get_if<ClaudeAssistant>(&*message)) {
      return codebuddy_impl::assistant_entry(assistant->message.content);
    }
    if (const auto* user = std::get_if<ClaudeUser>(&*message)) return codebuddy_impl::user_entry(user->message.content);
    // Only ClaudeResult is left at this point. If ClaudeMessage gains another alternative without
    // a branch above, std::get throws and the line silently gives no entry.
    return claude_result_entry(std::get<ClaudeResult>(*message));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ExecutionUsage> CodebuddyExecutor::get_usage(const std::vector<ParsedLogEntry>& entries) const {
  return usage_of_last_result(entries);
}

std::optional<std::string> CodebuddyExecutor::get_model() const {
  MutexLock lock(mutex_);
  return model_;
}

std::shared_ptr<CodeExecutor> CodebuddyExecutor::new_execution() const {
  // Hands over only the path, so a model seen by this instance does not reach the new run.
  return std::make_shared<CodebuddyExecutor>(path_);
}

}  // namespace zub
