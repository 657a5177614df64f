// The platform calls of one bot's message handling (reactions and command replies), made one
// after another without a thread of their own, so that a platform slow to answer them never
// holds up the handling of the messages. Every running bot has its own worker, so one bot's hung
// call never delays or skips another bot's.
// A BotOutbound around another one. `mark_message` queues a message's marker reaction and
// returns at once; its `added` is called once the addition's call has ended, with the reaction's
// id (never for a mark skipped). `unmark_message` queues its removal, made after the reaction
// (nothing when it was never made), its `removed` called once the removal's call has ended. While
// a call has been with the platform for longer than `wait`, a mark is skipped, and so is one
// whose call has not started yet when its message is unmarked.
// `send_text` (the command replies) is queued and returns at once. `add_reaction` hands the call
// to the worker and waits for its answer at most `wait` (on `waits`, running its posted calls
// meanwhile); past that the message goes unmarked. A call that was made and not answered in time
// is logged at WARN; a reaction that was never sent (earlier calls still waiting, or a caller gave
// up waiting and no call has ended since) is skipped, and skips are logged at INFO at most once a
// minute with their count. A reaction whose answer comes after its caller stopped waiting is
// removed again at once, so no marker stays behind. `delete_reaction` is queued and returns at
// once; the calls are made in order, so a removal always follows its addition;
// `delete_reaction_async` is the same, its `done` called once the removal's call has ended (never
// for a removal dropped or left unmade). At most `max_queued` calls wait; beyond that a mark is
// skipped, and a removal or a text dropped with a WARN line. The calls go through the inner
// outbound's asynchronous calls (on the outbound client context): the first is made by the
// caller that queued it, each next one by the end of the one before. The completions are called
// where the calls end (the outbound client context, or the caller's thread when a call ends at
// once). `send_raw` passes straight through. Thread-safe; the destructor never waits: a call in
// progress ends on its own (bounded by the HTTP client's time-out), removals and texts already
// queued are still made after it, additions are not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bots/answer_wait.hpp"
#include "bots/bot_outbound.hpp"
#include "common/counted_log.hpp"
#include "common/mutex.hpp"

namespace zub {

class ReactionWorker : public BotOutbound {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kDefaultWait{3000};
  static constexpr std::size_t kDefaultMaxQueued = 10000;

  // `clock` (tests) times the skip lines; empty: the steady clock. `waits`: what the callers of
  // add_reaction wait on; empty: a wait of the worker's own.
  explicit ReactionWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait = kDefaultWait,
                          std::size_t max_queued = kDefaultMaxQueued, Clock clock = {},
                          std::shared_ptr<AnswerWait> waits = nullptr);
  ~ReactionWorker() override;
  ReactionWorker(const ReactionWorker&) = delete;
  ReactionWorker& operator=(const ReactionWorker&) = delete;

  void send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                 const std::string& text) override;
  Expected<void, std::string> send_raw(std::int64_t bot_id, const std::string& receive_id,
                                       const std::string& receive_id_type, const std::string& text) override;
  std::optional<std::string> add_reaction(std::int64_t bot_id, const std::string& message_id,
                                          const std::string& emoji_type) override;
  void delete_reaction(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id) override;
  void delete_reaction_async(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                             std::function<void()> done) override;
  std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                             const std::string& emoji_type, ReactionAdded added = {}) override;
  void unmark_message(const std::shared_ptr<ReactionMark>& mark, std::function<void()> removed = {}) override;

 private:
  struct Job {
    bool add = true;
    bool text = false;  // a text to send (argument: the text)
    std::int64_t bot_id = 0;
    std::string message_id;  // a text's receive id
    std::string argument;    // the emoji type to add, the reaction id to remove, or the text
    std::string receive_id_type;
    std::shared_ptr<Job> of;  // a removal of the reaction this addition makes (its id once made)
    bool started = false;     // handed to the platform
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting
    std::optional<std::string> reaction_id;
    std::function<void()> removed;  // a removal's completion, called once its call has ended
    ReactionAdded added;            // a mark's completion, called once its addition's call has ended
  };
  // What the calls in progress share with the callers; it outlives the worker object while a
  // call is still in progress.
  struct Shared {
    std::shared_ptr<BotOutbound> inner;
    std::shared_ptr<AnswerWait> waits;  // told when a call ends
    Mutex mutex;
    std::deque<std::shared_ptr<Job>> queue GUARDED_BY(mutex);
    bool stalled GUARDED_BY(mutex) = false;  // a caller gave up waiting and no call has ended since
    bool calling GUARDED_BY(mutex) = false;  // a call is with the platform (the next follows its end)
    std::chrono::steady_clock::time_point call_since GUARDED_BY(mutex);  // when the call under way began
  };
  // A call has been with the platform for longer than the wait: marks asked for now are skipped.
  bool stuck(Shared& s) const REQUIRES(s.mutex);

  // Queues the job; true when no call is in progress, so the caller makes the calls.
  static bool queue(Shared& s, std::shared_ptr<Job> job) REQUIRES(s.mutex);
  // Makes the queued calls one at a time until one does not end at once (its end goes on) or
  // none is left.
  static void make_calls(const std::shared_ptr<Shared>& shared);
  static void call_ended(Shared& s, Job& job, std::optional<std::string> reaction_id);
  // Queues a removal or a text: false (with a WARN line) when too many calls wait.
  bool queue_or_drop(std::shared_ptr<Job> job);

  const std::chrono::milliseconds wait_;
  const std::size_t max_queued_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  CountedLog skips_;  // reactions never sent, each noted with its bot's "[feishu:N]"
};

}  // namespace zub
