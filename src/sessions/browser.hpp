// The session browser: the sessions of every enabled agent in one sorted list (the readers'
// work spread over all cores), its filters, pages and statistics, the detail lookup across the
// agents and the deletion of a Claude Code session. Blocking file work: callers run it on the
// blocking pool. Stateless; every call reads the file system afresh; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "models/todo.hpp"
#include "sessions/session_types.hpp"

namespace zub::session {

// The one failure of the readers.
inline constexpr std::string_view kNoHome = "no home directory";

// The sessions of the rows' agents in row order (each agent's own order inside), sorted by
// sort_sessions. A row whose non-empty session_dir (every "~" replaced by the home folder) does
// not exist is skipped; rows without a reader add nothing. Fails with kNoHome when a reader
// has to run and there is no home folder.
Expected<std::vector<SessionInfo>, std::string> scan_for_executors(const std::vector<ExecutorConfig>& rows,
                                                                   const std::optional<std::filesystem::path>& home);

// Stable sort: sessions with last_active_at first, newest (byte-wise greatest) first; sessions
// without it last, in their order.
void sort_sessions(std::vector<SessionInfo>& sessions);

// Keeps the sessions that pass every filter the query gives (page and page_size not used).
std::vector<SessionInfo> filter_sessions(std::vector<SessionInfo> sessions, const ListSessionsQuery& query);

// The page of the filtered sessions: page 1 and size 20 by default; page 0, size 0, a start past
// the end or a start that does not fit 64 bits give an empty page.
SessionListResponse page_of(std::vector<SessionInfo> filtered, std::optional<std::uint64_t> page,
                            std::optional<std::uint64_t> page_size);

// Counts over all sessions; today_sessions compares the UTC date of created_at with that of
// `now`.
SessionStats session_stats(const std::vector<SessionInfo>& sessions, std::chrono::system_clock::time_point now);

// The UTC calendar day (days since 1970-01-01) of an RFC 3339 date-time with any offset; none
// when the text is not one.
std::optional<std::int64_t> rfc3339_utc_day(std::string_view text);

// The detail from the first reader that knows the id, in the order of the readers in browser.cpp
// (Claude Code first); none when no reader does or the id is not a plain file-name component.
Expected<std::optional<SessionDetail>, std::string> find_session_detail(
    const std::optional<std::filesystem::path>& home, std::string_view id);

// Deletes the Claude Code session with that id (transcript and session folder), if any; an id
// that is not a plain file-name component deletes nothing. Fails only without a home folder.
Expected<bool, std::string> delete_session_files(const std::optional<std::filesystem::path>& home, std::string_view id);

}  // namespace zub::session
