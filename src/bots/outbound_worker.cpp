/*
 * Makes the outgoing platform calls (texts, reaction additions and removals) one at a time, in the
 * order they were queued. Requests become Jobs in a bounded queue held in Shared; a thread that
 * queues a job while no call is under way runs make_calls, which goes on until the queue is empty
 * or a call is left to end later. A full queue turns new jobs away, and an addition is also
 * skipped when the current call has lasted too long. Shared is reference-counted, so a call under
 * way can outlive the worker.
 */
#include "bots/outbound_worker.hpp"

#include <atomic>

#include "common/log.hpp"

namespace zub {

namespace outbound_worker_impl {
constexpr const char* kTarget = "zub::services::feishu_outbound";

std::string bot_tag(std::int64_t bot_id) { return "[feishu:" + std::to_string(bot_id) + "]"; }

// A mark made through the worker: its addition, queued or made.
struct WorkerMark : ReactionMark {
  // Stays null when mark_message skipped the addition, which makes a later unmark do nothing.
  // unmark_message casts it back to Job, so nothing else may be stored here.
  std::shared_ptr<void> add;
};
}  // namespace outbound_worker_impl

namespace ow_impl = outbound_worker_impl;

OutboundWorker::OutboundWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait,
                               std::size_t max_queued, Clock clock)
    : wait_(wait),
      max_queued_(max_queued),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      skips_(
          [](std::uint64_t count, const std::string& bot) {
            ZLOG_INFO(ow_impl::kTarget,
                      "{} {} reaction(s) skipped, messages left unmarked: earlier reaction calls were still waiting",
                      bot, count);
          },
          clock_) {
  shared_->inner = std::move(inner);
}

// A call under way keeps Shared alive, and the texts and removals still queued follow it after the
// worker is gone. An addition taken out here never runs its callback, and a removal that refers to
// it finds no reaction id and makes no call.
OutboundWorker::~OutboundWorker() {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mutex);
    // Nobody waits for an addition any more; a removal still takes its marker away.
    std::erase_if(s.queue, [](const std::shared_ptr<Job>& job) { return job->kind == Kind::add; });
  }
  skips_.flush();
  MutexLock lock(drops_mutex_);
  for (auto& [target, log] : dropped_texts_) log->flush();
}

// The caller holds s.mutex. True means no call was under way: the caller must then release the
// lock and run make_calls, otherwise the queue stands still, because calling is already set and
// later callers only append.
bool OutboundWorker::queue(Shared& s, std::shared_ptr<Job> job) {
  s.queue.push_back(std::move(job));
  if (s.calling) return false;
  s.calling = true;
  s.call_since = std::chrono::steady_clock::now();
  return true;
}

// Measures the current call alone, since call_since restarts with each one: a long queue of quick
// calls does not count as stuck.
bool OutboundWorker::stuck(Shared& s) const {
  return s.calling && std::chrono::steady_clock::now() - s.call_since > wait_;
}

void OutboundWorker::send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                               const std::string& text) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::text;
  job->bot_id = bot_id;
  job->message_id = receive_id;
  job->receive_id_type = receive_id_type;
  job->argument = text;
  queue_or_drop(std::move(job));
}

void OutboundWorker::delete_reaction(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                                     std::function<void()> done) {
  auto job = std::make_shared<Job>();
  job->kind = Kind::remove;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = reaction_id;
  job->removed = std::move(done);
  queue_or_drop(std::move(job));
}

// The bound counts the jobs still waiting, not the one already taken out for its call: with
// max_queued_ at 2, one call under way and two jobs waiting, the next job is dropped. A dropped
// job's callback is not run.
bool OutboundWorker::queue_or_drop(std::shared_ptr<Job> job) {
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.queue.size() >= max_queued_) {
    const std::size_t waiting = s.queue.size();
    lock.unlock();
    if (job->kind == Kind::text)
      note_dropped_text(*job);
    else
      ZLOG_WARN(ow_impl::kTarget, "[feishu:{}] removal of reaction {} on {} dropped: {} calls waiting", job->bot_id,
                job->argument, job->message_id, waiting);
    return false;
  }
  const bool first = queue(s, std::move(job));
  lock.unlock();
  if (first) make_calls(shared_);
  return true;
}

void OutboundWorker::note_dropped_text(const Job& job) {
  const std::string target =
      ow_impl::bot_tag(job.bot_id) + " text(s) to " + job.message_id + " (" + job.receive_id_type + ")";
  MutexLock lock(drops_mutex_);
  // One counter per bot, receiver and id type, made at the first drop, so each report names a
  // single target.
  auto& log = dropped_texts_[target];
  if (!log)
    log = std::make_unique<CountedLog>(
        [max = max_queued_](std::uint64_t count, const std::string& what) {
          ZLOG_WARN(ow_impl::kTarget, "{} dropped, {} of them: the bot's {} queued calls were waiting", what, count,
                    max);
        },
        clock_);
  log->note(target);
}

std::shared_ptr<ReactionMark> OutboundWorker::mark_message(std::int64_t bot_id, const std::string& message_id,
                                                           const std::string& emoji_type, ReactionAdded added) {
  auto mark = std::make_shared<ow_impl::WorkerMark>();
  mark->bot_id = bot_id;
  mark->message_id = message_id;
  auto job = std::make_shared<Job>();
  job->kind = Kind::add;
  job->bot_id = bot_id;
  job->message_id = message_id;
  job->argument = emoji_type;
  job->added = std::move(added);
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.queue.size() >= max_queued_ || stuck(s)) {
    lock.unlock();
    skips_.note(ow_impl::bot_tag(bot_id));
    return mark;
  }
  mark->add = job;
  const bool first = queue(s, std::move(job));
  lock.unlock();
  if (first) make_calls(shared_);
  return mark;
}

void OutboundWorker::unmark_message(const std::shared_ptr<ReactionMark>& mark, std::function<void()> removed) {
  auto* made = dynamic_cast<ow_impl::WorkerMark*>(mark.get());
  if (!made || !made->add) return;
  auto add = std::static_pointer_cast<Job>(made->add);
  {
    Shared& s = *shared_;
    MutexLock lock(s.mutex);
    // started is set under this same lock, so an addition seen unstarted here cannot go out once
    // skipped is set. One that has started may still put up its reaction, so its removal is queued
    // however long the call takes.
    if (!add->started && stuck(s)) {
      // Never sent: the platform has been busy with an earlier call for long, and the handling is
      // over.
      add->skipped = true;
      lock.unlock();
      skips_.note(ow_impl::bot_tag(add->bot_id));
      return;
    }
  }
  auto removal = std::make_shared<Job>();
  removal->kind = Kind::remove;
  removal->bot_id = add->bot_id;
  removal->message_id = add->message_id;
  removal->of = std::move(add);
  removal->removed = std::move(removed);
  queue_or_drop(std::move(removal));
}

void OutboundWorker::make_calls(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      MutexLock lock(s.mutex);
      // An addition given up before it started is not made at all.
      while (!s.queue.empty() && s.queue.front()->skipped) s.queue.pop_front();
      if (s.queue.empty()) {
        // Cleared under the lock that saw the queue empty, so a job queued afterwards finds no
        // call under way and its caller starts the loop again; none is left behind.
        s.calling = false;
        return;
      }
      job = std::move(s.queue.front());
      s.queue.pop_front();
      // The removal of a mark: of the reaction its addition made, nothing when it made none.
      if (job->of) {
        // The addition was queued before its removal and calls do not overlap, so any reaction id
        // it got is stored by now.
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
    auto ended = [shared, job, turn](std::optional<std::string> reaction_id) {
      // The callbacks run without the lock, so they may queue further jobs; calling is still set,
      // so those are only appended and no second loop starts.
      if (job->added) job->added(reaction_id);
      {
        // Stored before the turn is handed on, because the next job may be the removal that needs
        // this id.
        MutexLock lock(shared->mutex);
        job->reaction_id = std::move(reaction_id);
      }
      if (job->removed) job->removed();
      if (turn->exchange(2) == 1) make_calls(shared);
    };
    switch (job->kind) {
      case Kind::text:
        s.inner->send_text_async(job->bot_id, job->message_id, job->receive_id_type, job->argument,
                                 [ended] { ended(std::nullopt); });
        break;
      case Kind::add:
        s.inner->add_reaction_async(job->bot_id, job->message_id, job->argument, ended);
        break;
      case Kind::remove:
        s.inner->delete_reaction_async(job->bot_id, job->message_id, job->argument, [ended] { ended(std::nullopt); });
        break;
    }
    // When the call ends before returning, ended swaps 0 for 2, this line reads 2 and the loop
    // goes on without recursion. When it returns first, this line reads 0 and leaves, and ended
    // later reads 1 and calls make_calls.
    if (turn->exchange(1) != 2) return;
  }
}

}  // namespace zub
