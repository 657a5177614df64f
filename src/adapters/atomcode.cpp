/*
 * Turns the program's two output streams into log entries and collects usage on the way. Standard
 * output lines become plain text entries, while standard error lines are told apart by their
 * leading tag and sent to a helper for that kind. Token lines store the counts and the closing
 * summary line adds the duration, both under the mutex, so get_usage is complete only after the
 * summary has been parsed. Usage belongs to one instance, which is why each execution needs its
 * own.
 */
#include "adapters/atomcode.hpp"

#include "adapters/adapter_scan.hpp"
#include "common/text.hpp"

namespace zub {
namespace atomcode_impl {

constexpr std::string_view kToolCall = "[tool\u2192";    // "[tool→", 8 bytes
constexpr std::string_view kToolResult = "[tool\u2190";  // "[tool←", 8 bytes
constexpr std::string_view kToolCallAscii = "[tool->";

// A count of a trace line; unreadable or too large values count as 0.
std::uint64_t count(std::string_view text) { return adapter_scan::parse_unsigned(text).value_or(0); }

// Calls fn(key, value) for every word that holds "=", split at its first "=".
template <class Fn>
void for_each_pair(const std::vector<std::string_view>& words, std::size_t first, Fn&& fn) {
  // `first` skips the leading words that are not pairs, such as the tag. Of "a=b=c" the key is "a"
  // and the value "b=c".
  for (std::size_t i = first; i < words.size(); ++i) {
    std::size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) continue;
    fn(words[i].substr(0, eq), words[i].substr(eq + 1));
  }
}

// The duration word of a "[done]" line ("12.5s") in milliseconds; none when it is no number.
std::optional<std::uint64_t> duration_ms(std::string_view word) {
  while (!word.empty() && word.back() == 's') word.remove_suffix(1);
  // "12.5s" has become "12.5" here and ends as 12500. For "5ms" only the "s" goes, and "5m" is no
  // number, so the result is none.
  auto seconds = adapter_scan::parse_decimal(word);
  if (!seconds) return std::nullopt;
  // The fraction of a millisecond is dropped, and a negative or NaN duration becomes 0 instead of
  // an undefined cast.
  return adapter_scan::saturating_unsigned(*seconds * 1000.0);
}

// Takes off repeated prefixes as well. The prefix must not be empty: every text starts with the
// empty one, and the loop would not end.
void remove_leading(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// A line such as [tool→ read args={{"path":"a"}} gives the tool name "read" and the input
// {"path":"a"}, while the entry's content keeps the whole line.
ParsedLogEntry tool_call_entry(std::string_view line) {
  std::string_view rest = line;
  remove_leading(rest, kToolCall);
  remove_leading(rest, kToolCallAscii);
  rest = text::trim(rest);

  std::string_view name_part = rest;
  std::optional<std::string_view> arguments;
  // " args=" is preferred wherever it stands, and " args:" is looked for only without it. Both are
  // 6 bytes long, which the `marker + 6` below relies on.
  std::size_t marker = rest.find(" args=");
  if (marker == std::string_view::npos) marker = rest.find(" args:");
  if (marker != std::string_view::npos) {
    arguments = text::trim(rest.substr(marker + 6));
    name_part = rest.substr(0, marker);
  }

  ParsedLogEntry entry = ParsedLogEntry::create("tool", std::string(line));
  auto words = adapter_scan::split_white_space(name_part);
  // Only the first word counts, so without an argument marker the words after the name are
  // ignored.
  if (!words.empty()) entry.tool_name = std::string(words.front());
  if (arguments) {
    // The trace prints objects with their braces doubled at times; all outer braces go, one pair
    // comes back. An object as the last member thereby loses a closing brace: the text is kept
    // for the log as the agent wrote it, not repaired.
    std::string_view inner = *arguments;
    while (!inner.empty() && (inner.front() == '{' || inner.front() == '}')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == '{' || inner.back() == '}')) inner.remove_suffix(1);
    // Arguments made up of braces alone, such as "{}", leave nothing here, and the entry then has
    // no tool input.
    if (!inner.empty()) entry.tool_input_json = "{" + std::string(inner) + "}";
  }
  return entry;
}

}  // namespace atomcode_impl

std::vector<std::string> AtomcodeExecutor::command_args(const std::string& prompt) const {
  return {"-v", "-p", prompt};
}

std::optional<ParsedLogEntry> AtomcodeExecutor::parse_output_line(std::string_view line) const {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  return ParsedLogEntry::create("text", std::string(trimmed));
}

ParsedLogEntry AtomcodeExecutor::tokens_entry(std::string_view line) const {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  // Word 0 is the tag. A key missing from the line leaves its count at 0, and of a repeated key
  // the last value stands.
  atomcode_impl::for_each_pair(adapter_scan::split_white_space(line), 1,
                               [&](std::string_view key, std::string_view value) {
                                 if (key == "prompt") prompt = atomcode_impl::count(value);
                                 if (key == "completion") completion = atomcode_impl::count(value);
                               });
  {
    MutexLock lock(usage_mutex_);
    // Created only when absent, so that a duration already stored survives. The counts themselves
    // are replaced, not added up: the last token line wins.
    if (!usage_) usage_.emplace();
    usage_->input_tokens = prompt;
    usage_->output_tokens = completion;
  }
  return ParsedLogEntry::create("tokens", std::string(line));
}

ParsedLogEntry AtomcodeExecutor::done_entry(std::string_view line) const {
  auto words = adapter_scan::split_white_space(line);
  std::optional<std::uint64_t> duration;
  // The duration is known by its place right after the tag, so the pairs are read from word 2 on.
  if (words.size() > 1) duration = atomcode_impl::duration_ms(words[1]);
  std::uint64_t turns = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tokens = 0;
  atomcode_impl::for_each_pair(words, 2, [&](std::string_view key, std::string_view value) {
    if (key == "turns") turns = atomcode_impl::count(value);
    if (key == "tool_calls") tool_calls = atomcode_impl::count(value);
    if (key == "tokens") tokens = atomcode_impl::count(value);
  });
  {
    MutexLock lock(usage_mutex_);
    // Counts from a token line take precedence, and the summary then adds only its duration.
    // Without them its single total is stored as input tokens, since the line does not split it; a
    // total of 0 creates no usage.
    if (usage_) {
      usage_->duration_ms = duration;
    } else if (tokens > 0) {
      ExecutionUsage usage;
      usage.input_tokens = tokens;
      usage.duration_ms = duration;
      usage_ = usage;
    }
  }
  return ParsedLogEntry::create("step_finish", "Execution finished: " + std::to_string(turns) + " turns, " +
                                                   std::to_string(tool_calls) + " tool calls");
}

std::optional<ParsedLogEntry> AtomcodeExecutor::parse_stderr_line(std::string_view line) const {
  // Trimming comes first because the tags are matched at the very start of the text.
  std::string_view text = text::trim(line);
  if (text.starts_with("[tool-streaming") || text.starts_with("[headless]")) return std::nullopt;
  if (text.starts_with("[tokens]")) return tokens_entry(text);
  if (text.starts_with("[done]")) return done_entry(text);
  if (text.starts_with(atomcode_impl::kToolCall)) return atomcode_impl::tool_call_entry(text);
  if (text.starts_with(atomcode_impl::kToolResult)) return ParsedLogEntry::create("tool", std::string(text));
  if (text.starts_with("[approval-denied]")) return ParsedLogEntry::create("error", std::string(text));
  return std::nullopt;
}

FinalResultRule AtomcodeExecutor::final_result_rule() const { return FinalResultRule::text_without_think; }

std::optional<ExecutionUsage> AtomcodeExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  // The return value is copied while the lock is held, so a line parsed at the same time cannot
  // change it halfway.
  MutexLock lock(usage_mutex_);
  return usage_;
}

std::shared_ptr<CodeExecutor> AtomcodeExecutor::new_execution() const {
  // Only the path is passed on; the new instance starts without usage, which keeps the counts of
  // separate runs apart.
  return std::make_shared<AtomcodeExecutor>(path_);
}

}  // namespace zub
