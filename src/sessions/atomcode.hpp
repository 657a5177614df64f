// AtomCode sessions: ".atomcode/sessions/<folder>/<name>.json" under the home folder, each one
// JSON document. Lists one session per document and reads one with its messages. Stateless;
// safe to call from many threads at once; nothing here fails: what cannot be read is passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/session_types.hpp"

namespace zub::session {

// Seconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SS+00:00"; none past the year 9999.
std::optional<std::string> atomcode_time(std::uint64_t seconds);

void collect_atomcode_jobs(const std::filesystem::path& home, std::vector<ScanJob>& jobs);
void scan_atomcode(const std::filesystem::path& home, std::vector<SessionInfo>& out);

// The first document in walk order whose "id" equals `id`, or that has no usable "id" and whose
// file stem equals `id` (the name the listing gives it). An unreadable or malformed document met
// on the way ends the search with none.
std::optional<SessionDetail> get_atomcode_detail(const std::filesystem::path& home, std::string_view id);

}  // namespace zub::session
