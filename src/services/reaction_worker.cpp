/*
 * Makes reaction calls on one thread of its own, so that a slow one holds up its caller for about
 * wait_ at most; texts go straight to inner_ on the caller's thread. Adding and removing queue
 * jobs that run() takes in order: an add waits for its result, a removal does not. The queue, the
 * flags and the jobs' outcomes are shared under mutex_.
 */
#include "services/reaction_worker.hpp"

#include "common/log.hpp"

namespace zub {

namespace reaction_worker_impl {
constexpr const char* kTarget = "zub::services::feishu_outbound";
}  // namespace reaction_worker_impl

ReactionWorker::ReactionWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait,
                               std::size_t max_queued)
    : inner_(std::move(inner)), wait_(wait), max_queued_(max_queued) {
  // Started in the body, when every member is constructed, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

ReactionWorker::~ReactionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The join waits for a call under way; jobs still queued are not made, since run() looks at
  // stopping_ first.
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReactionWorker::send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text) {
  inner_->send_text(bot_id, receive_id, receive_id_type, text);
}

Expected<void, std::string> ReactionWorker::send_raw(std::int64_t bot_id, const std::string& receive_id,
                                                     const std::string& receive_id_type, const std::string& text) {
  return inner_->send_raw(bot_id, receive_id, receive_id_type, text);
}

std::optional<std::string> ReactionWorker::add_reaction(std::int64_t bot_id, const std::string& message_id,
                                                        const std::string& emoji_type) {
  auto job = std::make_shared<Job>();
  job->add = true;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = emoji_type;
  std::unique_lock lock(mutex_);
  // After one add has timed out, later ones return at once instead of each waiting wait_ again.
  if (stalled_ || queue_.size() >= max_queued_) {
    ZLOG_DEBUG(reaction_worker_impl::kTarget, "[feishu:{}] reaction on {} skipped: earlier reactions are still waiting",
               bot_id, message_id);
    return std::nullopt;
  }
  queue_.push_back(job);
  work_.notify_one();
  // Waiting releases the mutex, which run() needs to take the job. All callers share done_, so
  // each checks its own job.
  if (!done_.wait_for(lock, wait_, [&] { return job->done; })) {
    job->abandoned = true;
    stalled_ = true;
    ZLOG_WARN(reaction_worker_impl::kTarget, "[feishu:{}] reaction on {} not answered within {} ms, going on without it",
              bot_id, message_id, wait_.count());
    return std::nullopt;
  }
  return job->reaction_id;
}

void ReactionWorker::delete_reaction(std::int64_t bot_id, const std::string& message_id,
                                     const std::string& reaction_id) {
  auto job = std::make_shared<Job>();
  job->add = false;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = reaction_id;
  std::lock_guard lock(mutex_);
  // A stall does not refuse a removal, as nobody waits for it; only a full queue does.
  if (queue_.size() >= max_queued_) {
    ZLOG_WARN(reaction_worker_impl::kTarget, "[feishu:{}] removal of reaction {} on {} dropped: {} reaction calls waiting",
              bot_id, reaction_id, message_id, queue_.size());
    return;
  }
  queue_.push_back(std::move(job));
  work_.notify_one();
}

void ReactionWorker::run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job->abandoned) continue;  // its caller went on without it: not made at all
    }
    // Called without the mutex, so that callers can still queue jobs or give up meanwhile.
    std::optional<std::string> id;
    if (job->add) id = inner_->add_reaction(job->bot_id, job->message_id, job->argument);
    else inner_->delete_reaction(job->bot_id, job->message_id, job->argument);
    bool late = false;
    {
      std::lock_guard lock(mutex_);
      // Any call that returns, a removal too, lets adds in again. Setting done and reading
      // abandoned under one lock leaves no gap: a caller timing out either is seen here as late or
      // finds its result.
      stalled_ = false;
      job->done = true;
      job->reaction_id = id;
      late = job->abandoned;
    }
    done_.notify_all();
    // Nobody will remove a reaction whose caller stopped waiting for it: remove it now.
    if (late && id) inner_->delete_reaction(job->bot_id, job->message_id, *id);
  }
}

}  // namespace zub
