#include "server/chat_bots.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "common/broadcast.hpp"
#include "common/runtime.hpp"
#include "bots/feishu_history_fetcher.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/feishu_push.hpp"
#include "bots/message_debounce.hpp"

namespace zub::server {

void start_chat_bots(handlers::AppState& state) {
  // The chat bots: one debounce, one listener, and the enabled bots started in the background,
  // one after the other.
  auto debounce = MessageDebounce::create(state.engine, make_runtime_debounce_timers(state.runtime));
  std::weak_ptr<handlers::SharedConfig> weak_config = state.config;
  ConfigReader read_config = [weak_config](const std::function<void(const Config&)>& f) {
    if (auto c = weak_config.lock()) c->read_with([&](const Config& config) { f(config); });
  };
  state.feishu_listener = FeishuListener::create(state.db, read_config, std::move(debounce));
  state.runtime->post_blocking([listener = state.feishu_listener] { listener->start_enabled_bots(); });

  // The push of execution events: a lagging receiver of the event channel on a thread of its own.
  std::weak_ptr<FeishuListener> weak_listener = state.feishu_listener;
  auto [push_service, push_config_tx] =
      FeishuPushService::create(state.db, [weak_listener]() -> std::shared_ptr<BotOutbound> {
        auto listener = weak_listener.lock();
        return listener ? listener->outbound() : nullptr;
      });
  if (state.tx) push_service->start(state.tx->subscribe());
  state.push_service = std::move(push_service);
  state.push_config_tx = std::move(push_config_tx);

  // The chat-history poller, with the bots enabled now.
  state.history_fetcher = std::make_shared<FeishuHistoryFetcher>(state.db, read_config, state.feishu_listener);
  state.runtime->post_blocking([db = state.db, fetcher = std::weak_ptr<FeishuHistoryFetcher>(state.history_fetcher)] {
    auto bots = FeishuHistoryFetcher::bots_from_database(*db);
    if (auto f = fetcher.lock()) f->start(std::move(bots));
  });
}

}  // namespace zub::server
