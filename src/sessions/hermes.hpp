// Hermes sessions: ".hermes/sessions/<id>.jsonl" under the home folder, one flat folder.
// Lists one session per file and reads one file with its messages. Stateless; safe to call from
// many threads at once; nothing here fails: what cannot be read is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/session_types.hpp"

namespace zub::session {

void collect_hermes_jobs(const std::filesystem::path& home, std::vector<ScanJob>& jobs);
void scan_hermes(const std::filesystem::path& home, std::vector<SessionInfo>& out);

// True when `id` may name a Hermes session file: letters, digits, ".", "_" and "-" only, and not
// "." or "..".
bool is_hermes_session_id(std::string_view id);

// The session in "<id>.jsonl"; none for an id that is_hermes_session_id refuses, a missing file
// or one that is not UTF-8 text. The project path is taken from the tool calls of user lines, as
// the listing does.
std::optional<SessionDetail> get_hermes_detail(const std::filesystem::path& home, std::string_view id);

}  // namespace zub::session
