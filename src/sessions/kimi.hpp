// Kimi sessions: ".kimi/sessions/<project>/<id>/context.jsonl" (with an optional "state.json"
// that may carry a title) under the home folder. Lists one session per session folder and reads
// one with its messages. Stateless; safe to call from many threads at once; nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/session_types.hpp"

namespace zub::session {

void collect_kimi_jobs(const std::filesystem::path& home, std::vector<ScanJob>& jobs);
void scan_kimi(const std::filesystem::path& home, std::vector<SessionInfo>& out);

// The session folder `id` of the first project folder (listing order) that has one with a
// "context.jsonl"; none when there is none or it is not UTF-8 text. `id` has passed
// is_plain_session_id.
std::optional<SessionDetail> get_kimi_detail(const std::filesystem::path& home, std::string_view id);

}  // namespace zub::session
