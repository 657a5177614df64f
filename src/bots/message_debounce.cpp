#include "bots/message_debounce.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "db/feishu_message.hpp"
#include "db/feishu_push_target.hpp"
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
                                                         std::shared_ptr<DebounceTimers> timers, Starter start) {
  std::shared_ptr<MessageDebounce> d(new MessageDebounce());
  d->db_ = std::move(db);
  d->timers_ = std::move(timers);
  if (!start) {
    start = [engine = std::move(engine)](RunTodoExecutionRequest request) { return engine->start(std::move(request)); };
  }
  d->start_ = std::move(start);
  return d;
}

std::size_t MessageDebounce::waiting() const {
  MutexLock lock(mutex_);
  return pending_.size();
}

bool MessageDebounce::stop(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  stopping_ = true;
  for (auto& [key, entry] : pending_) {
    if (entry.cancel) entry.cancel();
    entry.cancel = nullptr;
  }
  return fired_.wait_until(lock.native(), deadline, [&]() NO_THREAD_SAFETY_ANALYSIS { return firing_ == 0; });
}

namespace {
void warn_unrun(std::int64_t bot_id, const std::string& chat_id, std::size_t count) {
  ZLOG_WARN(kDebounceLog,
            "[debounce] {} message(s) of bot {} in chat {} not run: the server stopped while they waited out their "
            "quiet period (they stay stored, unprocessed)",
            count, bot_id, chat_id);
}
}  // namespace

std::size_t MessageDebounce::report_unrun() const {
  MutexLock lock(mutex_);
  for (const auto& [key, entry] : pending_) warn_unrun(key.first, key.second, entry.messages.size());
  return pending_.size();
}

void MessageDebounce::push(PendingMessage message) {
  Key key{message.bot_id, message.chat_id};
  std::weak_ptr<MessageDebounce> self = weak_from_this();
  // One step per key: append, retire the old timer, start the new one.
  MutexLock lock(mutex_);
  Entry& entry = pending_[key];
  entry.messages.push_back(std::move(message));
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
  it->second.cancel = timers_->after(key.first, std::chrono::seconds(quiet), [self, key, generation]() mutable {
    if (auto d = self.lock()) d->fire(std::move(key), generation);
  });
}

void MessageDebounce::fire(Key key, std::uint64_t generation) {
  std::vector<PendingMessage> batch;
  {
    // Taking the entry out is the commit point: from here no push can reach this batch.
    MutexLock lock(mutex_);
    if (stopping_) return;
    auto it = pending_.find(key);
    if (it == pending_.end() || it->second.generation != generation) return;
    batch = std::move(it->second.messages);
    pending_.erase(it);
    ++firing_;
  }
  execute(std::move(batch));
  {
    MutexLock lock(mutex_);
    --firing_;
  }
  fired_.notify_all();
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

void MessageDebounce::execute(std::vector<PendingMessage> batch) {
  if (batch.empty()) return;
  // A long burst runs as several executions, in arrival order, each prompt small enough to be
  // passed to the agent as one program argument.
  auto parts = split_batch(std::move(batch), kMaxPromptBytes);
  if (parts.size() > 1)
    ZLOG_INFO(kDebounceLog, "[debounce] batch split into {} executions of at most {} prompt bytes each", parts.size(),
              kMaxPromptBytes);
  for (auto& part : parts) execute_part(std::move(part));
}

void MessageDebounce::execute_part(std::vector<PendingMessage> batch) {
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
  StartResult started = start_(std::move(request));

  if (!started.record_id) {
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      stopping = stopping_;
    }
    // Refused by the server's stop: the batch did not run, and its messages stay unprocessed.
    if (stopping) {
      warn_unrun(last.bot_id, last.chat_id, batch.size());
      return;
    }
    ZLOG_WARN(kDebounceLog, "[debounce] failed to execute todo {}: {}", last.todo_id,
              "Internal(\"Failed to start execution\")");
  }
  for (const auto& m : batch) {
    if (!m.message_id) continue;
    auto marked = db::mark_feishu_message_processed(*db_, *m.message_id, m.todo_id, started.record_id);
    if (marked) continue;
    if (started.record_id)
      ZLOG_WARN(kDebounceLog, "[debounce] failed to mark message {} as processed: {}", *m.message_id,
                marked.error().to_string());
    else
      ZLOG_WARN(kDebounceLog, "[debounce] failed to mark message {} after execution failure: {}", *m.message_id,
                marked.error().to_string());
  }
}

}  // namespace zub
