#include "adapters/hermes.hpp"

#include <filesystem>

#include "adapters/adapter_scan.hpp"
#include "common/file_read.hpp"
#include "common/home_dir.hpp"
#include "common/json_codec.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace zub {
namespace hermes_impl {

using json::member;
using json::ordered_json;

// Each of these characters takes three bytes in UTF-8, so they are compared as string prefixes and
// not as single chars.
constexpr std::string_view kArcDownRight = "\u256D";     // ╭
constexpr std::string_view kVertical = "\u2502";         // │
constexpr std::string_view kArcUpRight = "\u2570";       // ╰
constexpr std::string_view kDashVertical = "\u250A";     // ┊
constexpr std::string_view kHeavyHorizontal = "\u2501";  // ━

// Whether the text consists only of blanks and the box characters of Hermes' frames.
bool is_rule_line(std::string_view text) {
  // Eats the text from the front: "━━ │" is used up and gives true, while "━━ Done" stops at the
  // "D" and gives false. Empty text would count as a rule line, but parse_output_line has returned
  // before that can happen.
  while (!text.empty()) {
    if (text.front() == ' ') {
      text.remove_prefix(1);
      continue;
    }
    bool matched = false;
    for (std::string_view box : {kHeavyHorizontal, kVertical, kArcDownRight, kArcUpRight}) {
      if (text.starts_with(box)) {
        text.remove_prefix(box.size());
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

// One element of a "todos" array; none when it has no usable content.
std::optional<TodoItem> todo_item(const ordered_json& element) {
  const ordered_json* content = member(element, "content");
  // The title is consulted only when there is no content member; content that is present but empty
  // or not a string drops the element instead.
  if (!content) content = member(element, "title");
  if (!content || !content->is_string() || content->get_ref<const std::string&>().empty()) return std::nullopt;
  TodoItem item;
  item.content = content->get<std::string>();
  const ordered_json* status = member(element, "status");
  // A missing or non-string status is treated as "pending" before it is normalized.
  item.status =
      normalize_todo_status(status && status->is_string() ? status->get_ref<const std::string&>() : "pending");
  if (const ordered_json* id = member(element, "id"); id && id->is_string()) item.id = id->get<std::string>();
  return item;
}

// The value after a "Session:" or "session_id:" prefix, when the line starts with it.
std::optional<std::string_view> after_prefix(std::string_view text, std::string_view prefix) {
  // None means the prefix is absent; an empty view means it is there with nothing after it, and
  // the caller treats the two differently. The view points into the caller's text.
  if (!text.starts_with(prefix)) return std::nullopt;
  return text::trim(text.substr(prefix.size()));
}

}  // namespace hermes_impl

std::vector<std::string> HermesExecutor::command_args(const std::string& prompt) const {
  return {"chat", "-q", prompt, "--yolo"};
}

std::optional<ParsedLogEntry> HermesExecutor::parse_output_line(std::string_view line) const {
  std::string_view text = text::trim(line);
  if (text.empty()) return std::nullopt;
  // Frame lines are dropped before anything else is tried, even when they carry text, so "│
  // Session: x" neither yields an entry nor sets the id.
  if (text.starts_with(hermes_impl::kArcDownRight) || text.starts_with(hermes_impl::kVertical) ||
      text.starts_with(hermes_impl::kArcUpRight)) {
    return std::nullopt;
  }
  auto session = hermes_impl::after_prefix(text, "Session:");
  if (!session) session = hermes_impl::after_prefix(text, "session_id:");
  if (session) {
    // A prefix without a value keeps the id found earlier, though the line is still logged. Among
    // non-empty values the last one wins.
    if (!session->empty()) {
      MutexLock lock(session_mutex_);
      session_id_ = std::string(*session);
    }
    return ParsedLogEntry::create("info", std::string(text));
  }
  // The rule check matters for lines that open with "━", since those opening with the other three
  // box characters have already returned.
  if (text.starts_with(hermes_impl::kDashVertical) || hermes_impl::is_rule_line(text)) return std::nullopt;
  if (text.starts_with("Messages:")) {
    // Cuts out the number between the last comma and "tool calls": "Messages: 12 (2 user, 8 tool
    // calls)" shrinks to "Messages: 12 (2 user, 8 ", then to " 8 ", which is trimmed and parsed as
    // 8. If no number results, the earlier count stays; the line becomes a "text" entry either
    // way.
    std::string_view counts = text.substr(0, text.find("tool calls"));
    std::size_t comma = counts.rfind(',');
    if (comma != std::string_view::npos) counts = counts.substr(comma + 1);
    if (auto count = adapter_scan::parse_unsigned(text::trim(counts))) {
      MutexLock lock(count_mutex_);
      tool_call_count_ = *count;
    }
  }
  return ParsedLogEntry::create("text", std::string(text));
}

std::optional<ParsedLogEntry> HermesExecutor::parse_stderr_line(std::string_view line) const {
  std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  // Only these spellings count, wherever they occur in the line, so "Failed to open" becomes
  // "stderr".
  for (std::string_view word : {"error", "Error", "ERROR", "failed", "Failed"}) {
    if (trimmed.find(word) != std::string_view::npos) return ParsedLogEntry::create("stderr", std::string(trimmed));
  }
  return ParsedLogEntry::create("info", std::string(trimmed));
}

FinalResultRule HermesExecutor::final_result_rule() const { return FinalResultRule::text_without_think; }

std::optional<ExecutionUsage> HermesExecutor::get_usage(const std::vector<ParsedLogEntry>& /*entries*/) const {
  return std::nullopt;
}

bool HermesExecutor::is_safe_session_id(std::string_view id) {
  // "." and ".." consist of allowed characters and would pass the loop, so they are refused by
  // name. As the loop admits no slash or backslash, an accepted id cannot add a folder level to
  // the path built from it.
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<TodoItem>> HermesExecutor::todos_from_session(std::string_view text) {
  // The catch-all turns any exception, from parsing or from an allocation, into none, so the
  // caller has a single failure result to handle.
  try {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    const json::ordered_json* messages = json::member(*parsed, "messages");
    if (!messages || !messages->is_array() || messages->empty()) return std::nullopt;
    std::optional<std::vector<TodoItem>> result;
    for (const auto& message : *messages) {
      const json::ordered_json* role = json::member(message, "role");
      if (!role || !role->is_string() || role->get_ref<const std::string&>() != "tool") continue;
      // A tool message whose content is not JSON text spoils the whole file.
      const json::ordered_json* content = json::member(message, "content");
      if (!content || !content->is_string()) return std::nullopt;
      auto inner = json::parse(content->get_ref<const std::string&>());
      if (!inner) return std::nullopt;
      const json::ordered_json* todos = json::member(*inner, "todos");
      if (!todos || !todos->is_array()) continue;
      std::vector<TodoItem> items;
      for (const auto& element : *todos) {
        if (auto item = hermes_impl::todo_item(element)) items.push_back(std::move(*item));
      }
      // A later non-empty list replaces an earlier one, and an empty one leaves it alone: lists of
      // 3, 0 and 2 items give the 2, lists of 3 and 0 give the 3. A list whose elements were all
      // unusable counts as empty.
      if (!items.empty()) result = std::move(items);
    }
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<TodoItem>> HermesExecutor::post_execution_todo_progress() const {
  std::optional<std::string> session_id;
  {
    // The id is copied out so that the mutex is not held during the blocking file read.
    MutexLock lock(session_mutex_);
    session_id = session_id_;
  }
  // The id comes from the agent's output: only a plain file-name word may become part of a path.
  if (!session_id || !is_safe_session_id(*session_id)) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // An id of "ab-1" gives the file name "session_ab-1.json".
  auto path = std::filesystem::path(*home) / ".hermes" / "sessions" / ("session_" + *session_id + ".json");
  auto text = read_whole_file(path);
  if (!text) return std::nullopt;
  return todos_from_session(*text);
}

std::optional<std::uint64_t> HermesExecutor::get_tool_calls_count() const {
  MutexLock lock(count_mutex_);
  // Zero is also the initial value, so a run that reported zero calls and one without a count look
  // the same here.
  if (tool_call_count_ == 0) return std::nullopt;
  return tool_call_count_;
}

// Only the path is carried over; the new instance starts without a session id and with a count of
// zero.
std::shared_ptr<CodeExecutor> HermesExecutor::new_execution() const { return std::make_shared<HermesExecutor>(path_); }

}  // namespace zub
