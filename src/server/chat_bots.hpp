// Start-up and stop of the chat-bot services: the message debounce, the listener with the
// enabled bots, the push of execution events to the bots' chats and the chat-history poller.
// Started once by the server's start-up, which keeps the services for the process's life and
// hands the application assembly what the routes need; stopped in two steps by the server's
// orderly stop. The functions are called from one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "engine/services.hpp"
#include "handlers/app_state.hpp"

namespace zub {
namespace db {
class Database;
}
class MessageDebounce;
class FeishuPushService;
class FeishuHistoryFetcher;
}  // namespace zub

namespace zub::server {

// The running chat-bot services.
struct ChatBots {
  std::shared_ptr<MessageDebounce> debounce;
  std::shared_ptr<FeishuListener> listener;
  std::shared_ptr<FeishuPushService> push_service;
  std::shared_ptr<BroadcastSender<PushConfigUpdate>> push_config_tx;
  std::shared_ptr<FeishuHistoryFetcher> history_fetcher;
  // The keyring of the bots' application secrets (the routes that register and list bots).
  std::shared_ptr<SecretKeyring> secret_keyring;
};

// Starts the chat-bot services over the shared services (the database, the event channel and
// the runtime), the engine that starts the bots' executions, the keyring of the bots' application secrets and the
// shared configuration. The bots connect and the poller starts on the blocking pool, so this returns at once.
ChatBots start_chat_bots(const Services& services, const std::shared_ptr<const Engine>& engine,
                         std::shared_ptr<SecretKeyring> keyring, const std::shared_ptr<handlers::SharedConfig>& config);

// At a start, before the records an earlier process left running are failed: the chat messages
// of each run whose agent never started are set back to waiting, so that the bots answer them
// again, once, in their chats' order (its polled ones kept, as a stop keeps them, for the
// debounce's resume); each such run is named in a WARN line with its message ids.
void reopen_unstarted_chat_runs(db::Database& db);

// At the signal, before anything else of the stop: no debounced batch, nor any part of a split
// batch, starts an execution from now on. Does not wait.
void stop_starting_runs(const ChatBots& bots);

// The stop's next step: the bots take no more messages (their long connections close, so nothing
// more is acknowledged to the platform), the history poller stops (its rounds under way end, and
// what it was handing on reaches the debounce), and no batch of the debounce fires from now on.
// Waits for those hand-ons and for the batches already firing to have started their executions,
// at most until `deadline`. Call before the running executions are stopped. The number of polled
// messages still being handed on at the deadline (named at ERROR): they may be neither run nor
// kept.
std::size_t stop_taking_messages(const ChatBots& bots, std::chrono::steady_clock::time_point deadline);

// The stop's last step: every message the connections handed on is handled (stored) at most
// until `deadline` (those left are named at ERROR), then each batch that will not run is kept for
// the next start and named at WARN. The number of acknowledged messages that were not stored,
// or not kept when their batch did not run.
std::size_t store_taken_messages(const ChatBots& bots, std::chrono::steady_clock::time_point deadline);

}  // namespace zub::server
