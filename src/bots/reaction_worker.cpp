#include "bots/reaction_worker.hpp"

#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace zub {

namespace reaction_worker_impl {
constexpr const char* kTarget = "zub::services::feishu_outbound";
}  // namespace reaction_worker_impl

ReactionWorker::ReactionWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait,
                               std::size_t max_queued, Clock clock)
    : wait_(wait),
      max_queued_(max_queued),
      skips_(
          [](std::uint64_t count, const std::string& bot) {
            ZLOG_INFO(reaction_worker_impl::kTarget,
                      "{} {} reaction(s) skipped, messages left unmarked: earlier reaction calls were still waiting",
                      bot, count);
          },
          clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  shared_->inner = std::move(inner);
}

void ReactionWorker::queue(Shared& s, std::shared_ptr<Job> job, const std::shared_ptr<Shared>& shared) {
  s.queue.push_back(std::move(job));
  s.work.notify_one();
  if (s.working) return;
  s.working = true;
  std::thread(run, shared).detach();
}

ReactionWorker::~ReactionWorker() {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mutex);
    s.stopping = true;
    // Nobody waits for an addition any more; a removal still takes its marker away.
    std::erase_if(s.queue, [](const std::shared_ptr<Job>& job) { return job->add; });
  }
  s.work.notify_all();
  skips_.flush();
}

namespace reaction_worker_impl {
std::string bot_tag(std::int64_t bot_id) { return "[feishu:" + std::to_string(bot_id) + "]"; }
}  // namespace reaction_worker_impl

void ReactionWorker::send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text) {
  shared_->inner->send_text(bot_id, receive_id, receive_id_type, text);
}

Expected<void, std::string> ReactionWorker::send_raw(std::int64_t bot_id, const std::string& receive_id,
                                                     const std::string& receive_id_type, const std::string& text) {
  return shared_->inner->send_raw(bot_id, receive_id, receive_id_type, text);
}

std::optional<std::string> ReactionWorker::add_reaction(std::int64_t bot_id, const std::string& message_id,
                                                        const std::string& emoji_type) {
  auto job = std::make_shared<Job>();
  job->add = true;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = emoji_type;
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.stalled || s.queue.size() >= max_queued_) {
    lock.unlock();
    skips_.note(reaction_worker_impl::bot_tag(bot_id));
    return std::nullopt;
  }
  queue(s, job, shared_);
  const bool answered = s.done.wait_for(lock.native(), wait_, [&] { return job->done; });
  if (answered) return job->reaction_id;
  job->abandoned = true;
  s.stalled = true;
  // Still queued behind earlier calls: never sent, so it is a skip rather than a call unanswered.
  if (!job->started) {
    lock.unlock();
    skips_.note(reaction_worker_impl::bot_tag(bot_id));
    return std::nullopt;
  }
  ZLOG_WARN(reaction_worker_impl::kTarget, "[feishu:{}] reaction on {} not answered within {} ms, going on without it",
            bot_id, message_id, wait_.count());
  return std::nullopt;
}

void ReactionWorker::delete_reaction(std::int64_t bot_id, const std::string& message_id,
                                     const std::string& reaction_id) {
  auto job = std::make_shared<Job>();
  job->add = false;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = reaction_id;
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.queue.size() >= max_queued_) {
    ZLOG_WARN(reaction_worker_impl::kTarget,
              "[feishu:{}] removal of reaction {} on {} dropped: {} reaction calls waiting", bot_id, reaction_id,
              message_id, s.queue.size());
    return;
  }
  queue(s, std::move(job), shared_);
}

void ReactionWorker::run(std::shared_ptr<Shared> shared) {
  name_this_thread("bot-react");
  Shared& s = *shared;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      MutexLock lock(s.mutex);
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (!s.stopping && s.queue.empty() && s.work.wait_until(lock.native(), until) == std::cv_status::no_timeout) {
      }
      if (s.queue.empty()) {  // stopping, and every removal made; or nothing to do for a while
        s.working = false;
        return;
      }
      job = std::move(s.queue.front());
      s.queue.pop_front();
      if (job->abandoned) continue;  // its caller went on without it: not made at all
      job->started = true;
    }
    std::optional<std::string> id;
    if (job->add)
      id = s.inner->add_reaction(job->bot_id, job->message_id, job->argument);
    else
      s.inner->delete_reaction(job->bot_id, job->message_id, job->argument);
    bool late = false;
    {
      MutexLock lock(s.mutex);
      s.stalled = false;
      job->done = true;
      job->reaction_id = id;
      late = job->abandoned;
    }
    s.done.notify_all();
    // Nobody will remove a reaction whose caller stopped waiting for it: remove it now.
    if (late && id) s.inner->delete_reaction(job->bot_id, job->message_id, *id);
  }
}

}  // namespace zub
