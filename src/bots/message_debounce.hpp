// Per-chat debounce of the chat messages that start a todo: the messages of one (bot, chat) are
// collected until a quiet period passes without a new one (the bot's debounce_secs for the chat
// type of the batch's first message, at least 1 s, 20 s when unknown), counted from each
// message's arrival, then their texts are merged ("\n---\n") into one execution of the last
// message's todo (several, in arrival order, when the merged prompt would pass kMaxPromptBytes),
// and every message is marked processed with its execution's record.
// One place orders a bot's work: a batch that falls due joins its bot's queue of batches, and
// the queue starts one execution (one part of a batch) at a time, in the order the batches fell
// due, on the bot's own clock (its run loop in the server); a part refused at the bound of running
// executions stays at the head of the queue, its messages unprocessed, named in a WARN line with
// their ids, and is tried again until there is room. At the bound the bots take turns: a bot whose
// part is refused joins a line of the bots waiting for room; only the first of the line tries
// again (every kRoomRetry), a bot whose part falls due while others wait joins the line too (its
// part named as waiting for room), and once the first one's part has started the next one tries
// at once, while the bot that started joins the line again when more of its parts wait. A bot
// joins ahead of those with more of their parts running, behind the rest, so the bots with fewest
// running come first: a bot's first part takes the room that frees before the third of a bot
// with two running, and one bot's many parts never keep another's first one from starting.
// Thread-safe: push may be called from any thread at any time; it never blocks on input or output.
// The server's stop ends the firing (stop_firing, stop): no batch, and no part of a split batch,
// starts from then on. The batches left (waiting out their quiet period, or the parts of a batch
// not started) are each named in one WARN line with their message ids (keep_unrun). Their
// live messages stay stored and unprocessed, the work the bots' answering takes up at the next
// start (bots/feishu_listener.hpp), as after a kill; the polled ones, stored processed, are kept
// apart and pushed again at the next start (resume_kept), once, unless they have grown too old.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.hpp"
#include "engine/executor_service.hpp"

namespace zub {

namespace db {
class Database;
}

struct PendingMessage {
  std::string chat_id;
  std::string chat_type;  // of the batch's first message: selects the quiet period
  std::string sender_open_id;
  std::string text;          // what the message adds to the merged text
  std::string prompt;        // the chosen todo's prompt (empty when none was found)
  std::string trigger_type;  // "slash_command" or "default_response"
  std::optional<std::string> executor;
  std::optional<std::string> message_id;  // marked processed when present
  std::int64_t bot_id = 0;
  std::int64_t todo_id = 0;
  std::optional<std::map<std::string, std::string>> params;  // the prompt's {{key}} values
  // Found by the chat-history poller, whose rows are stored processed: a stop keeps such a
  // message apart (keep_unrun), while a live one waits as its unprocessed row.
  bool polled = false;
  // When the bot received the message: its quiet period counts from here (none: from the push).
  std::optional<std::chrono::steady_clock::time_point> arrived;
};

// The clock of the debounce: runs a function later on a thread that may block. Production uses
// one run loop per bot (bots/bot_loops.hpp); tests use a manual clock.
class DebounceTimers {
 public:
  virtual ~DebounceTimers() = default;
  // Runs fn once after `delay` on a thread that may block; `bot_id` is the bot whose batch it
  // serves, and one bot's calls run one at a time, in the order they fall due. The returned
  // function cancels the call when it has not begun (calling it later does nothing). Must not
  // run fn inline.
  virtual std::function<void()> after(std::int64_t bot_id, std::chrono::milliseconds delay,
                                      std::function<void()> fn) = 0;
  // The clock the delays count on (messages' arrivals are read on it).
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

class MessageDebounce : public std::enable_shared_from_this<MessageDebounce> {
 public:
  using Starter = std::function<StartResult(RunTodoExecutionRequest)>;
  // Whether the run of an execution record is still going; called with the debounce's lock held,
  // so it must not call back into the debounce.
  using Running = std::function<bool(std::int64_t record_id)>;
  // How often a part refused at the bound of running executions is tried again.
  static constexpr std::chrono::milliseconds kRoomRetry{500};

  // Reads the bots' settings from `db`; `start` and `running` default to the engine's (then
  // `engine` must not be null).
  static std::shared_ptr<MessageDebounce> create(std::shared_ptr<db::Database> db, std::shared_ptr<const Engine> engine,
                                                 std::shared_ptr<DebounceTimers> timers, Starter start = {},
                                                 Running running = {});

  // Adds the message to its (bot, chat) batch and restarts the batch's quiet period; a batch
  // already due (its quiet period passed before the message arrived) or firing is left alone
  // and the message starts a new one.
  void push(PendingMessage message);

  // Batches now waiting out their quiet period (tests).
  std::size_t waiting() const;

  // The server's stop: no batch fires, and no further part of a split batch starts, from now on
  // (messages pushed later are only collected). Does not wait.
  void stop_firing();
  // stop_firing, then waits until the execution starts already under way have returned, at most
  // until `deadline`; false when the deadline came first.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // After the stop: names every batch that will not run in one WARN line with its bot, chat,
  // message count and message ids, and keeps its polled messages for the next start. The number
  // of polled messages that could not be kept (named in an ERROR line).
  std::size_t keep_unrun();
  // For a process about to end at once (a second stop signal): how many polled messages wait
  // here (in a batch waiting out its quiet period, or in parts not started) that keep_unrun has
  // not kept. Does not wait.
  std::size_t polled_unkept() const;
  // At a start: the polled messages a stop kept are pushed again, in their order, as their batch
  // (they join the messages arriving now); those older than `max_age_secs` (by their stored time)
  // are named in one WARN line per chat and dropped, and those that ran already are dropped. Live
  // messages kept by an earlier version are only forgotten here: their unprocessed rows are the
  // bots' waiting work. The number of messages pushed.
  std::size_t resume_kept(std::uint64_t max_age_secs);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::vector<PendingMessage> messages;
    std::uint64_t generation = 0;  // the one timer allowed to fire this batch
    std::function<void()> cancel;  // cancels that timer's next step
    Clock::time_point last_arrival;
    std::optional<std::chrono::milliseconds> quiet;  // the quiet period, once looked up
  };
  using Key = std::pair<std::int64_t, std::string>;
  // A batch that fell due: its parts, started one after another from `next`.
  struct DueBatch {
    std::vector<std::vector<PendingMessage>> parts;
    std::size_t next = 0;
    bool named_waiting = false;  // its part waiting for room was named
  };
  // A bot's batches that fell due, in that order; one part starts at a time.
  struct BotQueue {
    std::deque<DueBatch> batches;
    bool starting = false;           // a part is being started
    bool waiting_room = false;       // the head part was refused at the bound: only a retry or its turn starts it
    bool retry_pending = false;      // its retry is timed
    std::vector<std::int64_t> runs;  // the records of its parts started and maybe still running
  };
  // Why a bot's next part is asked to start.
  enum class Ask {
    due,    // a batch fell due, or the part before started
    retry,  // the timed retry after a refusal at the bound
    turn,   // the bot came first in the line of those waiting for room
  };
  // A batch the stop left, whole or the parts of it not started.
  struct Unrun {
    std::vector<PendingMessage> messages;
    std::size_t parts_left = 0;  // 0: it waited out its quiet period
    std::size_t parts = 0;
  };

  MessageDebounce() = default;
  void look_up_quiet_period(Key key, std::uint64_t generation, std::string chat_type);
  void fire(Key key, std::uint64_t generation);
  // Moves the entry's batch to its bot's queue, split into parts.
  void commit(std::map<Key, Entry>::iterator it) REQUIRES(mutex_);
  // Starts the next part of the bot's queue, if any, none is being started and no other bot
  // waiting for room comes first; then asks for the next call (one part per call, so the bot's
  // other due calls run in between).
  void start_next(std::int64_t bot_id, Ask ask);
  void start_next_later(std::int64_t bot_id, std::chrono::milliseconds delay, Ask ask) REQUIRES(mutex_);
  // The bot's part has started (or will not): the first bot waiting for room tries next, and this
  // one, with more parts to start, joins the line (or goes on when nobody waits).
  void pass_turn(std::int64_t bot_id, BotQueue& queue) REQUIRES(mutex_);
  // Names the bot's head part as waiting for room, once.
  void name_waiting(BotQueue& queue) REQUIRES(mutex_);
  // Puts the bot (not in the line) into the line of those waiting for room, ahead of the bots
  // with more parts running than it, and names its head part as waiting; true when it came first.
  bool join_line(std::int64_t bot_id, BotQueue& queue) REQUIRES(mutex_);
  // How many of the bot's parts are running (those that ended are forgotten).
  std::size_t running_parts(BotQueue& queue) REQUIRES(mutex_);
  StartResult execute_part(const std::vector<PendingMessage>& part);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<DebounceTimers> timers_;
  Starter start_;
  Running running_;

  mutable Mutex mutex_;
  std::map<Key, Entry> pending_ GUARDED_BY(mutex_);
  std::map<std::int64_t, BotQueue> due_ GUARDED_BY(mutex_);
  std::deque<std::int64_t> room_line_ GUARDED_BY(mutex_);  // bots waiting for room, in the order they began
  std::uint64_t next_generation_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t firing_ GUARDED_BY(mutex_) = 0;       // parts being started
  std::size_t kept_polled_ GUARDED_BY(mutex_) = 0;  // the polled messages keep_unrun kept
  std::condition_variable fired_;                   // a part's start returned
};

// The texts of a batch joined with "\n---\n".
std::string merge_texts(const std::vector<PendingMessage>& batch);

// The bound of one execution's prompt: Linux takes at most 128 KiB in one program argument.
inline constexpr std::size_t kMaxPromptBytes = 100 * 1024;

// A batch cut, in order, into parts whose prompt (the last message's template with the part's
// merged text) stays within `max_prompt_bytes`; a single message above it is a part of its own.
std::vector<std::vector<PendingMessage>> split_batch(std::vector<PendingMessage> batch, std::size_t max_prompt_bytes);

}  // namespace zub
