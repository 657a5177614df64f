/*
 * Runs the Codex program and translates its JSON event lines into log entries. parse_output_line
 * guards parse_event_line, which unwraps the event, handles thread, turn and item events first,
 * then notes a model name, then looks for token usage, and finally chooses by event type in
 * other_event_entry. Usage and model are remembered from the lines as they pass, each under its
 * own mutex, and get_usage and get_model return them after the run. The two mutexes are never held
 * together here.
 */
#include "adapters/codex.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "common/json_codec.hpp"
#include "common/text.hpp"

namespace zub {
namespace codex_impl {

using json::member;
using json::ordered_json;
using json::string_member;

// A JSON integer from 0 to 2^64-1.
std::optional<std::uint64_t> non_negative_integer(const ordered_json* v) {
  // Negative numbers, fractions and strings give none, which callers turn into zero or an absent
  // count. The signed branch accepts a non-negative value that is stored as signed.
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_integer(const ordered_json* v) {
  if (!v) return std::nullopt;
  // The unsigned test has to come first, because is_number_integer is true for unsigned values
  // too. Without the limit, 2^63 would turn into a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The value of the first key that holds a JSON string (even an empty one).
std::optional<std::string> first_string(const ordered_json& value, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. A key holding something other than a string is passed
  // over, so {"message":5,"error":"x"} gives "x" for the keys message, error.
  for (const char* key : keys) {
    if (const std::string* s = string_member(value, key)) return *s;
  }
  return std::nullopt;
}

// A command as text: a string as it stands, the strings of an array joined with blanks, any
// other value as compact JSON.
std::optional<std::string> command_to_string(const ordered_json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    // Stays none until a string is found, so callers can tell an array without strings from an
    // empty command. ["ls", 3, "-l"] gives "ls -l".
    std::optional<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) continue;
      if (out)
        *out += ' ';
      else
        out.emplace();
      *out += item.get_ref<const std::string&>();
    }
    return out;
  }
  return text::compact_sorted_json(*v);
}

// "Codex " followed by the event type with the given characters turned into blanks.
std::string codex_label(std::string type, std::string_view blanked) {
  // type is a copy, so the caller's text is untouched. "turn.started" with "._" gives "Codex turn
  // started".
  for (char& c : type) {
    if (blanked.find(c) != std::string_view::npos) c = ' ';
  }
  return "Codex " + type;
}

ParsedLogEntry tool_call_entry(const ordered_json& event) {
  std::string name = first_string(event, {"tool_name", "name"}).value_or("exec");
  // "command" comes first and may have any JSON type. The fallback keys below count only when they
  // hold strings; an object under "arguments" is left out of the text but still reaches
  // tool_input_json.
  std::optional<std::string> args = command_to_string(member(event, "command"));
  if (!args) {
    for (const char* key : {"cmd", "arguments", "input"}) {
      if (const std::string* s = string_member(event, key)) {
        args = *s;
        break;
      }
    }
  }
  ParsedLogEntry entry = ParsedLogEntry::create(
      "tool_call", args ? "Calling tool: " + name + " with args: " + *args : "Calling tool: " + name);
  // The name is moved only after the content has been built from it.
  entry.tool_name = std::move(name);
  // Keeps the input as JSON, separate from the readable text: the command "ls" appears bare in the
  // content but with its quotes here.
  if (const ordered_json* input = member(event, "command")) {
    entry.tool_input_json = text::compact_sorted_json(*input);
  } else if (const ordered_json* input = member(event, "arguments")) {
    entry.tool_input_json = text::compact_sorted_json(*input);
  }
  return entry;
}

ParsedLogEntry tool_result_entry(const ordered_json& event) {
  std::vector<std::string> parts;
  // The exit code comes first, then output, then error output. Code 1 with stderr "bad" gives
  // "exit_code=1" and "bad" on two lines.
  if (auto code = signed_integer(member(event, "exit_code"))) parts.push_back("exit_code=" + std::to_string(*code));
  auto output = first_string(event, {"stdout", "output", "result", "aggregated_output"});
  if (output && !output->empty()) parts.push_back(std::move(*output));
  auto error_output = first_string(event, {"stderr"});
  if (error_output && !error_output->empty()) parts.push_back(std::move(*error_output));
  std::string content;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) content += '\n';
    content += parts[i];
  }
  // An event with no code and no text still gives an entry, so the end of the tool call shows in
  // the log.
  return ParsedLogEntry::create("tool_result", parts.empty() ? std::string("Tool finished") : content);
}

// The entries of the item events; none for other items.
std::optional<ParsedLogEntry> item_entry(const std::string& type, const ordered_json& top) {
  const ordered_json* item = member(top, "item");
  if (!item) return std::nullopt;
  const std::string* item_type = string_member(*item, "type");
  if (!item_type) return std::nullopt;
  if (type == "item.started") {
    // Among starting items only commands are logged. An agent message gets its entry from the
    // completed event, which carries the text.
    if (*item_type != "command_execution") return std::nullopt;
    const ordered_json* command = member(*item, "command");
    ParsedLogEntry entry =
        ParsedLogEntry::create("tool_call", "Executing command: " + command_to_string(command).value_or(""));
    entry.tool_name = "command_execution";
    if (command) entry.tool_input_json = text::compact_sorted_json(*command);
    return entry;
  }
  // Reached only for "item.completed", since the caller passes just the two item types and the
  // started one has returned above.
  if (*item_type == "agent_message") {
    const std::string* text = string_member(*item, "text");
    if (!text || text->empty()) return std::nullopt;
    return ParsedLogEntry::create("text", *text);
  }
  if (*item_type == "command_execution") {
    const std::string* status = string_member(*item, "status");
    const std::string* output = string_member(*item, "aggregated_output");
    // Status "failed", output "bad" and code 2 give "[failed] bad (exit=2)". A missing status is
    // shown as "completed", and a missing code drops the bracketed end.
    std::string content = "[" + (status ? *status : std::string("completed")) + "] ";
    if (output) content += *output;
    if (auto code = signed_integer(member(*item, "exit_code"))) content += " (exit=" + std::to_string(*code) + ")";
    ParsedLogEntry entry = ParsedLogEntry::create("tool_result", std::move(content));
    entry.tool_name = "command_execution";
    return entry;
  }
  return std::nullopt;
}

bool one_of(const std::string& type, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (type == name) return true;
  }
  return false;
}

// The entry of an event outside the thread, turn and item events, by its type.
std::optional<ParsedLogEntry> other_event_entry(const std::string& type, const ordered_json& event) {
  if (type == "error") {
    auto message = first_string(event, {"message", "error"});
    // Without a message the whole event is kept as JSON, so the details of an error are not lost.
    return ParsedLogEntry::create("error", message ? *message : text::compact_sorted_json(event));
  }
  // Decides between "text" and "thinking", which matters for the final result: its rule gathers
  // "text" entries, so reasoning stays out of it.
  bool is_text = one_of(type, {"agent_message", "assistant_message", "agent_message_delta"});
  if (is_text || one_of(type, {"reasoning", "agent_reasoning", "reasoning_delta", "agent_reasoning_delta"})) {
    auto text = first_string(event, {"message", "delta", "text", "content"});
    if (!text || text->empty()) return std::nullopt;
    return ParsedLogEntry::create(is_text ? "text" : "thinking", std::move(*text));
  }
  if (one_of(type, {"tool_call", "tool_call_begin", "exec_command_begin"})) return tool_call_entry(event);
  if (one_of(type, {"tool_result", "tool_call_end", "exec_command_end"})) return tool_result_entry(event);
  if (one_of(type, {"task_started", "session_configured"})) {
    return ParsedLogEntry::create("system", codex_label(type, "_"));
  }
  if (type == "task_complete") return ParsedLogEntry::create("step_finish", "Codex finished");
  // An event type not named above gives no entry.
  return std::nullopt;
}

}  // namespace codex_impl

std::vector<std::string> CodexExecutor::command_args(const std::string& prompt) const {
  // With --json the program prints one event per line, the form parse_output_line reads.
  return {"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check", prompt};
}

std::optional<ExecutionUsage> CodexExecutor::parse_usage(const json::ordered_json& value) {
  // Tries three places in order: "usage", "token_usage", then "total_token_usage" inside "info".
  // The first one present is used, even if its counts turn out to be zero.
  const json::ordered_json* u = json::member(value, "usage");
  if (!u) u = json::member(value, "token_usage");
  if (!u && value.is_object()) {
    const json::ordered_json* info = json::member(value, "info");
    if (info) u = json::member(*info, "total_token_usage");
  }
  if (!u) return std::nullopt;
  std::uint64_t input = codex_impl::non_negative_integer(json::member(*u, "input_tokens")).value_or(0);
  std::uint64_t output = codex_impl::non_negative_integer(json::member(*u, "output_tokens")).value_or(0);
  // Two zero counts are treated as no report. The caller then goes on to handle the event by its
  // type, and a usage stored earlier is not overwritten with zeros.
  if (input == 0 && output == 0) return std::nullopt;
  ExecutionUsage usage;
  usage.input_tokens = input;
  usage.output_tokens = output;
  usage.cache_read_input_tokens = codex_impl::non_negative_integer(json::member(*u, "cached_input_tokens"));
  usage.cache_creation_input_tokens = codex_impl::non_negative_integer(json::member(*u, "cache_creation_input_tokens"));
  if (const json::ordered_json* cost = json::member(*u, "total_cost_usd"); cost && cost->is_number()) {
    usage.total_cost_usd = cost->get<double>();
  }
  // The duration is looked up beside the usage object, not inside it.
  usage.duration_ms = codex_impl::non_negative_integer(json::member(value, "duration_ms"));
  return usage;
}

// Replaces the stored usage rather than adding to it, so get_usage returns the latest report.
// After reports of 10 and then 25 input tokens it gives 25.
std::optional<ParsedLogEntry> CodexExecutor::tokens_entry(const ExecutionUsage& usage) const {
  {
    MutexLock lock(usage_mutex_);
    usage_ = usage;
  }
  ParsedLogEntry entry = ParsedLogEntry::create("tokens", "Tokens: input=" + std::to_string(usage.input_tokens) +
                                                              ", output=" + std::to_string(usage.output_tokens));
  entry.usage = usage;
  return entry;
}

std::optional<ParsedLogEntry> CodexExecutor::parse_event_line(std::string_view line) const {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  const json::ordered_json& top = *parsed;
  const json::ordered_json* msg = json::member(top, "msg");
  // An event may be wrapped in "msg" or stand at the top level; the type is taken from whichever
  // applies.
  const json::ordered_json& event = msg ? *msg : top;
  const std::string* type_text = json::string_member(event, "type");
  if (!type_text) return std::nullopt;
  const std::string type = *type_text;

  if (type == "thread.started") return ParsedLogEntry::create("system", "Codex thread started");
  if (type == "turn.started") return ParsedLogEntry::create("system", codex_impl::codex_label(type, "._"));
  if (type == "turn.completed") {
    // A completed turn with token counts becomes a "tokens" entry; without them it becomes a plain
    // "step_finish".
    if (auto usage = parse_usage(top)) return tokens_entry(*usage);
    return ParsedLogEntry::create("step_finish", codex_impl::codex_label(type, "._"));
  }
  if (type == "item.started" || type == "item.completed") return codex_impl::item_entry(type, top);

  // Must stay above the usage check, which can return early. A "session_configured" event with
  // model "m1" stores the name here and still gets its "Codex session configured" entry below.
  const std::string* model = json::string_member(event, "model");
  if (!model) model = json::string_member(event, "model_slug");
  if (model) {
    MutexLock lock(model_mutex_);
    model_ = *model;
  }
  // Comes before the choice by type, so an event with non-zero counts becomes a "tokens" entry
  // whatever its type is.
  if (auto usage = parse_usage(event)) return tokens_entry(*usage);
  return codex_impl::other_event_entry(type, event);
}

std::optional<ParsedLogEntry> CodexExecutor::parse_output_line(std::string_view line) const {
  try {
    return parse_event_line(line);
  } catch (...) {
    // Keeps the promise that parsing never throws. A line that fails here is dropped, as one that
    // is not JSON is.
    return std::nullopt;
  }
}

std::optional<ParsedLogEntry> CodexExecutor::parse_stderr_line(std::string_view line) const {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  // The search uses a lower-case copy, so "ERROR: x" matches while the entry keeps its spelling.
  // The type matters later: without any text, the final result falls back to the last "stderr"
  // entry, which "info" lines must not become.
  bool is_error = text::ascii_lower(trimmed).find("error") != std::string::npos;
  return ParsedLogEntry::create(is_error ? "stderr" : "info", std::string(trimmed));
}

// Joins the "text" entries of the run instead of taking only the last one, as the default rule
// would.
FinalResultRule CodexExecutor::final_result_rule() const { return FinalResultRule::text_without_think; }

// Returns what tokens_entry stored. The entries are ignored because this adapter makes no "result"
// entries and attaches usage to "tokens" entries, which the engine does not pass here.
std::optional<ExecutionUsage> CodexExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  MutexLock lock(usage_mutex_);
  return usage_;
}

std::optional<std::string> CodexExecutor::get_model() const {
  MutexLock lock(model_mutex_);
  return model_;
}

// Only the path is passed on, so the usage and model of this instance stay out of the new run.
std::shared_ptr<CodeExecutor> CodexExecutor::new_execution() const { return std::make_shared<CodexExecutor>(path_); }

}  // namespace zub
