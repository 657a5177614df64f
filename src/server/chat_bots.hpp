// Start-up of the chat-bot services: the message debounce, the listener with the enabled bots,
// the push of execution events to the bots' chats and the chat-history poller. A step of the
// application assembly of its own, run once before the route table is built; the handles it
// leaves in the state keep the services alive as long as the routes.
#pragma once

#include "handlers/app_state.hpp"

namespace zub::server {

// Starts the chat-bot services over state.engine, state.config and state.runtime and sets
// state.feishu_listener, state.push_service, state.push_config_tx and state.history_fetcher.
// The bots connect and the poller starts on the blocking pool, so this returns at once.
void start_chat_bots(handlers::AppState& state);

}  // namespace zub::server
