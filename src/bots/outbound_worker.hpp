// One bot's platform calls (its messages' reactions, its command replies and the texts pushed to
// its chat), made one after another in the order queued, without a thread of their own, so that a
// platform slow to answer them never holds up the handling of the messages, nor any other bot's
// calls: every bot has a worker of its own, kept across its restarts.
// A BotReplies over a BotOutbound. `mark_message` queues a message's marker reaction and returns
// at once; its `added` is called once the addition's call has ended, with the reaction's id
// (never for a mark skipped). `unmark_message` queues its removal, made after the reaction
// (nothing when it was never made), its `removed` called once the removal's call has ended. While
// a call has been with the platform for longer than `wait`, a mark is skipped, and so is one
// whose call has not started yet when its message is unmarked; skips are logged at INFO at most
// once a minute with their count. `send_text` (a command's reply, a pushed event) and
// `delete_reaction` (a stored reaction's removal, its `done` called once the call has ended) are
// queued and return at once. At most `max_queued` calls wait; beyond that a mark is skipped, a
// removal dropped with a WARN line, and a text dropped: the texts dropped are named in a WARN
// line per bot and target with how many were dropped (the first at once, the later ones counted
// and named once a minute). The calls go through the inner outbound's asynchronous calls (on the
// outbound client context): the first is made by the caller that queued it, each next one by the
// end of the one before. The completions are called where the calls end (the outbound client
// context, or the caller's thread when a call ends at once).
// Thread-safe; the destructor never waits: a call in progress ends on its own (bounded by the
// HTTP client's time-out), removals and texts already queued are still made after it, additions
// are not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bots/bot_outbound.hpp"
#include "common/counted_log.hpp"
#include "common/mutex.hpp"

namespace zub {

class OutboundWorker : public BotReplies {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using ReactionAdded = BotOutbound::ReactionAdded;
  static constexpr std::chrono::milliseconds kDefaultWait{3000};
  static constexpr std::size_t kDefaultMaxQueued = 10000;

  // `clock` (tests) times the counted lines; empty: the steady clock.
  explicit OutboundWorker(std::shared_ptr<BotOutbound> inner, std::chrono::milliseconds wait = kDefaultWait,
                          std::size_t max_queued = kDefaultMaxQueued, Clock clock = {});
  ~OutboundWorker() override;
  OutboundWorker(const OutboundWorker&) = delete;
  OutboundWorker& operator=(const OutboundWorker&) = delete;

  void send_text(std::int64_t bot_id, const std::string& receive_id, const std::string& receive_id_type,
                 const std::string& text) override;
  std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                             const std::string& emoji_type) override {
    return mark_message(bot_id, message_id, emoji_type, {});
  }
  std::shared_ptr<ReactionMark> mark_message(std::int64_t bot_id, const std::string& message_id,
                                             const std::string& emoji_type, ReactionAdded added);
  void unmark_message(const std::shared_ptr<ReactionMark>& mark) override { unmark_message(mark, {}); }
  void unmark_message(const std::shared_ptr<ReactionMark>& mark, std::function<void()> removed);
  void delete_reaction(std::int64_t bot_id, const std::string& message_id, const std::string& reaction_id,
                       std::function<void()> done);

 private:
  enum class Kind { add, remove, text };
  struct Job {
    Kind kind = Kind::add;
    std::int64_t bot_id = 0;
    std::string message_id;  // a text's receive id
    std::string argument;    // the emoji type to add, the reaction id to remove, or the text
    std::string receive_id_type;
    std::shared_ptr<Job> of;  // a removal of the reaction this addition makes (its id once made)
    bool started = false;     // handed to the platform
    bool skipped = false;     // an addition given up before it started
    std::optional<std::string> reaction_id;
    std::function<void()> removed;  // a removal's completion, called once its call has ended
    ReactionAdded added;            // a mark's completion, called once its addition's call has ended
  };
  // What the calls in progress share with the callers; it outlives the worker object while a
  // call is still in progress.
  struct Shared {
    std::shared_ptr<BotOutbound> inner;
    Mutex mutex;
    std::deque<std::shared_ptr<Job>> queue GUARDED_BY(mutex);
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
  // Queues a removal or a text: false when too many calls wait (logged).
  bool queue_or_drop(std::shared_ptr<Job> job);
  // Notes a text dropped, in the counted line of its bot and target.
  void note_dropped_text(const Job& job);

  const std::chrono::milliseconds wait_;
  const std::size_t max_queued_;
  const Clock clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  CountedLog skips_;  // reactions never sent, each noted with its bot's "[feishu:N]"
  Mutex drops_mutex_;
  // The texts dropped, one counted line per bot and target.
  std::map<std::string, std::unique_ptr<CountedLog>> dropped_texts_ GUARDED_BY(drops_mutex_);
};

}  // namespace zub
