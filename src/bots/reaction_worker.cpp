/*
 * Chains a bot's reaction and text calls one at a time: `calling` marks the chain as running, the
 * caller that finds it clear starts it through make_calls, and a call that ends late resumes it.
 * The queue, the flags and the jobs' results sit in Shared under one mutex, released before the
 * skip notes, make_calls and the inner calls, since the completions take it again. An addition
 * given up before it starts is only flagged, and make_calls discards it at the front of the queue.
 * Marks judge a slow platform by the age of the call under way, add_reaction by `stalled`.
 */
#include "bots/reaction_worker.hpp"

#include <atomic>

#include "common/log.hpp"

namespace zub {

namespace reaction_worker_impl {
constexpr const char* kTarget = "zub::services::feishu_outbound";
}  // namespace reaction_worker_impl

// The clock times the skip lines alone: deadlines and the age of a call are read from the steady
// clock directly, so a clock given here moves neither.
ReactionWorker::ReactionWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait,
                               std::size_t max_queued, Clock clock, std::shared_ptr<AnswerWait> waits)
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
  shared_->waits = waits ? std::move(waits) : std::make_shared<AnswerWait>();
}

bool ReactionWorker::queue(Shared& s, std::shared_ptr<Job> job) {
  s.queue.push_back(std::move(job));
  if (s.calling) return false;
  s.calling = true;
  // Set here as well as in make_calls: until the first call starts, stuck() would otherwise
  // measure from the last call of an earlier run, perhaps minutes old, and skip a mark needlessly.
  s.call_since = std::chrono::steady_clock::now();
  return true;
}

// A call in progress holds Shared through its completion, so the chain runs on without this
// object. A removal whose addition is erased here stays queued, finds no reaction id and is passed
// over in make_calls.
ReactionWorker::~ReactionWorker() {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mutex);
    // Nobody waits for an addition any more; a removal still takes its marker away.
    std::erase_if(s.queue, [](const std::shared_ptr<Job>& job) { return job->add; });
  }
  skips_.flush();
}

namespace reaction_worker_impl {
std::string bot_tag(std::int64_t bot_id) { return "[feishu:" + std::to_string(bot_id) + "]"; }
}  // namespace reaction_worker_impl

void ReactionWorker::send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text) {
  auto job = std::make_shared<Job>();
  job->add = false;
  job->text = true;
  job->bot_id = bot_id;
  job->message_id = receive_id;
  job->receive_id_type = receive_id_type;
  job->argument = text;
  queue_or_drop(std::move(job));
}

bool ReactionWorker::queue_or_drop(std::shared_ptr<Job> job) {
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  // The call under way has already left the queue: with max_queued_ at 10000, one call can run
  // while 10000 wait. A job refused here never has its `removed` called.
  if (s.queue.size() >= max_queued_) {
    if (job->text)
      ZLOG_WARN(reaction_worker_impl::kTarget, "[feishu:{}] reply to {} dropped: {} calls waiting", job->bot_id,
                job->message_id, s.queue.size());
    else
      ZLOG_WARN(reaction_worker_impl::kTarget,
                "[feishu:{}] removal of reaction {} on {} dropped: {} reaction calls waiting", job->bot_id,
                job->argument, job->message_id, s.queue.size());
    return false;
  }
  const bool first = queue(s, std::move(job));
  lock.unlock();
  if (first) make_calls(shared_);
  return true;
}

namespace reaction_worker_impl {
// A mark made through the worker: its addition, queued or made.
struct WorkerMark : ReactionMark {
  // Holds a Job, untyped because that type is private to the worker; unmark_message casts it back.
  // It stays empty for a skipped mark, which makes unmarking it do nothing.
  std::shared_ptr<void> add;
};
}  // namespace reaction_worker_impl

std::shared_ptr<ReactionMark> ReactionWorker::mark_message(std::int64_t bot_id, const std::string& message_id,
                                                           const std::string& emoji_type, ReactionAdded added) {
  auto mark = std::make_shared<reaction_worker_impl::WorkerMark>();
  mark->bot_id = bot_id;
  mark->message_id = message_id;
  auto job = std::make_shared<Job>();
  job->add = true;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = emoji_type;
  job->added = std::move(added);
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.queue.size() >= max_queued_ || stuck(s)) {
    lock.unlock();
    skips_.note(reaction_worker_impl::bot_tag(bot_id));
    return mark;
  }
  mark->add = job;
  const bool first = queue(s, std::move(job));
  lock.unlock();
  if (first) make_calls(shared_);
  return mark;
}

bool ReactionWorker::stuck(Shared& s) const {
  // call_since keeps its old value once the queue runs dry, so it means something only while
  // `calling` is set.
  return s.calling && std::chrono::steady_clock::now() - s.call_since > wait_;
}

void ReactionWorker::unmark_message(const std::shared_ptr<ReactionMark>& mark, std::function<void()> removed) {
  auto* made = dynamic_cast<reaction_worker_impl::WorkerMark*>(mark.get());
  if (!made || !made->add) return;
  auto add = std::static_pointer_cast<Job>(made->add);
  {
    Shared& s = *shared_;
    MutexLock lock(s.mutex);
    // Both conditions matter: an addition waiting behind a prompt call is still made and then
    // removed, while one already started may yet leave a reaction, so its removal is queued
    // however long it takes.
    if (!add->started && stuck(s)) {
      // Never sent: the platform has been busy with an earlier call for long, and the handling is
      // over.
      add->abandoned = true;
      lock.unlock();
      skips_.note(reaction_worker_impl::bot_tag(add->bot_id));
      return;
    }
  }
  auto removal = std::make_shared<Job>();
  removal->add = false;
  removal->bot_id = add->bot_id;
  removal->message_id = add->message_id;
  removal->of = std::move(add);
  removal->removed = std::move(removed);
  queue_or_drop(std::move(removal));
}

// Not ordered against the queue: a text sent this way can overtake one queued earlier by
// send_text.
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
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  MutexLock lock(s.mutex);
  if (s.stalled || s.queue.size() >= max_queued_) {
    lock.unlock();
    skips_.note(reaction_worker_impl::bot_tag(bot_id));
    return std::nullopt;
  }
  const bool first = queue(s, job);
  lock.unlock();
  if (first) make_calls(shared_);
  // The mutex must be free here: the condition takes it, and so does call_ended to record the
  // answer.
  const bool answered = s.waits->wait_until(deadline, [&] {
    MutexLock done(s.mutex);
    return job->done;
  });
  lock.lock();
  // The answer can land between the time-out and this lock, so `done` is read again. As
  // `abandoned` is set under the same lock, call_ended either came first and its id is returned,
  // or comes later and sees the flag.
  if (answered || job->done) return job->reaction_id;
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
  delete_reaction_async(bot_id, message_id, reaction_id, nullptr);
}

void ReactionWorker::delete_reaction_async(std::int64_t bot_id, const std::string& message_id,
                                           const std::string& reaction_id, std::function<void()> done) {
  auto job = std::make_shared<Job>();
  job->removed = std::move(done);
  job->add = false;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = reaction_id;
  queue_or_drop(std::move(job));
}

void ReactionWorker::make_calls(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      MutexLock lock(s.mutex);
      // A job whose caller went on without it is not made at all.
      while (!s.queue.empty() && s.queue.front()->abandoned) s.queue.pop_front();
      if (s.queue.empty()) {
        // Cleared under the lock that saw the queue empty: a job queued a moment later gets true
        // from queue() and starts a new chain instead of being stranded.
        s.calling = false;
        return;
      }
      job = std::move(s.queue.front());
      s.queue.pop_front();
      // The removal of a mark: of the reaction its addition made, nothing when it made none.
      if (job->of) {
        // The addition was queued earlier, so its outcome is settled by now. Without an id nothing
        // is sent and `removed` is not called.
        if (!job->of->reaction_id) continue;
        job->argument = *job->of->reaction_id;
        job->of = nullptr;
      }
      job->started = true;
      s.call_since = std::chrono::steady_clock::now();
    }
    // The call may end before it returns (then this loop makes the next) or later, on the client
    // context (then its end makes the next): whichever of the two comes second goes on.
    auto turn = std::make_shared<std::atomic<int>>(0);  // 1: the call returned; 2: it ended
    // The id must be recorded by call_ended before the chain goes on, because the next job may be
    // the removal that reads it. The completions run without the mutex and while `calling` is set,
    // so a job they queue simply waits its turn.
    auto ended = [shared, job, turn](std::optional<std::string> reaction_id) {
      if (job->added) job->added(reaction_id);
      call_ended(*shared, *job, std::move(reaction_id));
      if (job->removed) job->removed();
      if (turn->exchange(2) == 1) make_calls(shared);
    };
    if (job->text)
      s.inner->send_text_async(job->bot_id, job->message_id, job->receive_id_type, job->argument,
                               [ended] { ended(std::nullopt); });
    else if (job->add)
      s.inner->add_reaction_async(job->bot_id, job->message_id, job->argument, ended);
    else
      s.inner->delete_reaction_async(job->bot_id, job->message_id, job->argument, [ended] { ended(std::nullopt); });
    // A call ended at once has left 2 here, and the loop goes on without recursing. Otherwise this
    // leaves 1 and returns, and the end, reading 1, calls make_calls.
    if (turn->exchange(1) != 2) return;
  }
}

void ReactionWorker::call_ended(Shared& s, Job& job, std::optional<std::string> reaction_id) {
  {
    MutexLock lock(s.mutex);
    s.stalled = false;
    job.done = true;
    job.reaction_id = reaction_id;
    // Nobody will remove a reaction whose caller stopped waiting for it: it is removed next.
    if (job.abandoned && job.add && reaction_id) {
      auto removal = std::make_shared<Job>();
      removal->add = false;
      removal->bot_id = job.bot_id;
      removal->message_id = job.message_id;
      removal->argument = *reaction_id;
      // `calling` is still set, so the chain picks this up as its next call, whatever max_queued_
      // says.
      s.queue.push_front(std::move(removal));
    }
  }
  s.waits->notify();
}

}  // namespace zub
