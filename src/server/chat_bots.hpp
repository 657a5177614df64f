// Start-up of the chat-bot services: the message debounce, the listener with the enabled bots,
// the push of execution events to the bots' chats and the chat-history poller. Run once by the
// server's start-up, which hands the services to the application assembly; the handles keep them
// alive as long as the routes that hold them.
#pragma once

#include <memory>

#include "engine/services.hpp"
#include "handlers/app_state.hpp"

namespace zub::server {

// The running chat-bot services, as the routes reach them.
struct ChatBots {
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

}  // namespace zub::server
