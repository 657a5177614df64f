// Codex rollouts: ".codex/sessions/<year>/<month>/<day>/rollout-*.jsonl" under the home folder.
// Lists one session per rollout file and reads one rollout with its messages. Stateless; safe
// to call from many threads at once; nothing here fails: what cannot be read is passed over.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "sessions/session_types.hpp"

namespace zub::session {

// Appends one job per rollout file, in folder-walk order (a folder met again below itself
// through a link is not walked twice).
void collect_codex_jobs(const std::filesystem::path& home, std::vector<ScanJob>& jobs);
void scan_codex(const std::filesystem::path& home, std::vector<SessionInfo>& out);

// The first rollout in walk order whose first line's payload id equals `id` or whose file name
// contains `id`; an unreadable file or a first line that is not JSON met on the way ends the
// search with none.
std::optional<SessionDetail> get_codex_detail(const std::filesystem::path& home, std::string_view id);

}  // namespace zub::session
