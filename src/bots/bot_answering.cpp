#include "bots/bot_answering.hpp"

#include <utility>

#include "bots/bot_loops.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "db/feishu_message.hpp"

namespace zub {

namespace bot_answering_impl {

constexpr const char* kTarget = "zub::services::feishu_listener";
// Waiting rows read at a time.
constexpr std::size_t kAnswerRead = 100;
// How soon a failed read of the waiting rows is tried again.
constexpr std::chrono::seconds kReadRetry{1};

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + json::debug_quote(*v) + ")" : std::string("None");
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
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

}  // namespace bot_answering_impl

namespace ba_impl = bot_answering_impl;

std::shared_ptr<BotAnswering> BotAnswering::create(std::int64_t bot_id, std::shared_ptr<db::Database> db,
                                                   ConfigReader config, std::shared_ptr<FeishuMessageHandler> handler,
                                                   std::shared_ptr<BotLoops> loops, LearnOpenId learn_open_id,
                                                   std::int64_t earlier_run_rows) {
  std::shared_ptr<BotAnswering> a(new BotAnswering());
  a->bot_id_ = bot_id;
  a->db_ = std::move(db);
  a->config_ = std::move(config);
  a->handler_ = std::move(handler);
  a->loops_ = loops;
  a->learn_open_id_ = std::move(learn_open_id);
  a->earlier_run_rows_ = earlier_run_rows;
  return a;
}

void BotAnswering::post(std::function<void(BotAnswering&)> step) {
  auto loops = loops_.lock();
  if (!loops) return;
  loops->post(bot_id_, [weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

void BotAnswering::begin(BotConfig config, std::optional<std::string> recorded_open_id) {
  std::uint64_t generation = 0;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    generation = ++generation_;
    settings_ = std::move(config);
    recorded_open_id_ = std::move(recorded_open_id);
  }
  post([generation](BotAnswering& a) { a.start(generation); });
}

void BotAnswering::wake() {
  if (turn_posted_.exchange(true)) return;
  post([](BotAnswering& a) {
    a.turn_posted_.store(false);
    a.take_turn();
  });
}

void BotAnswering::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  // A last turn writes what the answering has answered so far.
  post([](BotAnswering& a) { a.take_turn(); });
}

void BotAnswering::note_arrivals(const std::vector<std::string>& message_ids,
                                 std::chrono::steady_clock::time_point at) {
  MutexLock lock(mutex_);
  for (const auto& id : message_ids) arrivals_.emplace(id, at);
}

std::int64_t BotAnswering::answered_up_to() const {
  MutexLock lock(mutex_);
  return answered_up_to_;
}

std::optional<std::string> BotAnswering::open_id() const {
  MutexLock lock(mutex_);
  return open_id_;
}

void BotAnswering::start(std::uint64_t generation) {
  // The read of the settings before: what it answered is written, the rest read again.
  finish_read();
  turns_.rows.clear();
  turns_.ready = false;
  turns_.generation = generation;
  BotConfig settings;
  {
    MutexLock lock(mutex_);
    if (stopping_ || generation != generation_) return;
    settings = settings_;
  }
  turns_.inbound = InboundBot{bot_id_, "", std::move(settings)};
  // The bot's own open id first: its messages are answered once it is known (the receiver stores
  // them meanwhile), asked for without holding the loop.
  learn_open_id_([weak = weak_from_this(), generation](std::optional<std::string> open_id) {
    auto self = weak.lock();
    if (!self) return;
    self->post([generation, open_id = std::move(open_id)](BotAnswering& a) mutable {
      a.learnt(generation, std::move(open_id));
    });
  });
}

void BotAnswering::learnt(std::uint64_t generation, std::optional<std::string> learnt) {
  std::optional<std::string> recorded;
  {
    MutexLock lock(mutex_);
    if (stopping_ || generation != generation_ || generation != turns_.generation) return;
    recorded = recorded_open_id_;
  }
  // A bot whose token or bot-information request fails answers with the recorded one.
  if (!learnt)
    ZLOG_WARN(ba_impl::kTarget,
              "[feishu:{}] own open id not learnt (its token or bot-information request failed): answering with "
              "the recorded open id {}",
              bot_id_, ba_impl::optional_debug(recorded));
  std::string effective = learnt.value_or(recorded.value_or(""));
  if (effective != recorded.value_or(""))
    ZLOG_INFO(ba_impl::kTarget, "[feishu:{}] corrected bot_open_id from {} to {}", bot_id_,
              ba_impl::optional_debug(recorded), effective);
  {
    MutexLock lock(mutex_);
    open_id_ = effective;
  }
  turns_.inbound.bot_open_id = std::move(effective);
  turns_.ready = true;
  take_turn();
}

void BotAnswering::take_turn() {
  std::int64_t cursor = 0;
  {
    MutexLock lock(mutex_);
    if (stopping_ || !turns_.ready || turns_.generation != generation_) {
      // Stopped, or started again (its own step comes): what was answered is written.
      lock.unlock();
      finish_read();
      return;
    }
    cursor = answered_up_to_;
  }
  if (turns_.rows.empty()) {
    auto rows = db::get_waiting_feishu_messages(*db_, bot_id_, cursor, ba_impl::kAnswerRead);
    if (!rows) {
      if (!turns_.read_failed)
        ZLOG_ERROR(ba_impl::kTarget, "[feishu:{}] could not read the stored messages to answer: {}", bot_id_,
                   rows.error().to_string());
      turns_.read_failed = true;
      if (auto loops = loops_.lock())
        loops->after(bot_id_, ba_impl::kReadRetry, [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->wake();
        });
      return;
    }
    turns_.read_failed = false;
    if (rows->empty()) return;  // the receiver wakes the answering when it stores more
    turns_.rows.assign(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
    config_([&](const Config& c) { turns_.max_age = c.history_message_max_age_secs; });
  }
  answer_row(turns_.rows.front());
  turns_.rows.pop_front();
  if (turns_.rows.empty()) finish_read();
  wake();  // the next message, after what else the loop has to run
}

void BotAnswering::answer_row(const db::WaitingFeishuMessage& row) {
  std::optional<FeishuMessageHandler::Arrival> arrived;
  {
    MutexLock lock(mutex_);
    if (auto it = arrivals_.find(row.message.message_id); it != arrivals_.end()) {
      arrived = it->second;
      arrivals_.erase(it);
    }
  }
  const bool left_by_earlier_run = row.row_id <= earlier_run_rows_;
  turns_.up_to = row.row_id;
  if (left_by_earlier_run && row.age_secs > 0 && static_cast<std::uint64_t>(row.age_secs) > turns_.max_age) {
    turns_.too_old.push_back(row.message.message_id);
    return;
  }
  // The bot's own message, stored before its open id was learnt: nothing to answer.
  const InboundBot& inbound = turns_.inbound;
  if (!inbound.bot_open_id.empty() && row.message.sender_open_id == inbound.bot_open_id) {
    turns_.handled.push_back(row.message.message_id);
    return;
  }
  turns_.resumed += left_by_earlier_run;
  if (handler_->answer_message(inbound, ba_impl::channel_message(row.message), arrived) ==
      FeishuMessageHandler::Answer::done)
    turns_.handled.push_back(row.message.message_id);
}

void BotAnswering::finish_read() {
  turns_.rows.clear();
  {
    MutexLock lock(mutex_);
    if (turns_.up_to <= answered_up_to_) return;
  }
  if (turns_.resumed > 0)
    ZLOG_INFO(ba_impl::kTarget, "[feishu:{}] {} stored message(s) the last run left unanswered are answered now",
              bot_id_, turns_.resumed);
  if (!turns_.too_old.empty())
    ZLOG_WARN(ba_impl::kTarget,
              "[feishu:{}] {} stored message(s) the last run left unanswered are older than {} s and not run: {}",
              bot_id_, turns_.too_old.size(), turns_.max_age, ba_impl::joined(turns_.too_old));
  // Handled for good: a later start runs them no more.
  std::vector<std::string> handled = std::move(turns_.handled);
  handled.insert(handled.end(), turns_.too_old.begin(), turns_.too_old.end());
  if (auto marked = db::mark_feishu_messages_handled(*db_, handled); !marked)
    ZLOG_WARN(ba_impl::kTarget, "[feishu:{}] could not mark {} handled message(s): {}", bot_id_, handled.size(),
              marked.error().to_string());
  turns_.handled.clear();
  turns_.too_old.clear();
  turns_.resumed = 0;
  MutexLock lock(mutex_);
  answered_up_to_ = turns_.up_to;
}

}  // namespace zub
