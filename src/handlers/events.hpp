// The WebSocket event stream GET "/xyz/events": per client, a Sync snapshot of the running
// executions, then every broadcast execution event as one JSON text frame. Each session runs
// as a coroutine of its own; sessions share only the channel, the task manager and the database.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/exec_event.hpp"
#include "handlers/app_state.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

namespace zub::handlers {

// The running executions, each with the logs stored in its execution record so far; a task
// whose record is missing or cannot be read keeps its own logs. Blocks on the database.
std::vector<TaskInfo> running_tasks_snapshot(const AppState& state);

// One client's session: subscribes, sends the Sync snapshot (a failed send is ignored), then
// relays events, every event ready at each wake-up in one batch of frames, until a send fails
// or the receiver falls behind or the channel closes; frames from the client are never read. The snapshot's database reads run on the blocking pool of
// the state's runtime.
boost::asio::awaitable<void> events_session(AppState state, std::shared_ptr<http::WebSocket> ws);

// Registers GET "/xyz/events".
void add_events_route(http::Router& router, AppState state);

}  // namespace zub::handlers
