/*
 * Builds the command line of a Kimi run and turns its output into log entries. A stdout line is
 * trimmed, parsed as JSON and sent by its "role" to the tool or the assistant helper, and either
 * yields at most one entry per message. Stderr lines are sorted by their prefix first and by a
 * word search after that. Nothing is stored between calls, so lines may be parsed in any order.
 */
#include "adapters/kimi.hpp"

#include "common/json_codec.hpp"
#include "common/text.hpp"

namespace zub {
namespace kimi_impl {

using json::member;
using json::ordered_json;
using json::string_member;

// Whether a content part has the given "type" text.
bool part_is(const ordered_json& part, std::string_view type) {
  const std::string* t = string_member(part, "type");
  return t && *t == type;
}

// Parts of another type, or whose "text" is not a string, are skipped until one fits; text parts
// after that one are dropped.
std::optional<ParsedLogEntry> tool_message_entry(const ordered_json& message) {
  const ordered_json* content = member(message, "content");
  if (!content || !content->is_array()) return std::nullopt;
  for (const auto& part : *content) {
    if (!part_is(part, "text")) continue;
    if (const std::string* text = string_member(part, "text")) return ParsedLogEntry::create("tool_result", *text);
  }
  return std::nullopt;
}

// A call without a "function" member is passed over. The first call that has one ends the search,
// even when its name or arguments are missing.
std::optional<ParsedLogEntry> tool_call_entry(const ordered_json& message) {
  const ordered_json* calls = member(message, "tool_calls");
  if (!calls || !calls->is_array()) return std::nullopt;
  for (const auto& call : *calls) {
    const ordered_json* function = member(call, "function");
    if (!function) continue;
    const std::string* name = string_member(*function, "name");
    const std::string* arguments = string_member(*function, "arguments");
    // With both missing the content reads "Calling tool: unknown with args: {}", and
    // tool_input_json still holds a valid, empty JSON object.
    std::string tool = name ? *name : "unknown";
    std::string args = arguments ? *arguments : "{}";
    ParsedLogEntry entry = ParsedLogEntry::create("tool_call", "Calling tool: " + tool + " with args: " + args);
    // The content was built from both strings just before, so they can be given away from here on,
    // not earlier.
    entry.tool_name = std::move(tool);
    entry.tool_input_json = std::move(args);
    return entry;
  }
  return std::nullopt;
}

std::optional<ParsedLogEntry> assistant_entry(const ordered_json& message) {
  if (auto call = tool_call_entry(message)) return call;
  const ordered_json* content = member(message, "content");
  if (!content || !content->is_array()) return std::nullopt;
  // Both point into message; nothing is copied until the entry is made. Later parts overwrite
  // earlier ones: text "a", think "b", text "c" gives the text entry "c", and "b" is dropped.
  const std::string* text = nullptr;
  const std::string* reasoning = nullptr;
  for (const auto& part : *content) {
    if (part_is(part, "text")) {
      if (const std::string* t = string_member(part, "text")) text = t;
    } else if (part_is(part, "think")) {
      if (const std::string* t = string_member(part, "think")) reasoning = t;
    }
  }
  if (text) return ParsedLogEntry::create("text", *text);
  if (reasoning) return ParsedLogEntry::create("thinking", *reasoning);
  return std::nullopt;
}

}  // namespace kimi_impl

std::vector<std::string> KimiExecutor::command_args(const std::string& prompt) const {
  return {"--print", "--output-format", "stream-json", "-p", prompt};
}

std::vector<std::string> KimiExecutor::command_args_with_session(const std::string& prompt,
                                                                 const std::optional<std::string>& session_id,
                                                                 bool /*resume*/) const {
  std::vector<std::string> args = command_args(prompt);
  // The pair goes behind the prompt, which has to stay next to its "-p": prompt "hi" with id "abc"
  // ends in -p hi -S abc.
  if (session_id) {
    args.push_back("-S");
    args.push_back(*session_id);
  }
  return args;
}

std::optional<ParsedLogEntry> KimiExecutor::parse_output_line(std::string_view line) const {
  try {
    std::string_view trimmed = text::trim(line);
    // Keeps plain text and JSON arrays away from the parser.
    if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
    auto parsed = json::parse(trimmed);
    if (!parsed) return std::nullopt;
    const std::string* role = json::string_member(*parsed, "role");
    if (!role) return std::nullopt;
    if (*role == "tool") return kimi_impl::tool_message_entry(*parsed);
    if (*role == "assistant") return kimi_impl::assistant_entry(*parsed);
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ParsedLogEntry> KimiExecutor::parse_stderr_line(std::string_view line) const {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty() || trimmed.starts_with("To resume this session:")) return std::nullopt;
  std::string content(trimmed);
  // Tested before the words below, so a tool-streaming line that mentions an error stays "tool".
  if (trimmed.starts_with("[tool-streaming")) return ParsedLogEntry::create("tool", std::move(content));
  for (std::string_view word : {"error", "Error", "ERROR", "failed", "Failed"}) {
    // The search is case-sensitive and matches inside words: "0 errors found" becomes "stderr"
    // too.
    if (trimmed.find(word) != std::string_view::npos) return ParsedLogEntry::create("stderr", std::move(content));
  }
  return ParsedLogEntry::create("info", std::move(content));
}

FinalResultRule KimiExecutor::final_result_rule() const { return FinalResultRule::trimmed_text; }

std::optional<ExecutionUsage> KimiExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  return std::nullopt;
}

std::shared_ptr<CodeExecutor> KimiExecutor::new_execution() const { return std::make_shared<KimiExecutor>(path_); }

}  // namespace zub
