#include "bots/feishu_listener.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "bots/bot_answering.hpp"
#include "bots/bot_loops.hpp"
#include "bots/outbound_worker.hpp"
#include "bots/stored_reactions.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/secret_box.hpp"
#include "common/thread_name.hpp"
#include "db/agent_bot.hpp"
#include "db/feishu_message.hpp"
#include "http/https_client.hpp"
#include "models/bot_config.hpp"

namespace zub {

namespace feishu_listener_impl {
constexpr const char* kListenerTarget = "zub::services::feishu_listener";

// At most this many messages (and bytes) are stored in one transaction.
constexpr std::size_t kStoreBatch = 500;
constexpr std::size_t kStoreBatchBytes = 16u * 1024 * 1024;

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

void log_unstored(std::int64_t bot_id, const std::string& message_id) {
  ZLOG_ERROR(kListenerTarget,
             "[feishu:{}] message {} was acknowledged to the platform but is not stored: the server's stop ran out "
             "of time",
             bot_id, message_id);
}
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
  void tenant_token_async(std::int64_t bot_id, TokenReady done) override {
    auto l = listener_.lock();
    if (!l) return done(std::nullopt);
    l->get_tenant_token_async(bot_id, std::move(done));
  }
  void send_async(const RestRequest& request, ReplyReady done) override {
    auto l = listener_.lock();
    if (!l) return done(unexpected(std::string("listener stopped")));
    l->http_client()->send_async(client_request(request),
                                 [done = std::move(done)](Expected<http::ClientResponse, std::string> reply) {
                                   done(rest_reply(std::move(reply)));
                                 });
  }

 private:
  static http::ClientRequest client_request(const RestRequest& request) {
    http::ClientRequest r;
    r.method = request.method;
    r.url = request.url;
    r.headers = request.headers;
    r.body = request.body;
    return r;
  }
  static Expected<RestReply, std::string> rest_reply(Expected<http::ClientResponse, std::string> reply) {
    if (!reply) return unexpected(std::move(reply.error()));
    return RestReply{reply->status, std::move(reply->reason), std::move(reply->body)};
  }

  std::weak_ptr<FeishuListener> listener_;
};

std::shared_ptr<FeishuListener> FeishuListener::create(std::shared_ptr<db::Database> db,
                                                       std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                       std::shared_ptr<MessageDebounce> debounce,
                                                       std::shared_ptr<BotLoops> loops) {
  return create(std::move(db), std::move(keyring), std::move(config), std::move(debounce), std::move(loops), Options{});
}

std::shared_ptr<FeishuListener> FeishuListener::create(std::shared_ptr<db::Database> db,
                                                       std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                       std::shared_ptr<MessageDebounce> debounce,
                                                       std::shared_ptr<BotLoops> loops, Options options) {
  std::shared_ptr<FeishuListener> l(new FeishuListener());
  l->db_ = std::move(db);
  l->keyring_ = std::move(keyring);
  l->config_ = std::move(config);
  l->debounce_ = std::move(debounce);
  l->loops_ = std::move(loops);
  l->options_ = std::move(options);
  // Rows up to here were stored by an earlier run: those still unprocessed are the work it left.
  if (auto last = db::last_feishu_message_row(*l->db_))
    l->earlier_run_rows_ = *last;
  else
    ZLOG_ERROR(fl_impl::kListenerTarget, "could not read the stored chat messages: {}", last.error().to_string());
  l->outbound_ = std::make_shared<FeishuOutbound>(std::make_shared<RestAccess>(l));
  std::weak_ptr<MessageDebounce> debounce_handle = l->debounce_;
  l->enqueue_ = [debounce_handle](PendingMessage m) {
    if (auto d = debounce_handle.lock()) d->push(std::move(m));
  };
  return l;
}

FeishuListener::~FeishuListener() { shutdown(); }

void FeishuListener::close_bot(BotState& state) {
  // The connection ends within about a second; the receiver then stores what is still queued
  // and ends. The answering ends after its current message: what it has not answered stays
  // stored, unprocessed, for the bot's next start.
  state.closing.store(true);
  {
    MutexLock lock(state.mutex);
    if (state.service) state.service->stop();
  }
  state.changed.notify_all();
  state.answering->stop();
}

void FeishuListener::close_connections() {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (auto& [id, running] : running_) close_bot(*running.state);
}

void FeishuListener::shutdown() {
  MutexLock start_lock(start_mutex_);
  std::map<std::int64_t, RunningBot> all;
  {
    MutexLock lock(mutex_);
    all.swap(running_);
  }
  for (auto& [id, running] : all) close_bot(*running.state);
  for (auto& [id, running] : all) {
    if (running.connection_thread.joinable()) running.connection_thread.join();
    if (running.receiver_thread.joinable()) running.receiver_thread.join();
    // What the bot's loop was asked to do for this listener is over, its last writes included.
    loops_->settle(id);
  }
}

std::size_t FeishuListener::drain(std::chrono::steady_clock::time_point deadline) {
  std::map<std::int64_t, std::shared_ptr<BotState>> receivers;
  {
    MutexLock lock(mutex_);
    for (auto& [id, running] : running_) receivers[id] = running.state;
  }
  auto wait_for_end = [](BotState& state, std::chrono::steady_clock::time_point until) {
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
  name_unanswered(receivers);
  return unstored;
}

std::size_t FeishuListener::hold_and_count_unsettled() {
  std::vector<std::shared_ptr<BotState>> bots;
  {
    MutexLock lock(mutex_);
    for (auto& [id, running] : running_) bots.push_back(running.state);
  }
  std::size_t unsettled = 0;
  for (const auto& state : bots) {
    // Held first: every message handed on from then on waits before its acknowledgement.
    const std::uint64_t handed_on = state->channel.hold_senders();
    MutexLock lock(state->mutex);
    unsettled += static_cast<std::size_t>(handed_on - state->settled);
  }
  return unsettled;
}

void FeishuListener::name_unanswered(const std::map<std::int64_t, std::shared_ptr<BotState>>& bots) {
  for (const auto& [id, state] : bots) {
    // The answering's last turn (after the message under way) has written how far it got.
    loops_->settle(id);
    auto rows = db::get_waiting_feishu_messages(*db_, id, state->answering->answered_up_to(),
                                                std::numeric_limits<std::int32_t>::max());
    if (!rows || rows->empty()) continue;
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.message.message_id);
    ZLOG_WARN(fl_impl::kListenerTarget,
              "[feishu:{}] {} stored message(s) not answered yet, the server stops (they run at the next start): {}",
              id, ids.size(), fl_impl::joined(ids));
  }
}

std::size_t FeishuListener::give_up_on(std::int64_t bot_id, BotState& state) {
  std::size_t named = 0;
  std::vector<std::string> storing;
  {
    // Taken, not copied: the receiver then knows these messages are named here already.
    MutexLock lock(state.mutex);
    std::swap(storing, state.storing);
  }
  for (const auto& id : storing) {
    fl_impl::log_unstored(bot_id, id);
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

void FeishuListener::connect(std::int64_t bot_id, BotState& state, feishu::MessageSender sender) {
  std::shared_ptr<feishu::FeishuChannelService> last;
  for (;;) {
    std::shared_ptr<feishu::FeishuChannelService> service;
    {
      MutexLock lock(state.mutex);
      state.changed.wait(lock.native(),
                         [&]() NO_THREAD_SAFETY_ANALYSIS { return state.service != last || state.closing.load(); });
      if (state.closing.load()) break;
      service = last = state.service;
    }
    // A connection replaced before it opened (restarts in a row) never opens.
    if (service->stopped()) continue;
    ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] starting listen()", bot_id);
    auto ended = service->listen(sender);
    if (ended) continue;
    // A stop asked for (a restart after a settings change, the server stopping) is routine.
    if (service->stopped())
      ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] listen() ended: {}", bot_id, ended.error());
    else
      ZLOG_ERROR(fl_impl::kListenerTarget, "[feishu:{}] listen() error: {}", bot_id, ended.error());
  }
  // Everything the connections acknowledged is in the channel now.
  state.listening_over.store(true);
}

void FeishuListener::receive(std::int64_t bot_id, BotState& state) {
  // Each message is stored as it comes: the bot's own open id (which tells its own messages
  // apart) is the recorded one until the answering has learnt it; the store never waits for it.
  InboundBot inbound{bot_id, "", {}};
  std::vector<feishu::ChannelMessage> batch;
  for (;;) {
    const bool closing = state.closing.load();
    auto next = state.channel.receive_for(std::chrono::milliseconds(closing ? 50 : 500));
    if (!next.value && next.closed) break;
    // Closing: once the connection reads no more, everything it handed on is in the channel, and
    // the channel found empty after that is the end.
    if (!next.value && closing && state.listening_over.load()) {
      next = state.channel.receive_for(std::chrono::milliseconds(0));
      if (!next.value) break;
    }
    if (!next.value) continue;
    // What arrived together is stored together: one transaction, however long the burst.
    batch.clear();
    std::size_t bytes = feishu::message_bytes(*next.value);
    batch.push_back(std::move(*next.value));
    while (batch.size() < fl_impl::kStoreBatch && bytes < fl_impl::kStoreBatchBytes) {
      auto more = state.channel.receive_for(std::chrono::milliseconds(0));
      if (!more.value) break;
      bytes += feishu::message_bytes(*more.value);
      batch.push_back(std::move(*more.value));
    }
    if (state.give_up.load()) {
      MutexLock lock(state.mutex);
      for (const auto& m : batch) {
        fl_impl::log_unstored(bot_id, m.message_id);
        ++state.unstored;
      }
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& m : batch) ids.push_back(m.message_id);
    state.answering->note_arrivals(ids, std::chrono::steady_clock::now());
    {
      MutexLock lock(state.mutex);
      state.storing = std::move(ids);
      inbound.bot_open_id = state.answering->open_id().value_or(state.recorded_open_id.value_or(""));
    }
    const auto intakes = state.handler->store_messages(inbound, batch);
    std::size_t stored = 0;
    {
      MutexLock lock(state.mutex);
      const bool named = state.storing.empty();  // the stop named them already
      for (auto intake : intakes) {
        stored += intake == FeishuMessageHandler::Intake::stored;
        state.settled += intake != FeishuMessageHandler::Intake::failed;
        if (intake == FeishuMessageHandler::Intake::failed && state.closing.load() && !named) ++state.unstored;
      }
      state.storing.clear();
    }
    if (stored > 0) state.answering->wake();
  }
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

namespace feishu_listener_impl {

std::optional<std::string> token_or_warn(std::int64_t bot_id, Expected<std::string, feishu::LarkAPIError> token) {
  if (!token) {
    ZLOG_WARN(kListenerTarget, "[feishu:{}] 获取 tenant_access_token 失败: {}", bot_id, token.error().to_string());
    return std::nullopt;
  }
  return std::move(*token);
}

http::ClientRequest bot_info_request(const std::string& base, const std::string& token) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = base + "/open-apis/bot/v3/info";
  request.headers = {{"Authorization", "Bearer " + token}};
  return request;
}

// The open id in a bot-information reply, or none (a failed request named in a WARN line).
std::optional<std::string> open_id_of(std::int64_t bot_id, const Expected<http::ClientResponse, std::string>& reply) {
  if (!reply) {
    ZLOG_WARN(kListenerTarget, "[feishu:{}] bot information request failed: {}", bot_id, reply.error());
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

}  // namespace feishu_listener_impl

std::optional<std::string> FeishuListener::get_tenant_token(std::int64_t bot_id) {
  auto config = build_sdk_config(bot_id);
  if (!config) return std::nullopt;
  return fl_impl::token_or_warn(bot_id, token_manager_->get_tenant_access_token(**config));
}

void FeishuListener::get_tenant_token_async(std::int64_t bot_id, std::function<void(std::optional<std::string>)> done) {
  auto config = build_sdk_config(bot_id);
  if (!config) return done(std::nullopt);
  // The callback holds the manager for as long as its request runs.
  token_manager_->get_tenant_access_token_async(**config, [manager = token_manager_, bot_id, done = std::move(done)](
                                                              Expected<std::string, feishu::LarkAPIError> token) {
    done(fl_impl::token_or_warn(bot_id, token));
  });
}

std::optional<std::string> FeishuListener::resolve_bot_open_id(std::int64_t bot_id) {
  auto token = get_tenant_token(bot_id);
  auto base = base_url(bot_id);
  if (!token || !base) return std::nullopt;
  return fl_impl::open_id_of(bot_id, http_client()->send(fl_impl::bot_info_request(*base, *token)));
}

std::optional<std::string> FeishuListener::known_open_id(std::int64_t bot_id) const {
  std::shared_ptr<BotState> state;
  {
    MutexLock lock(mutex_);
    auto it = running_.find(bot_id);
    if (it == running_.end()) return std::nullopt;
    state = it->second.state;
  }
  std::optional<std::string> id = state->answering->open_id();
  if (!id || id->empty()) {
    MutexLock lock(state->mutex);
    id = state->recorded_open_id;
  }
  if (id && id->empty()) id.reset();
  return id;
}

void FeishuListener::resolve_bot_open_id_async(std::int64_t bot_id,
                                               std::function<void(std::optional<std::string>)> done) {
  auto base = base_url(bot_id);
  if (!base) return done(std::nullopt);
  get_tenant_token_async(bot_id, [client = http_client(), base = std::move(*base), bot_id,
                                  done = std::move(done)](std::optional<std::string> token) mutable {
    if (!token) return done(std::nullopt);
    client->send_async(fl_impl::bot_info_request(base, *token),
                       [bot_id, done = std::move(done)](Expected<http::ClientResponse, std::string> reply) {
                         done(fl_impl::open_id_of(bot_id, reply));
                       });
  });
}

std::shared_ptr<OutboundWorker> FeishuListener::worker(std::int64_t bot_id) {
  MutexLock lock(mutex_);
  auto& w = workers_[bot_id];
  if (!w) w = std::make_shared<OutboundWorker>(outbound_);
  return w;
}

Expected<void, std::string> FeishuListener::push_text(std::int64_t bot_id, const std::string& receive_id,
                                                      const std::string& receive_id_type, const std::string& text) {
  if (!base_url(bot_id)) return unexpected("no credentials for bot " + std::to_string(bot_id));
  worker(bot_id)->send_text(bot_id, receive_id, receive_id_type, text);
  return {};
}

FeishuListener::RunningBot FeishuListener::start_new_bot(std::int64_t id,
                                                         const std::shared_ptr<feishu::FeishuChannelService>& service,
                                                         const std::optional<std::string>& recorded_open_id) {
  auto [sender, receiver] = bounded_channel<feishu::ChannelMessage>(
      feishu::kChannelCapacity, feishu::kChannelOverflowBytes, feishu::kChannelRoomBytes);
  RunningBot running;
  running.state = std::make_shared<BotState>(std::move(receiver));
  BotState& state = *running.state;
  {
    MutexLock lock(state.mutex);
    state.service = service;
    state.recorded_open_id = recorded_open_id;
  }
  // The bot's reactions, replies and pushed texts go through its worker: a platform slow to answer
  // them leaves this bot's messages unmarked rather than holding up their handling or any other
  // bot's calls. Each reaction is kept with its message's row, so a message answered again after
  // a restart is not marked twice; what the reactions' calls learn is written on the bot's loop.
  std::weak_ptr<BotLoops> loops = loops_;
  state.handler = std::make_shared<FeishuMessageHandler>(
      db_, config_, enqueue_,
      std::make_shared<StoredReactions>(db_, worker(id), [loops, id](std::function<void()> call) {
        auto l = loops.lock();
        return l && l->post(id, std::move(call));
      }));
  std::weak_ptr<FeishuListener> self = weak_from_this();
  state.answering = BotAnswering::create(
      id, db_, config_, state.handler, loops_,
      [self, id](std::function<void(std::optional<std::string>)> done) {
        if (auto l = self.lock())
          l->resolve_bot_open_id_async(id, std::move(done));
        else
          done(std::nullopt);
      },
      earlier_run_rows_);
  running.loop = loops_->hold(id);
  // The connection opens at once, whatever the bot's token or bot-information requests do.
  running.connection_thread = std::thread([id, state = running.state, sender = std::move(sender)]() mutable {
    name_this_thread("bot-conn");
    connect(id, *state, std::move(sender));
  });
  running.receiver_thread = std::thread([id, state = running.state] {
    name_this_thread("bot-recv");
    ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop started", id);
    receive(id, *state);
    // Ending because the connection was closed (the server's stop, the listener's end) is routine.
    if (state->closing.load())
      ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop ended", id);
    else
      ZLOG_WARN(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop ended", id);
    {
      MutexLock lock(state->mutex);
      state->ended = true;
    }
    state->ended_cv.notify_all();
  });
  return running;
}

void FeishuListener::start_bot(const AgentBot& bot) {
  MutexLock start_lock(start_mutex_);
  const std::int64_t id = bot.id;
  const bool use_lark = feishu::is_lark_domain(bot.domain);
  feishu::FeishuConfig channel_config{bot.app_id, bot.app_secret, use_lark, false};
  auto service = std::make_shared<feishu::FeishuChannelService>(channel_config, options_.connection, options_.reconnect,
                                                                options_.base_url, options_.http_client);
  std::shared_ptr<BotState> restarted;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;  // the server stops: no bot connects any more
    credentials_[id] = Credentials{bot.app_id, bot.app_secret, use_lark ? "lark" : "feishu"};
    if (auto it = running_.find(id); it != running_.end()) restarted = it->second.state;
  }
  if (restarted) {
    // A restart: the old connection stops, and the bot's connection thread opens the new one once
    // the old one has ended; the threads stay.
    {
      MutexLock lock(restarted->mutex);
      if (restarted->service) restarted->service->stop();
      restarted->service = service;
      restarted->recorded_open_id = bot.bot_open_id;
    }
    restarted->changed.notify_all();
    restarted->answering->begin(BotConfig::parse(bot.config), bot.bot_open_id);
  } else {
    RunningBot running = start_new_bot(id, service, bot.bot_open_id);
    running.state->answering->begin(BotConfig::parse(bot.config), bot.bot_open_id);
    MutexLock lock(mutex_);
    // A stop that came while the bot started closes its connection at once.
    if (stopping_) close_bot(*running.state);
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
