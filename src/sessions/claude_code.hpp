// Claude Code transcripts: ".claude/projects/<encoded project>/<id>.jsonl" under the home
// folder, sub-agent meta files in "<id>/subagents/*.meta.json" beside the transcript, and the
// live-session markers in ".claude/sessions". Lists every session, reads one with its messages
// and sub-agents, and deletes one (its transcript and session folder, nothing else).
// Stateless; safe to call from many threads at once. Nothing here fails: what cannot be read is
// passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/json_view.hpp"
#include "sessions/session_types.hpp"

namespace zub::session {

// What one transcript line yields.
struct ClaudeLineMeta {
  std::string kind;  // "user", "assistant" or "queue"
  std::optional<std::string> timestamp;
  std::optional<std::string> model;
  std::optional<std::string> git_branch;
  std::optional<std::string> version;
  std::optional<std::string> entrypoint;
  std::optional<std::string> text;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// The metadata of a line read as JSON, or none when it has no kind that counts. Without
// `want_text` the text is not extracted (the listing needs it only until the first prompt).
std::optional<ClaudeLineMeta> claude_line_metadata(const JsonView& line, bool want_text);

// A JSON text gives itself; a list the "text" texts of its elements joined with "\n"; anything
// else the empty text.
std::string extract_text_content(const JsonView& value);

// "-home-ann-app" → "/home/ann/app": one leading "-" dropped, every other "-" a "/", "/" in front.
std::string decode_project_path(std::string_view folder_name);

// The session ids named by the live-session files of ".claude/sessions".
std::set<std::string> collect_claude_active_sessions(const std::filesystem::path& home);

// Appends one job per transcript of ".claude/projects" (folders named ".*" and "memory" are
// not projects), in listing order.
void collect_claude_code_jobs(const std::filesystem::path& home, std::vector<ScanJob>& jobs);
// Lists every transcript (runs the jobs above) and appends the sessions to `out`.
void scan_claude_code(const std::filesystem::path& home, std::vector<SessionInfo>& out);

// The session with messages and sub-agents; the first project folder (any name) holding
// "<id>.jsonl" wins. None when there is none or it is not UTF-8 text. `id` has passed
// is_plain_session_id.
std::optional<SessionDetail> get_claude_detail(const std::filesystem::path& home, std::string_view id);

// Removes "<id>.jsonl" and the folder "<id>" of the first project folder that holds the
// transcript; failures of the removals are ignored. True when a transcript was found. `id` has
// passed is_plain_session_id.
bool delete_claude_session(const std::filesystem::path& home, std::string_view id);

}  // namespace zub::session
