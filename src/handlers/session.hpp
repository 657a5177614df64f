// The session routes: list, count, show and delete the coding agents' own session transcripts
// under the home folder. The routes run on the server's pool for handlers that may stall (see
// http::Blocking), so agents' files never hold up the other routes; nothing is cached between
// requests. Thread-safe.
#pragma once

#include <string_view>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "handlers/app_state.hpp"
#include "sessions/session_types.hpp"

namespace zub::handlers {

// Reads the query of GET /xyz/sessions: page and page_size as unsigned 64-bit decimal numbers,
// status, source, executor, project and search as texts (percent-decoded, invalid UTF-8
// replaced); each at most once; unknown keys ignored. The error's to_string() follows
// "Failed to deserialize query string: ".
Expected<session::ListSessionsQuery, json::Error> parse_list_sessions_query(std::string_view query);

namespace session {

// GET /xyz/sessions.
http::Response list_sessions(const AppState& state, http::Request& req);
// GET /xyz/sessions/stats.
http::Response get_session_stats(const AppState& state, http::Request& req);
// GET /xyz/sessions/{id}: 404 when no agent has the session.
http::Response get_session_detail(const AppState& state, http::Request& req);
// DELETE /xyz/sessions/{id}: removes a Claude Code session; success whether or not it existed.
http::Response delete_session(const AppState& state, http::Request& req);

}  // namespace session

// Registers the four routes above with `state` bound to each.
void add_session_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers
