#include "server/chat_bots.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "bots/bot_loops.hpp"
#include "bots/feishu_history_fetcher.hpp"
#include "bots/feishu_listener.hpp"
#include "bots/feishu_push.hpp"
#include "bots/message_debounce.hpp"
#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_waiting_message.hpp"
#include "db/todo.hpp"
#include "engine/executor_service.hpp"
#include "feishu/message_codec.hpp"

namespace zub::server {

ChatBots start_chat_bots(const Services& services, const std::shared_ptr<const Engine>& engine,
                         std::shared_ptr<SecretKeyring> keyring,
                         const std::shared_ptr<handlers::SharedConfig>& config) {
  const auto& db = services.db;
  const auto& runtime = services.runtime;
  ChatBots bots;
  bots.secret_keyring = std::move(keyring);
  // The chat bots: one run loop per bot (the debounce's clock too), one debounce, one listener,
  // and the enabled bots started in the background, each connecting on its own.
  auto loops = std::make_shared<BotLoops>();
  bots.debounce = MessageDebounce::create(db, engine, loops);
  std::weak_ptr<handlers::SharedConfig> weak_config = config;
  ConfigReader read_config = [weak_config](const std::function<void(const Config&)>& f) {
    if (auto c = weak_config.lock()) c->read_with([&](const Config& config) { f(config); });
  };
  // What the last stop left waiting runs first, as the batches it was part of, before the bots
  // hand on anything new; messages arriving now for the same chats join those batches.
  std::uint64_t max_age_secs = 0;
  read_config([&](const Config& c) { max_age_secs = c.history_message_max_age_secs; });
  bots.debounce->resume_kept(max_age_secs);
  bots.listener = FeishuListener::create(db, bots.secret_keyring, read_config, bots.debounce, loops);
  runtime->post_blocking([listener = bots.listener] { listener->start_enabled_bots(); });

  // The push of execution events: a lagging receiver of the event channel on a thread of its own,
  // handing each text to its bot's own queue of platform calls.
  std::weak_ptr<FeishuListener> weak_listener = bots.listener;
  auto [push_service, push_config_tx] = FeishuPushService::create(
      db, [weak_listener](const PushTarget& target, const std::string& text) -> Expected<void, std::string> {
        auto listener = weak_listener.lock();
        if (!listener) return unexpected(std::string("no outbound"));
        return listener->push_text(target.bot_id, target.receive_id, target.receive_id_type, text);
      });
  if (services.tx) push_service->start(services.tx->subscribe());
  bots.push_service = std::move(push_service);
  bots.push_config_tx = std::move(push_config_tx);

  // The chat-history poller, with the bots enabled now, each bot's rounds on its run loop.
  bots.history_fetcher = FeishuHistoryFetcher::create(db, read_config, bots.listener, loops);
  runtime->post_blocking(
      [db, keyring = bots.secret_keyring, fetcher = std::weak_ptr<FeishuHistoryFetcher>(bots.history_fetcher)] {
        auto enabled = FeishuHistoryFetcher::bots_from_database(*db, *keyring);
        if (auto f = fetcher.lock()) f->start(std::move(enabled));
      });
  return bots;
}

namespace chat_bots_impl {

constexpr std::string_view kTarget = "zub::services::feishu_listener";

std::string joined(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
  return list;
}

// A polled message of a run whose agent never started as the history poller hands it on, or none
// when it has no text.
std::optional<db::WaitingMessage> polled_to_run(db::Database& db, const db::UnstartedRun& run,
                                                const db::UnstartedPolled& polled) {
  if (!polled.content) return std::nullopt;
  const std::string text = feishu::decode_message_content(*polled.content, polled.msg_type);
  auto [trigger_type, params] = FeishuHistoryFetcher::build_trigger_params(text);
  db::WaitingMessage m;
  m.message_id = polled.message_id;
  m.bot_id = run.bot_id;
  m.chat_id = run.chat_id;
  m.chat_type = "group";
  m.sender_open_id = polled.sender_open_id;
  m.text = params.at("content");
  if (auto todo = db::get_todo(db, polled.todo_id); todo && *todo) m.prompt = (*todo)->prompt;
  m.trigger_type = std::move(trigger_type);
  m.todo_id = polled.todo_id;
  m.params = std::move(params);
  return m;
}

}  // namespace chat_bots_impl

void reopen_unstarted_chat_runs(db::Database& db) {
  using namespace chat_bots_impl;
  auto runs = db::find_unstarted_feishu_runs(db);
  if (!runs) {
    ZLOG_ERROR(kTarget, "Could not look for chat runs whose agent never started: {}", runs.error().to_string());
    return;
  }
  for (const auto& run : *runs) {
    std::vector<db::WaitingMessage> keep;
    std::vector<std::string> kept, not_run;
    for (const auto& polled : run.polled) {
      if (auto m = polled_to_run(db, run, polled)) {
        keep.push_back(std::move(*m));
        kept.push_back(polled.message_id);
      } else {
        not_run.push_back(polled.message_id);
      }
    }
    const std::string head =
        fmt::format("[feishu:{}] execution record {} ended with the last process before its agent started:", run.bot_id,
                    run.record_id);
    if (auto reopened = db::reopen_unstarted_feishu_run(db, run.record_id, keep); !reopened) {
      std::vector<std::string> all = run.message_ids;
      all.insert(all.end(), kept.begin(), kept.end());
      all.insert(all.end(), not_run.begin(), not_run.end());
      ZLOG_ERROR(kTarget, "{} its {} message(s) in chat {} could not be set to wait again and are not run: {} ({})",
                 head, all.size(), run.chat_id, joined(all), reopened.error().to_string());
      continue;
    }
    if (!run.message_ids.empty())
      ZLOG_WARN(kTarget, "{} its {} message(s) in chat {} are answered again: {}", head, run.message_ids.size(),
                run.chat_id, joined(run.message_ids));
    if (!kept.empty())
      ZLOG_WARN(kTarget, "{} its {} polled message(s) in chat {} are run again: {}", head, kept.size(), run.chat_id,
                joined(kept));
    if (!not_run.empty())
      ZLOG_WARN(kTarget, "{} its {} polled message(s) in chat {} have no text and are not run again: {}", head,
                not_run.size(), run.chat_id, joined(not_run));
  }
}

void stop_starting_runs(const ChatBots& bots) {
  if (bots.debounce) bots.debounce->stop_firing();
}

std::size_t stop_taking_messages(const ChatBots& bots, std::chrono::steady_clock::time_point deadline) {
  using namespace chat_bots_impl;
  if (bots.listener) bots.listener->close_connections();
  std::size_t unsettled = 0;
  if (bots.history_fetcher) {
    // The poller hands nothing more on, and what it was handing on is in the debounce before the
    // batches left are kept.
    const auto left = bots.history_fetcher->stop(deadline);
    if (!left.empty()) {
      ZLOG_ERROR(kTarget,
                 "[feishu-history-fetcher] {} polled message(s) were still being handed on when the stop's time ran "
                 "out; they may be neither run nor kept: {}",
                 left.size(), joined(left));
      unsettled = left.size();
    }
  }
  if (bots.debounce) bots.debounce->stop(deadline);
  return unsettled;
}

std::size_t store_taken_messages(const ChatBots& bots, std::chrono::steady_clock::time_point deadline) {
  std::size_t unstored = bots.listener ? bots.listener->drain(deadline) : 0;
  if (bots.debounce) unstored += bots.debounce->keep_unrun();
  return unstored;
}

}  // namespace zub::server
