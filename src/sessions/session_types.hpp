// The records of the session browser that every agent reader fills, with their JSON shapes
// (keys in declaration order, absent optionals written as null), and the small text rules the
// readers share: truncation, the session-id check, file-name stems and extensions.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_codec.hpp"

namespace zub::session {

// One session of one agent.
struct SessionInfo {
  std::string session_id;
  std::string source;        // the reader's agent as its executor row: "claude_code", "codex", ...
  std::string project_path;  // "" when the reader finds none
  std::string status;        // "active" or "completed"
  std::string executor;
  std::string model;
  std::optional<std::string> git_branch;
  std::uint32_t message_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::optional<std::string> first_prompt;
  std::optional<std::string> created_at;
  std::optional<std::string> last_active_at;
  std::uint64_t file_size = 0;
  std::optional<std::string> version;
  std::uint32_t subagent_count = 0;

  bool operator==(const SessionInfo&) const = default;
};

struct SessionMessage {
  std::string role;
  std::string content_preview;
  std::optional<std::string> model;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> timestamp;
  std::optional<std::string> stop_reason;  // never filled

  bool operator==(const SessionMessage&) const = default;
};

struct SubAgentInfo {
  std::string agent_type;
  std::string description;
  std::uint32_t message_count = 0;

  bool operator==(const SubAgentInfo&) const = default;
};

struct SessionDetail {
  SessionInfo info;
  std::vector<SessionMessage> messages;
  std::vector<SubAgentInfo> subagents;

  bool operator==(const SessionDetail&) const = default;
};

struct SessionListResponse {
  std::vector<SessionInfo> sessions;
  std::uint64_t total = 0;
  std::uint64_t page = 0;
  std::uint64_t page_size = 0;
};

// Counts per distinct value, written as a JSON object with its members in ascending byte order.
using CountMap = std::map<std::string, std::uint64_t>;

struct SessionStats {
  std::uint64_t total_sessions = 0;
  std::uint64_t active_sessions = 0;
  std::uint64_t today_sessions = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  CountMap by_source;
  CountMap by_executor;
  CountMap by_project;
};

// One unit of listing work: reads one session's files; none when they yield no session.
using ScanJob = std::function<std::optional<SessionInfo>()>;

// The query of GET /xyz/sessions; every member optional.
struct ListSessionsQuery {
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> executor;
  std::optional<std::string> project;
  std::optional<std::string> search;

  bool operator==(const ListSessionsQuery&) const = default;
};

// The text cut to `max_chars` Unicode scalar values followed by "..." when it has more; else the
// text unchanged. Never splits a character.
std::string truncate_str(std::string_view text, std::size_t max_chars);

inline constexpr std::size_t kFirstPromptChars = 200;
inline constexpr std::size_t kPreviewChars = 500;

// True when a session id from a URL may be used at all: one plain file-name component (not
// empty, not "." or "..", no "/" and no NUL).
bool is_plain_session_id(std::string_view id);

// The extension of a file name: the part after the last dot; none when there is no dot, when
// the only dot is the first character, or for "..".
std::optional<std::string_view> file_extension(std::string_view name);
// The file name without its last extension (the whole name when it has none).
std::string_view file_stem(std::string_view name);
// The name with every trailing ".jsonl" removed.
std::string_view strip_jsonl(std::string_view name);

// Full Unicode lower-casing of UTF-8 text (including the final-sigma rule and U+0130).
std::string lowercase(std::string_view text);

}  // namespace zub::session

template <>
struct zub::json::Describe<zub::session::SessionInfo> {
  using T = zub::session::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &T::session_id), field("source", &T::source), field("project_path", &T::project_path),
      field("status", &T::status), field("executor", &T::executor), field("model", &T::model),
      field("git_branch", &T::git_branch), field("message_count", &T::message_count),
      field("total_input_tokens", &T::total_input_tokens), field("total_output_tokens", &T::total_output_tokens),
      field("first_prompt", &T::first_prompt), field("created_at", &T::created_at),
      field("last_active_at", &T::last_active_at), field("file_size", &T::file_size), field("version", &T::version),
      field("subagent_count", &T::subagent_count));
};

template <>
struct zub::json::Describe<zub::session::SessionMessage> {
  using T = zub::session::SessionMessage;
  static constexpr std::string_view name = "SessionMessage";
  static constexpr auto fields =
      std::make_tuple(field("role", &T::role), field("content_preview", &T::content_preview), field("model", &T::model),
                      field("input_tokens", &T::input_tokens), field("output_tokens", &T::output_tokens),
                      field("timestamp", &T::timestamp), field("stop_reason", &T::stop_reason));
};

template <>
struct zub::json::Describe<zub::session::SubAgentInfo> {
  using T = zub::session::SubAgentInfo;
  static constexpr std::string_view name = "SubAgentInfo";
  static constexpr auto fields =
      std::make_tuple(field("agent_type", &T::agent_type), field("description", &T::description),
                      field("message_count", &T::message_count));
};

template <>
struct zub::json::Describe<zub::session::SessionDetail> {
  using T = zub::session::SessionDetail;
  static constexpr std::string_view name = "SessionDetail";
  static constexpr auto fields =
      std::make_tuple(field("info", &T::info), field("messages", &T::messages), field("subagents", &T::subagents));
};

template <>
struct zub::json::Describe<zub::session::SessionListResponse> {
  using T = zub::session::SessionListResponse;
  static constexpr std::string_view name = "SessionListResponse";
  static constexpr auto fields = std::make_tuple(field("sessions", &T::sessions), field("total", &T::total),
                                                 field("page", &T::page), field("page_size", &T::page_size));
};

// The per-value counts of the statistics, written as one JSON object; only ever written.
template <>
struct zub::json::Codec<zub::session::CountMap> {
  static constexpr std::string_view expecting() { return "a map"; }
  static void write(Writer& w, const zub::session::CountMap& v) {
    w.raw("{");
    bool first = true;
    for (const auto& [key, count] : v) {
      if (!first) w.raw(",");
      first = false;
      w.key(key);
      w.uinteger(count);
    }
    w.raw("}");
  }
  static zub::session::CountMap read(Reader& r) { r.invalid_type(expecting()); }
};

template <>
struct zub::json::Describe<zub::session::SessionStats> {
  using T = zub::session::SessionStats;
  static constexpr std::string_view name = "SessionStats";
  static constexpr auto fields =
      std::make_tuple(field("total_sessions", &T::total_sessions), field("active_sessions", &T::active_sessions),
                      field("today_sessions", &T::today_sessions), field("total_input_tokens", &T::total_input_tokens),
                      field("total_output_tokens", &T::total_output_tokens), field("by_source", &T::by_source),
                      field("by_executor", &T::by_executor), field("by_project", &T::by_project));
};
