#include "bots/message_debounce.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
#include "db/feishu_waiting_message.hpp"
#include "models/prompt.hpp"

namespace zub {

namespace {

constexpr const char* kDebounceLog = "zub::services::message_debounce";
constexpr std::int64_t kDefaultDebounceSecs = 20;

}  // namespace

std::string merge_texts(const std::vector<PendingMessage>& batch) {
  std::string out;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i) out += "\n---\n";
    out += batch[i].text;
  }
  return out;
}

std::shared_ptr<MessageDebounce> MessageDebounce::create(std::shared_ptr<db::Database> db,
                                                         std::shared_ptr<const Engine> engine,
                                                         std::shared_ptr<DebounceTimers> timers, Starter start,
                                                         Running running) {
  std::shared_ptr<MessageDebounce> d(new MessageDebounce());
  d->db_ = std::move(db);
  d->timers_ = std::move(timers);
  if (!running) {
    running = [engine](std::int64_t record_id) { return engine && engine->running(record_id); };
  }
  if (!start) {
    start = [engine = std::move(engine)](RunTodoExecutionRequest request) { return engine->start(std::move(request)); };
  }
  d->start_ = std::move(start);
  d->running_ = std::move(running);
  return d;
}

std::size_t MessageDebounce::waiting() const {
  MutexLock lock(mutex_);
  return pending_.size();
}

void MessageDebounce::stop_firing() {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (auto& [key, entry] : pending_) {
    if (entry.cancel) entry.cancel();
    entry.cancel = nullptr;
  }
}

bool MessageDebounce::stop(std::chrono::steady_clock::time_point deadline) {
  stop_firing();
  MutexLock lock(mutex_);
  return fired_.wait_until(lock.native(), deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return firing_ == 0; });
}

namespace {

std::string message_ids_of(const std::vector<PendingMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!m.message_id) continue;
    if (!out.empty()) out += ", ";
    out += *m.message_id;
  }
  return out.empty() ? "none" : out;
}

db::WaitingMessage waiting_message(const PendingMessage& m) {
  return db::WaitingMessage{*m.message_id, m.bot_id,       m.chat_id,  m.chat_type, m.sender_open_id, m.text,
                            m.prompt,      m.trigger_type, m.executor, m.todo_id,   m.params};
}

PendingMessage pending_message(db::WaitingMessage m) {
  PendingMessage p;
  p.chat_id = std::move(m.chat_id);
  p.chat_type = std::move(m.chat_type);
  p.sender_open_id = std::move(m.sender_open_id);
  p.text = std::move(m.text);
  p.prompt = std::move(m.prompt);
  p.trigger_type = std::move(m.trigger_type);
  p.executor = std::move(m.executor);
  p.message_id = std::move(m.message_id);
  p.bot_id = m.bot_id;
  p.todo_id = m.todo_id;
  p.params = std::move(m.params);
  p.polled = true;
  return p;
}

// A message a stop keeps apart for the next start: a polled one, whose row is stored processed.
bool kept_apart(const PendingMessage& m) { return m.message_id && m.polled; }

}  // namespace

std::size_t MessageDebounce::polled_unkept() const {
  MutexLock lock(mutex_);
  std::size_t polled = 0;
  for (const auto& [bot, queue] : due_)
    for (const auto& batch : queue.batches)
      for (std::size_t j = batch.next; j < batch.parts.size(); ++j)
        polled += std::count_if(batch.parts[j].begin(), batch.parts[j].end(), kept_apart);
  for (const auto& [key, entry] : pending_)
    polled += std::count_if(entry.messages.begin(), entry.messages.end(), kept_apart);
  return polled > kept_polled_ ? polled - kept_polled_ : 0;
}

std::size_t MessageDebounce::keep_unrun() {
  std::vector<Unrun> left;
  {
    MutexLock lock(mutex_);
    // The parts not started first: a chat's batch that was firing is older than the one that
    // waits, and the next start joins both in this order.
    for (const auto& [bot, queue] : due_)
      for (const auto& batch : queue.batches) {
        Unrun rest{{}, batch.parts.size() - batch.next, batch.parts.size()};
        for (std::size_t j = batch.next; j < batch.parts.size(); ++j)
          rest.messages.insert(rest.messages.end(), batch.parts[j].begin(), batch.parts[j].end());
        left.push_back(std::move(rest));
      }
    for (const auto& [key, entry] : pending_) left.push_back(Unrun{entry.messages, 0, 0});
  }
  // A live message's unprocessed row is its keeping; a polled one is stored processed.
  std::vector<db::WaitingMessage> kept;
  for (const auto& unrun : left)
    for (const auto& m : unrun.messages)
      if (kept_apart(m)) kept.push_back(waiting_message(m));
  auto stored = db::keep_waiting_messages(*db_, kept);
  if (stored) {
    MutexLock lock(mutex_);
    kept_polled_ = kept.size();
  } else {
    ZLOG_ERROR(kDebounceLog, "[debounce] could not keep {} waiting message(s) for the next start: {}", kept.size(),
               stored.error().to_string());
  }
  const char* fate = stored ? "kept to run at the next start" : "not kept, they will not run";
  for (const auto& unrun : left) {
    const PendingMessage& first = unrun.messages.front();
    if (unrun.parts_left == 0)
      ZLOG_WARN(kDebounceLog,
                "[debounce] {} message(s) of bot {} in chat {} not run: the server stopped while they waited out their "
                "quiet period ({}): {}",
                unrun.messages.size(), first.bot_id, first.chat_id, fate, message_ids_of(unrun.messages));
    else
      ZLOG_WARN(kDebounceLog,
                "[debounce] {} message(s) of bot {} in chat {} not run: the server stopped before {} of the batch's {} "
                "executions started ({}): {}",
                unrun.messages.size(), first.bot_id, first.chat_id, unrun.parts_left, unrun.parts, fate,
                message_ids_of(unrun.messages));
  }
  return stored ? 0 : kept.size();
}

std::size_t MessageDebounce::resume_kept(std::uint64_t max_age_secs) {
  auto kept = db::get_kept_messages(*db_);
  if (!kept) {
    ZLOG_ERROR(kDebounceLog, "[debounce] could not read the messages the last stop left waiting: {}",
               kept.error().to_string());
    return 0;
  }
  std::vector<std::string> dropped;
  std::map<Key, std::vector<std::string>> too_old;
  std::size_t pushed = 0;
  for (auto& k : *kept) {
    if (k.handled || k.live) {
      dropped.push_back(k.message.message_id);
    } else if (k.age_secs > 0 && static_cast<std::uint64_t>(k.age_secs) > max_age_secs) {
      too_old[Key{k.message.bot_id, k.message.chat_id}].push_back(k.message.message_id);
      dropped.push_back(k.message.message_id);
    } else {
      push(pending_message(std::move(k.message)));
      ++pushed;
    }
  }
  for (const auto& [key, ids] : too_old) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id;
    ZLOG_WARN(kDebounceLog,
              "[debounce] {} message(s) of bot {} in chat {} left waiting by the last stop are older than {} s and "
              "not run: {}",
              ids.size(), key.first, key.second, max_age_secs, list);
  }
  if (pushed > 0) ZLOG_INFO(kDebounceLog, "[debounce] {} message(s) left waiting by the last stop are run now", pushed);
  if (auto forgotten = db::forget_kept_messages(*db_, dropped); !forgotten)
    ZLOG_WARN(kDebounceLog, "[debounce] could not forget {} kept message(s): {}", dropped.size(),
              forgotten.error().to_string());
  return pushed;
}

void MessageDebounce::push(PendingMessage message) {
  Key key{message.bot_id, message.chat_id};
  const Clock::time_point arrived = message.arrived.value_or(timers_->now());
  std::weak_ptr<MessageDebounce> self = weak_from_this();
  // One step per key: append, retire the old timer, start the new one.
  MutexLock lock(mutex_);
  if (auto it = pending_.find(key); it != pending_.end() && !stopping_ && it->second.quiet &&
                                    arrived >= it->second.last_arrival + *it->second.quiet) {
    // The batch's quiet period passed before this message arrived (its call is late): it is due
    // now, and the message begins the next batch.
    if (it->second.cancel) it->second.cancel();
    commit(it);
    start_next_later(key.first, std::chrono::milliseconds(0), Ask::due);
  }
  Entry& entry = pending_[key];
  entry.messages.push_back(std::move(message));
  entry.last_arrival = std::max(entry.last_arrival, arrived);
  if (stopping_) return;  // collected only: the batch is reported at the stop, never run
  if (entry.cancel) entry.cancel();
  const std::uint64_t generation = next_generation_++;
  entry.generation = generation;
  std::string chat_type = entry.messages.front().chat_type;
  entry.cancel = timers_->after(key.first, std::chrono::milliseconds(0), [self, key, generation, chat_type]() mutable {
    if (auto d = self.lock()) d->look_up_quiet_period(std::move(key), generation, std::move(chat_type));
  });
}

void MessageDebounce::look_up_quiet_period(Key key, std::uint64_t generation, std::string chat_type) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.generation != generation) return;
  }
  auto secs = db::get_debounce_secs(*db_, key.first, chat_type);
  std::int64_t quiet = std::max<std::int64_t>(secs ? *secs : kDefaultDebounceSecs, 1);
  quiet = std::min<std::int64_t>(quiet, 366LL * 24 * 3600);  // keeps the milliseconds in range
  std::weak_ptr<MessageDebounce> self = weak_from_this();
  MutexLock lock(mutex_);
  if (stopping_) return;
  auto it = pending_.find(key);
  if (it == pending_.end() || it->second.generation != generation) return;
  Entry& entry = it->second;
  entry.quiet = std::chrono::seconds(quiet);
  // Counted from the last message's arrival, not from now.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(entry.last_arrival + *entry.quiet - timers_->now());
  entry.cancel =
      timers_->after(key.first, std::max(left, std::chrono::milliseconds(0)), [self, key, generation]() mutable {
        if (auto d = self.lock()) d->fire(std::move(key), generation);
      });
}

void MessageDebounce::commit(std::map<Key, Entry>::iterator it) {
  // Taking the entry out is the commit point: from here no push can reach this batch. A long
  // burst runs as several executions, in arrival order, each prompt small enough to be passed to
  // the agent as one program argument.
  const std::int64_t bot_id = it->first.first;
  auto parts = split_batch(std::move(it->second.messages), kMaxPromptBytes);
  pending_.erase(it);
  if (parts.empty()) return;
  if (parts.size() > 1)
    ZLOG_INFO(kDebounceLog, "[debounce] batch split into {} executions of at most {} prompt bytes each", parts.size(),
              kMaxPromptBytes);
  due_[bot_id].batches.push_back(DueBatch{std::move(parts), 0, false});
}

void MessageDebounce::fire(Key key, std::uint64_t generation) {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.generation != generation) return;
    commit(it);
  }
  start_next(key.first, Ask::due);
}

void MessageDebounce::start_next_later(std::int64_t bot_id, std::chrono::milliseconds delay, Ask ask) {
  std::weak_ptr<MessageDebounce> self = weak_from_this();
  timers_->after(bot_id, delay, [self, bot_id, ask] {
    if (auto d = self.lock()) d->start_next(bot_id, ask);
  });
}

void MessageDebounce::name_waiting(BotQueue& queue) {
  DueBatch& head = queue.batches.front();
  if (head.named_waiting) return;
  head.named_waiting = true;
  const auto& part = head.parts[head.next];
  const PendingMessage& first = part.front();
  ZLOG_WARN(kDebounceLog,
            "[debounce] {} message(s) of bot {} in chat {} wait for room: the running executions are at their "
            "bound, their execution starts once one has ended: {}",
            part.size(), first.bot_id, first.chat_id, message_ids_of(part));
}

std::size_t MessageDebounce::running_parts(BotQueue& queue) {
  std::erase_if(queue.runs, [&](std::int64_t record_id) { return !running_(record_id); });
  return queue.runs.size();
}

bool MessageDebounce::join_line(std::int64_t bot_id, BotQueue& queue) {
  const std::size_t mine = running_parts(queue);
  const auto place =
      std::find_if(room_line_.begin(), room_line_.end(),
                   [&](std::int64_t other) NO_THREAD_SAFETY_ANALYSIS { return running_parts(due_[other]) > mine; });
  const bool first = place == room_line_.begin();
  room_line_.insert(place, bot_id);
  name_waiting(queue);
  return first;
}

void MessageDebounce::pass_turn(std::int64_t bot_id, BotQueue& queue) {
  // The bot may have been put behind one that joined ahead of it while its part was starting.
  room_line_.erase(std::remove(room_line_.begin(), room_line_.end(), bot_id), room_line_.end());
  if (stopping_) return;
  if (!room_line_.empty()) {
    if (!queue.batches.empty()) join_line(bot_id, queue);
    start_next_later(room_line_.front(), std::chrono::milliseconds(0), Ask::turn);
  } else if (!queue.batches.empty()) {
    start_next_later(bot_id, std::chrono::milliseconds(0), Ask::due);
  }
}

void MessageDebounce::start_next(std::int64_t bot_id, Ask ask) {
  std::vector<PendingMessage> part;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    BotQueue& queue = due_[bot_id];
    if (ask == Ask::retry) queue.retry_pending = false;
    if (ask != Ask::due) queue.waiting_room = false;
    // One part at a time, in order: a part being started, or one refused at the bound, goes first.
    if (queue.starting || queue.waiting_room) return;
    const auto place = std::find(room_line_.begin(), room_line_.end(), bot_id);
    if (queue.batches.empty()) {
      if (place == room_line_.begin() && place != room_line_.end()) pass_turn(bot_id, queue);
      return;
    }
    // Bots take turns at the bound: while another waits for room ahead of it, this one waits too.
    if (!room_line_.empty() && place != room_line_.begin()) {
      if (place != room_line_.end() || !join_line(bot_id, queue)) return;
    }
    const DueBatch& head = queue.batches.front();
    part = head.parts[head.next];
    queue.starting = true;
    ++firing_;
  }
  StartResult started = execute_part(part);
  bool failed = false;
  {
    MutexLock lock(mutex_);
    BotQueue& queue = due_[bot_id];
    queue.starting = false;
    --firing_;
    DueBatch& head = queue.batches.front();
    if (started.at_bound && !stopping_) {
      // No room among the running executions: the part stays at the head, its messages
      // unprocessed, and is tried again (the bot's later batches wait behind it), the bot in the
      // line of those waiting for room.
      queue.waiting_room = true;
      if (std::find(room_line_.begin(), room_line_.end(), bot_id) == room_line_.end()) join_line(bot_id, queue);
      name_waiting(queue);
      if (!queue.retry_pending) {
        queue.retry_pending = true;
        start_next_later(bot_id, kRoomRetry, Ask::retry);
      }
    } else if (!started.record_id && stopping_) {
      // Refused by the server's stop: the part did not run, and its messages stay unprocessed.
    } else {
      failed = !started.record_id;
      head.named_waiting = false;
      if (++head.next == head.parts.size()) queue.batches.pop_front();
      if (started.record_id) queue.runs.push_back(*started.record_id);
      pass_turn(bot_id, queue);
    }
  }
  fired_.notify_all();
  if (!failed) return;
  const PendingMessage& last = part.back();
  ZLOG_WARN(kDebounceLog, "[debounce] failed to execute todo {}: {}", last.todo_id,
            "Internal(\"Failed to start execution\")");
  for (const auto& m : part) {
    if (!m.message_id) continue;
    if (auto marked = db::mark_feishu_message_processed(*db_, *m.message_id, m.todo_id, std::nullopt); !marked)
      ZLOG_WARN(kDebounceLog, "[debounce] failed to mark message {} after execution failure: {}", *m.message_id,
                marked.error().to_string());
  }
}

std::vector<std::vector<PendingMessage>> split_batch(std::vector<PendingMessage> batch, std::size_t max_prompt_bytes) {
  // The prompt of a part is the template of its last message with the merged text put in: its
  // size grows by a fixed number of bytes (the placeholders using the text) per byte of text.
  auto prompt_bytes = [](const PendingMessage& last, std::size_t merged_bytes) {
    std::map<std::string, std::string> params = last.params.value_or(std::map<std::string, std::string>{});
    params["content"] = params["message"] = "";
    const std::size_t empty = replace_placeholders(last.prompt, params).size();
    params["content"] = params["message"] = "x";
    const std::size_t per_byte = replace_placeholders(last.prompt, params).size() - empty;
    return empty + per_byte * merged_bytes;
  };
  std::vector<std::vector<PendingMessage>> parts;
  std::vector<PendingMessage> current;
  std::size_t merged = 0;
  for (auto& m : batch) {
    const std::size_t grown = current.empty() ? m.text.size() : merged + 5 + m.text.size();
    if (!current.empty() && prompt_bytes(m, grown) > max_prompt_bytes) {
      parts.push_back(std::move(current));
      current.clear();
      merged = m.text.size();
    } else {
      merged = grown;
    }
    current.push_back(std::move(m));
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

StartResult MessageDebounce::execute_part(const std::vector<PendingMessage>& batch) {
  const PendingMessage& last = batch.back();
  std::string merged = merge_texts(batch);
  std::map<std::string, std::string> params = last.params.value_or(std::map<std::string, std::string>{});
  params["content"] = merged;
  params["message"] = merged;

  RunTodoExecutionRequest request;
  request.prompt = last.prompt;
  request.trigger_type = last.trigger_type;
  request.executor = last.executor;
  request.todo_id = last.todo_id;
  request.params = std::move(params);
  request.wait_for_room = true;
  // The messages are marked processed with the run's record, in the same write: once the record
  // exists they never run again, and until then a kill leaves them waiting for the next start.
  for (const auto& m : batch)
    if (m.message_id) request.answered_messages.push_back(AnsweredMessage{*m.message_id, m.todo_id});
  return start_(std::move(request));
}

}  // namespace zub
