#include "bots/feishu_listener.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/secret_box.hpp"
#include "common/thread_name.hpp"
#include "db/feishu_message.hpp"
#include "db/agent_bot.hpp"
#include "http/https_client.hpp"
#include "models/bot_config.hpp"
#include "bots/answer_wait.hpp"
#include "bots/reaction_worker.hpp"
#include "bots/stored_reactions.hpp"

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
    return rest_reply(l->http_client()->send(client_request(request)));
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

namespace feishu_listener_impl {
void stop_answering(std::atomic<bool>& stopping, AnswerWait& waits) {
  stopping.store(true);
  // The bot's debounce calls go to its lane's own thread from now on, after the one under way.
  waits.close();
  waits.notify();
}
}  // namespace feishu_listener_impl

void FeishuListener::stop_bot(RunningBot& running) {
  // The connection ends within about a second; the receiver then stores what is still queued
  // and ends once the last sending side is gone. The answering ends after its current message:
  // what it has not answered stays stored, unprocessed, for the bot's next start.
  if (running.service) running.service->stop();
  if (running.state) fl_impl::stop_answering(running.state->stopping, *running.state->waits);
  if (running.connection_thread.joinable()) running.connection_thread.join();
  if (running.receiver_thread.joinable()) running.receiver_thread.join();
  if (running.answer_thread.joinable()) running.answer_thread.join();
}

void FeishuListener::close_connections() {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (auto& [id, running] : running_) {
    running.service->stop();
    running.state->closing.store(true);
    fl_impl::stop_answering(running.state->stopping, *running.state->waits);
  }
}

namespace feishu_listener_impl {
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
    std::int64_t cursor = 0;
    {
      MutexLock lock(mutex_);
      cursor = answered_up_to_[id];
    }
    auto rows = db::get_waiting_feishu_messages(*db_, id, cursor, std::numeric_limits<std::int32_t>::max());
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

namespace feishu_listener_impl {

// At most this many messages (and bytes) are stored in one transaction.
constexpr std::size_t kStoreBatch = 500;
constexpr std::size_t kStoreBatchBytes = 16u * 1024 * 1024;
// Waiting rows read at a time by a bot's answering.
constexpr std::size_t kAnswerRead = 100;

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : std::string("None");
}

// A stored message as the answering takes it. The row keeps only whether anyone was mentioned,
// which is all the answering reads of the mentions.
feishu::ChannelMessage channel_message(const db::LiveMessageInput& row) {
  feishu::ChannelMessage m;
  m.message_id = row.message_id;
  m.sender_open_id = row.sender_open_id;
  m.sender_type = row.sender_type;
  m.content = row.content;
  m.chat_id = row.chat_id;
  m.chat_type = row.chat_type;
  if (row.is_mention) m.mentions.emplace_back();
  return m;
}

}  // namespace feishu_listener_impl

void FeishuListener::receive(FeishuMessageHandler& handler, InboundBot inbound,
                             std::optional<std::string> recorded_open_id, const feishu::FeishuChannelService& service,
                             BotState& state) {
  // Each message is stored as it comes: the bot's own open id (which tells its own messages
  // apart) is the recorded one until the answering has learnt it; the store never waits for it.
  {
    MutexLock lock(state.mutex);
    inbound.bot_open_id = state.open_id.value_or(recorded_open_id.value_or(""));
  }
  std::vector<feishu::ChannelMessage> batch;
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
        fl_impl::log_unstored(inbound.bot_id, m.message_id);
        ++state.unstored;
      }
      continue;
    }
    {
      MutexLock lock(state.mutex);
      state.storing.clear();
      const auto now = std::chrono::steady_clock::now();
      for (const auto& m : batch) {
        state.storing.push_back(m.message_id);
        state.arrivals.emplace(m.message_id, now);
      }
      if (state.open_id) inbound.bot_open_id = *state.open_id;  // learnt by the answering meanwhile
    }
    const auto intakes = handler.store_messages(inbound, batch);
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
      state.stored += stored;
    }
    if (stored > 0) state.waits->notify();
  }
}

std::int64_t FeishuListener::answer_rows(FeishuMessageHandler& handler, const InboundBot& inbound,
                                         const std::vector<db::WaitingFeishuMessage>& rows, BotState& state) {
  std::uint64_t max_age = 0;
  config_([&](const Config& c) { max_age = c.history_message_max_age_secs; });
  std::vector<std::string> too_old;
  std::vector<std::string> handled;
  std::size_t resumed = 0;
  std::int64_t up_to = 0;
  for (const auto& row : rows) {
    if (state.stopping.load()) break;
    state.waits->run_posted();  // batches due start between messages too
    std::optional<FeishuMessageHandler::Arrival> arrived;
    {
      MutexLock lock(state.mutex);
      if (auto it = state.arrivals.find(row.message.message_id); it != state.arrivals.end()) {
        arrived = it->second;
        state.arrivals.erase(it);
      }
    }
    const bool left_by_earlier_run = row.row_id <= earlier_run_rows_;
    up_to = row.row_id;
    if (left_by_earlier_run && row.age_secs > 0 && static_cast<std::uint64_t>(row.age_secs) > max_age) {
      too_old.push_back(row.message.message_id);
      continue;
    }
    // The bot's own message, stored before its open id was learnt: nothing to answer.
    if (!inbound.bot_open_id.empty() && row.message.sender_open_id == inbound.bot_open_id) {
      handled.push_back(row.message.message_id);
      continue;
    }
    resumed += left_by_earlier_run;
    if (handler.answer_message(inbound, fl_impl::channel_message(row.message), arrived) ==
        FeishuMessageHandler::Answer::done)
      handled.push_back(row.message.message_id);
  }
  if (resumed > 0)
    ZLOG_INFO(fl_impl::kListenerTarget,
              "[feishu:{}] {} stored message(s) the last run left unanswered are answered now", inbound.bot_id,
              resumed);
  if (!too_old.empty())
    ZLOG_WARN(fl_impl::kListenerTarget,
              "[feishu:{}] {} stored message(s) the last run left unanswered are older than {} s and not run: {}",
              inbound.bot_id, too_old.size(), max_age, fl_impl::joined(too_old));
  // Handled for good: a later start runs them no more.
  handled.insert(handled.end(), too_old.begin(), too_old.end());
  if (auto marked = db::mark_feishu_messages_handled(*db_, handled); !marked)
    ZLOG_WARN(fl_impl::kListenerTarget, "[feishu:{}] could not mark {} handled message(s): {}", inbound.bot_id,
              handled.size(), marked.error().to_string());
  return up_to;
}

void FeishuListener::answer(FeishuMessageHandler& handler, InboundBot inbound,
                            std::optional<std::string> recorded_open_id, BotState& state) {
  const std::int64_t id = inbound.bot_id;
  // The bot's debounce calls that fall due run on this thread from now on, while it waits for
  // anything (its open id, a reaction, stored messages) and between messages.
  debounce_->attach_lane(id, state.waits);
  // The bot's own open id first: its messages are answered once it is known (the receiver stores
  // them meanwhile). A bot whose token or bot-information request fails answers with the recorded
  // one, said in a WARN line.
  const auto learnt = learn_open_id(id, state);
  if (state.stopping.load()) return;
  if (!learnt)
    ZLOG_WARN(fl_impl::kListenerTarget,
              "[feishu:{}] own open id not learnt (its token or bot-information request failed): answering with "
              "the recorded open id {}",
              id, fl_impl::optional_debug(recorded_open_id));
  std::string effective = learnt.value_or(recorded_open_id.value_or(""));
  if (effective != recorded_open_id.value_or("")) {
    ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] corrected bot_open_id from {} to {}", id,
              fl_impl::optional_debug(recorded_open_id), effective);
  }
  inbound.bot_open_id = effective;
  {
    MutexLock lock(state.mutex);
    state.open_id = effective;
  }

  std::int64_t cursor = 0;
  {
    MutexLock lock(mutex_);
    cursor = answered_up_to_[id];
  }
  std::uint64_t seen = 0;
  bool read_failed = false;
  while (!state.stopping.load()) {
    {
      MutexLock lock(state.mutex);
      seen = state.stored;
    }
    auto rows = db::get_waiting_feishu_messages(*db_, id, cursor, fl_impl::kAnswerRead);
    if (!rows) {
      if (!read_failed)
        ZLOG_ERROR(fl_impl::kListenerTarget, "[feishu:{}] could not read the stored messages to answer: {}", id,
                   rows.error().to_string());
      read_failed = true;
    } else {
      read_failed = false;
      if (!rows->empty()) {
        if (auto up_to = answer_rows(handler, inbound, *rows, state); up_to > 0) {
          cursor = up_to;
          MutexLock lock(mutex_);
          answered_up_to_[id] = cursor;
        }
        continue;
      }
    }
    // Nothing waits: sleep until the receiver stores more, or the bot stops (a failed read is tried
    // again within a second).
    state.waits->wait_until(
        std::chrono::steady_clock::now() + (read_failed ? std::chrono::seconds(1) : std::chrono::seconds(30)), [&] {
          MutexLock lock(state.mutex);
          return state.stored != seen || state.stopping.load();
        });
  }
}

std::optional<std::string> FeishuListener::learn_open_id(std::int64_t bot_id, BotState& state) {
  struct Learning {
    Mutex mutex;
    bool done GUARDED_BY(mutex) = false;
    std::optional<std::string> open_id GUARDED_BY(mutex);
  };
  auto learning = std::make_shared<Learning>();
  resolve_bot_open_id_async(bot_id, [learning, waits = state.waits](std::optional<std::string> open_id) {
    {
      MutexLock lock(learning->mutex);
      learning->done = true;
      learning->open_id = std::move(open_id);
    }
    waits->notify();
  });
  auto learnt = [&] {
    MutexLock lock(learning->mutex);
    return learning->done;
  };
  while (!learnt() && !state.stopping.load())
    state.waits->wait_until(std::chrono::steady_clock::now() + std::chrono::minutes(1),
                            [&] { return learnt() || state.stopping.load(); });
  MutexLock lock(learning->mutex);
  return learning->open_id;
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
  running.state = std::make_shared<BotState>(std::move(receiver));
  // The connection opens at once, whatever the bot's token or bot-information requests do.
  running.connection_thread = std::thread([service, id, sender = std::move(sender)]() mutable {
    name_this_thread("bot-conn");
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
  // Each reaction is kept with its message's row, so a message answered again after a restart is
  // not marked twice; what the reactions' calls learn is written on the bot's answering thread.
  auto handler = std::make_shared<FeishuMessageHandler>(
      db_, config_, enqueue_,
      std::make_shared<StoredReactions>(
          db_, std::make_shared<ReactionWorker>(outbound_),
          [waits = running.state->waits](std::function<void()> call) { return waits->post(std::move(call)); }));
  const InboundBot inbound{id, "", config};
  running.receiver_thread =
      std::thread([handler, inbound, recorded = bot.bot_open_id, service, state = running.state]() {
        name_this_thread("bot-recv");
        ZLOG_INFO(fl_impl::kListenerTarget, "[feishu:{}] message receiver loop started", inbound.bot_id);
        receive(*handler, inbound, recorded, *service, *state);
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
  running.answer_thread = std::thread([this, handler, inbound, recorded = bot.bot_open_id, state = running.state]() {
    name_this_thread("bot-answer");
    answer(*handler, inbound, recorded, *state);
    // The debounce calls that fell due and did not run here run on the lane's own from now on.
    debounce_->detach_lane(inbound.bot_id, state->waits);
  });
  {
    MutexLock lock(mutex_);
    // A stop that came while the bot started closes its connection at once.
    if (stopping_) {
      service->stop();
      running.state->closing.store(true);
      fl_impl::stop_answering(running.state->stopping, *running.state->waits);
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
