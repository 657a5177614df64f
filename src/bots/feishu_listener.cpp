#include "bots/feishu_listener.hpp"

#include <chrono>
#include <future>
#include <utility>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/secret_box.hpp"
#include "db/agent_bot.hpp"
#include "http/https_client.hpp"
#include "models/bot_config.hpp"
#include "bots/reaction_worker.hpp"

namespace zub {

namespace feishu_listener_impl {
constexpr const char* kListenerTarget = "zub::services::feishu_listener";
}  // namespace feishu_listener_impl
namespace fl_impl = feishu_listener_impl;

// The open-platform access of the outbound messages: the listener's credentials and tokens.
class FeishuListener::RestAccess : public BotRestAccess {
 public:
  explicit RestAccess(std::weak_ptr<FeishuListener> listener) : listener_(std::move(listener)) {}
  std::optional<std::string> base_url(std::int64_t bot_id) override {
    auto l = listener_.lock();
    return l ? l->base_url(bot_id) : std::nullopt;
  }
  std::optional<std::string> tenant_token(std::int64_t bot_id) override {
    auto l = listener_.lock();
    return l ? l->get_tenant_token(bot_id) : std::nullopt;
  }
  Expected<RestReply, std::string> send(const RestRequest& request) override {
    auto l = listener_.lock();
    if (!l) return unexpected(std::string("listener stopped"));
    http::ClientRequest r;
    r.method = request.method;
    r.url = request.url;
    r.headers = request.headers;
    r.body = request.body;
    ZUB_ASSIGN_OR_RETURN(auto reply, l->http_client()->send(r));
    return RestReply{reply.status, std::move(reply.reason), std::move(reply.body)};
  }

 private:
  std::weak_ptr<FeishuListener> listener_;
};

std::shared_ptr<FeishuListener> FeishuListener::create(std::shared_ptr<db::Database> db,
                                                       std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                       std::shared_ptr<MessageDebounce> debounce) {
  return create(std::move(db), std::move(keyring), std::move(config), std::move(debounce), Options{});
}

std::shared_ptr<FeishuListener> FeishuListener::create(std::shared_ptr<db::Database> db,
                                                       std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                       std::shared_ptr<MessageDebounce> debounce, Options options) {
  std::shared_ptr<FeishuListener> l(new FeishuListener());
  l->db_ = std::move(db);
  l->keyring_ = std::move(keyring);
  l->config_ = std::move(config);
  l->debounce_ = std::move(debounce);
  l->options_ = std::move(options);
  l->outbound_ = std::make_shared<FeishuOutbound>(std::make_shared<RestAccess>(l));
  std::weak_ptr<MessageDebounce> debounce_handle = l->debounce_;
  l->enqueue_ = [debounce_handle](PendingMessage m) {
    if (auto d = debounce_handle.lock()) d->push(std::move(m));
  };
  return l;
}

FeishuListener::~FeishuListener() { shutdown(); }

void FeishuListener::stop_bot(RunningBot& running) {
  // The connection ends within about a second; the receiver then handles what is still queued
  // and ends once the last sending side is gone.
  if (running.service) running.service->stop();
  if (running.listen_thread.joinable()) running.listen_thread.join();
  if (running.receiver_thread.joinable()) running.receiver_thread.join();
}

void FeishuListener::close_connections() {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (auto& [id, running] : running_) {
    running.service->stop();
    running.receiver->closing.store(true);
  }
}

namespace feishu_listener_impl {
void log_unstored(std::int64_t bot_id, const std::string& message_id) {
  ZLOG_ERROR(kListenerTarget,
             "[feishu:{}] message {} was acknowledged to the platform but is not stored: the server's stop ran out "
             "of time",
             bot_id, message_id);
}
}  // namespace feishu_listener_impl

std::size_t FeishuListener::drain(std::chrono::steady_clock::time_point deadline) {
  std::map<std::int64_t, std::shared_ptr<ReceiverState>> receivers;
  {
    MutexLock lock(mutex_);
    for (auto& [id, running] : running_) receivers[id] = running.receiver;
  }
  auto wait_for_end = [](ReceiverState& state, std::chrono::steady_clock::time_point until) {
    MutexLock lock(state.mutex);
    return state.ended_cv.wait_until(lock.native(), until, [&]() NO_THREAD_SAFETY_ANALYSIS { return state.ended; });
  };
  std::size_t unstored = 0;
  for (auto& [id, state] : receivers) {
    if (!wait_for_end(*state, deadline)) {
      // Time is up: the receiver names what is still queued instead of handling it; one still
      // busy with a message gets a moment, then the stop names the rest itself.
      state->give_up.store(true);
      if (!wait_for_end(*state, std::chrono::steady_clock::now() + kGiveUpGrace)) unstored += give_up_on(id, *state);
    }
    MutexLock lock(state->mutex);
    unstored += state->unstored;
  }
  return unstored;
}

std::size_t FeishuListener::give_up_on(std::int64_t bot_id, ReceiverState& state) {
  std::size_t named = 0;
  std::string handling;
  {
    // Taken, not copied: the receiver then knows this message is named here already.
    MutexLock lock(state.mutex);
    std::swap(handling, state.handling);
  }
  if (!handling.empty()) {
    fl_impl::log_unstored(bot_id, handling);
    ++named;
  }
  for (;;) {
    auto next = state.channel.receive_for(std::chrono::milliseconds(0));
    if (!next.value) break;
    fl_impl::log_unstored(bot_id, next.value->message_id);
    ++named;
  }
  return named;
}

void FeishuListener::receive(std::shared_ptr<FeishuMessageHandler> handler, InboundBot inbound,
                             std::shared_future<std::string> open_id, const feishu::FeishuChannelService& service,
                             ReceiverState& state) {
  // The bot's own open id is known before its connection opens, so before its first message.
  while (open_id.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (state.closing.load() && !service.reading()) return;  // stopped before it connected
  }
  inbound.bot_open_id = open_id.get();
  // Each message is stored as it comes; a second loop answers the stored ones in order, so no
  // reaction or other call to the platform holds a message back from being stored.
  auto [to_answer, stored] = bounded_channel<feishu::ChannelMessage>(feishu::kChannelCapacity);
  std::thread answering([&, stored = std::move(stored)]() mutable { answer(*handler, inbound, stored, state); });
  store(*handler, inbound, service, state, to_answer);
  to_answer = BoundedSender<feishu::ChannelMessage>(nullptr);  // the answering loop ends once it is through
  answering.join();
}

void FeishuListener::store(FeishuMessageHandler& handler, const InboundBot& inbound,
                           const feishu::FeishuChannelService& service, ReceiverState& state,
                           const BoundedSender<feishu::ChannelMessage>& to_answer) {
  for (;;) {
    const bool closing = state.closing.load();
    auto next = state.channel.receive_for(std::chrono::milliseconds(closing ? 50 : 500));
    if (!next.value && next.closed) break;
    // Closing: once the connection reads no more, everything it handed on is in the channel, and
    // the channel found empty after that is the end.
    if (!next.value && closing && !service.reading()) {
      next = state.channel.receive_for(std::chrono::milliseconds(0));
      if (!next.value) break;
    }
    if (!next.value) continue;
    if (state.give_up.load()) {
      fl_impl::log_unstored(inbound.bot_id, next.value->message_id);
      MutexLock lock(state.mutex);
      ++state.unstored;
      continue;
    }
    {
      MutexLock lock(state.mutex);
      state.handling = next.value->message_id;
    }
    const auto intake = handler.store_message(inbound, *next.value);
    {
      MutexLock lock(state.mutex);
      if (intake == FeishuMessageHandler::Intake::failed && state.closing.load() && !state.handling.empty())
        ++state.unstored;
      state.handling.clear();
    }
    if (intake != FeishuMessageHandler::Intake::stored) continue;
    // The answering loop is behind by a whole channel only while the platform holds up its calls.
    while (!to_answer.send_for(*next.value, std::chrono::milliseconds(200)) && !state.give_up.load()) {
    }
  }
}

void FeishuListener::answer(FeishuMessageHandler& handler, const InboundBot& inbound,
                            BoundedReceiver<feishu::ChannelMessage>& stored, ReceiverState& state) {
  std::string unanswered;
  for (;;) {
    auto next = stored.receive_for(std::chrono::milliseconds(500));
    if (!next.value) {
      if (next.closed) break;
      continue;
    }
    if (state.give_up.load()) {
      unanswered += (unanswered.empty() ? "" : ", ") + next.value->message_id;
      continue;
    }
    handler.answer_message(inbound, *next.value);
  }
  if (!unanswered.empty())
    ZLOG_WARN(fl_impl::kListenerTarget,
              "[feishu:{}] stored messages left unanswered, the server's stop ran out of time: {}", inbound.bot_id,
              unanswered);
}

void FeishuListener::shutdown() {
  MutexLock start_lock(start_mutex_);
  std::map<std::int64_t, RunningBot> all;
  {
    MutexLock lock(mutex_);
    all.swap(running_);
  }
  for (auto& [id, running] : all) running.service->stop();
  for (auto& [id, running] : all) stop_bot(running);
}

std::shared_ptr<const http::HttpsClient> FeishuListener::http_client() const {
  return options_.http_client ? options_.http_client : std::make_shared<const http::HttpsClient>();
}

bool FeishuListener::has_bot(std::int64_t bot_id) const {
  MutexLock lock(mutex_);
  return running_.count(bot_id) > 0;
}

std::optional<std::string> FeishuListener::base_url(std::int64_t bot_id) const {
  MutexLock lock(mutex_);
  auto it = credentials_.find(bot_id);
  if (it == credentials_.end()) return std::nullopt;
  if (options_.base_url) return options_.base_url;
  const auto& urls = feishu::PlatformUrls::get();
  return it->second.domain == "lark" ? urls.lark_base_url : urls.feishu_base_url;
}

std::optional<feishu::SharedConfig> FeishuListener::build_sdk_config(std::int64_t bot_id) const {
  auto base = base_url(bot_id);
  if (!base) return std::nullopt;
  MutexLock lock(mutex_);
  auto it = credentials_.find(bot_id);
  if (it == credentials_.end()) return std::nullopt;
  return feishu::ConfigBuilder()
      .app_id(it->second.app_id)
      .app_secret(it->second.app_secret)
      .base_url(*base)
      .http_client(http_client())
      .build();
}

std::optional<std::string> FeishuListener::get_tenant_token(std::int64_t bot_id) {
  auto config = build_sdk_config(bot_id);
  if (!config) return std::nullopt;
  auto token = token_manager_->get_tenant_access_token(**config);
  if (!token) {
    ZLOG_WARN(fl_impl::kListenerTarget, "[feishu:{}] 获取 tenant_access_token 失败: {}", bot_id,
              token.error().to_string());
    return std::nullopt;
  }
  return *token;
}

std::optional<std::string> FeishuListener::resolve_bot_open_id(std::int64_t bot_id) {
  auto token = get_tenant_token(bot_id);
  auto base = base_url(bot_id);
  if (!token || !base) return std::nullopt;
  http::ClientRequest request;
  request.method = "GET";
  request.url = *base + "/open-apis/bot/v3/info";
  request.headers = {{"Authorization", "Bearer " + *token}};
  auto reply = http_client()->send(request);
  if (!reply) {
    ZLOG_WARN(fl_impl::kListenerTarget, "[feishu:{}] bot information request failed: {}", bot_id, reply.error());
    return std::nullopt;
  }
  auto body = json::parse(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  auto bot = body->find("bot");
  if (bot == body->end() || !bot->is_object()) return std::nullopt;
  auto open_id = bot->find("open_id");
  if (open_id == bot->end() || !open_id->is_string()) return std::nullopt;
  return open_id->get<std::string>();
}

void FeishuListener::start_bot(const AgentBot& bot) {
  MutexLock start_lock(start_mutex_);
  const std::int64_t id = bot.id;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;  // the server stops: no bot connects any more
  }

  // A restart stops the old connection and receiver before the new ones start.
  std::optional<RunningBot> old;
  {
    MutexLock lock(mutex_);
    if (auto it = running_.find(id); it != running_.end()) {
      old = std::move(it->second);
      running_.erase(it);
    }
  }
  if (old) stop_bot(*old);

  const bool use_lark = feishu::is_lark_domain(bot.domain);
  BotConfig config = BotConfig::parse(bot.config);
  feishu::FeishuConfig channel_config{bot.app_id, bot.app_secret, use_lark, false};
  auto service = std::make_shared<feishu::FeishuChannelService>(channel_config, options_.connection, options_.reconnect,
                                                                options_.base_url, options_.http_client);
  auto [sender, receiver] = bounded_channel<feishu::ChannelMessage>(
      feishu::kChannelCapacity, feishu::kChannelOverflowBytes, feishu::kChannelRoomBytes);

  {
    MutexLock lock(mutex_);
    credentials_[id] = Credentials{bot.app_id, bot.app_secret, use_lark ? "lark" : "feishu"};
  }

  RunningBot running;
  running.service = service;
  running.receiver = std::make_shared<ReceiverState>(std::move(receiver));
  // The bot's own open id first (the bot-information request, on this bot's thread, so a platform
  // slow to answer it holds up no other bot), then its connection.
  std::promise<std::string> identity;
  std::shared_future<std::string> open_id = identity.get_future().share();
  running.listen_thread = std::thread([this, service, id, recorded = bot.bot_open_id, identity = std::move(identity),
                                       sender = std::move(sender)]() mutable {
    std::string effective = resolve_bot_open_id(id).value_or(recorded.value_or(""));
    if (effective != recorded.value_or("")) {
      ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] corrected bot_open_id from {} to {}", id,
                recorded ? "Some(" + json::debug_quote(*recorded) + ")" : std::string("None"), effective);
    }
    identity.set_value(std::move(effective));
    ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] starting listen()", id);
    auto ended = service->listen(std::move(sender));
    if (ended) return;
    // A stop asked for (a restart after a settings change, the server stopping) is routine.
    if (service->stopped())
      ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] listen() ended: {}", id, ended.error());
    else
      ZLOG_ERROR(fl_impl::kListenerTarget, "[feishu:{}] listen() error: {}", id, ended.error());
  });

  // The bot's reactions go through a worker of its own: a platform slow to answer them leaves this
  // bot's messages unmarked rather than holding up their handling or any other bot's reactions.
  // The worker goes with the receiver loop.
  auto handler =
      std::make_shared<FeishuMessageHandler>(db_, config_, enqueue_, std::make_shared<ReactionWorker>(outbound_));
  running.receiver_thread = std::thread(
      [handler, inbound = InboundBot{id, "", config}, open_id, service, state = running.receiver]() mutable {
        ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop started", inbound.bot_id);
        receive(std::move(handler), inbound, std::move(open_id), *service, *state);
        // Ending because the connection was stopped (the server's stop, a restart) is routine.
        if (service->stopped() || state->closing.load())
          ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop ended", inbound.bot_id);
        else
          ZLOG_WARN(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop ended", inbound.bot_id);
        {
          MutexLock lock(state->mutex);
          state->ended = true;
        }
        state->ended_cv.notify_all();
      });
  {
    MutexLock lock(mutex_);
    // A stop that came while the bot started closes its connection at once.
    if (stopping_) {
      service->stop();
      running.receiver->closing.store(true);
    }
    running_[id] = std::move(running);
  }
  ZLOG_INFO(fl_impl::kListenerTarget, "feishu listener started for bot {} ({})", id, bot.bot_name);
}

void FeishuListener::start_enabled_bots() {
  auto bots = db::get_agent_bots(*db_, *keyring_);
  if (!bots) {
    ZLOG_ERROR(fl_impl::kListenerTarget, "failed to load agent bots: {}", bots.error().to_string());
    return;
  }
  for (const auto& bot : *bots) {
    if (bot.bot_type == "feishu" && bot.enabled) start_bot(bot);
  }
}

}  // namespace zub
