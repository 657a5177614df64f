// Per-chat debounce of the chat messages that start a todo: the messages of one (bot, chat) are
// collected until a quiet period passes without a new one (the bot's debounce_secs for the chat
// type of the batch's first message, at least 1 s, 20 s when unknown), then their texts are
// merged ("\n---\n") into one execution of the last message's todo (several, in arrival order,
// when the merged prompt would pass kMaxPromptBytes), and every message is marked processed.
// Thread-safe: push may be called from any thread at any time; it never blocks on input or output.
// The server's stop ends the firing (stop): batches still waiting are never run, each named in one
// WARN line (report_unrun); their rows stay unprocessed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
};

// The clock of the debounce: runs a function later on a thread that may block. Production uses
// a lane of work per bot (bots/debounce_lanes.hpp); tests use a manual clock.
class DebounceTimers {
 public:
  virtual ~DebounceTimers() = default;
  // Runs fn once after `delay` on a thread that may block; `lane` is the bot whose batch it
  // serves. The returned function cancels the call when it has not begun (calling it later does
  // nothing). Must not run fn inline.
  virtual std::function<void()> after(std::int64_t lane, std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class MessageDebounce : public std::enable_shared_from_this<MessageDebounce> {
 public:
  using Starter = std::function<StartResult(RunTodoExecutionRequest)>;

  // Reads the bots' settings from `db`; `start` defaults to the engine's start (then `engine`
  // must not be null).
  static std::shared_ptr<MessageDebounce> create(std::shared_ptr<db::Database> db, std::shared_ptr<const Engine> engine,
                                                 std::shared_ptr<DebounceTimers> timers, Starter start = {});

  // Adds the message to its (bot, chat) batch and restarts the batch's quiet period; a batch
  // already firing is left alone and the message starts a new one.
  void push(PendingMessage message);

  // Batches now waiting (tests).
  std::size_t waiting() const;

  // The server's stop: no batch fires from now on (messages pushed later are only collected).
  // Waits until the batches already firing have started their executions, at most until
  // `deadline`; false when the deadline came first.
  bool stop(std::chrono::steady_clock::time_point deadline);
  // One WARN line per batch that waits and will not run: its bot, chat and message count (the
  // messages stay stored, unprocessed). The number of batches.
  std::size_t report_unrun() const;

 private:
  struct Entry {
    std::vector<PendingMessage> messages;
    std::uint64_t generation = 0;  // the one timer allowed to fire this batch
    std::function<void()> cancel;  // cancels that timer's next step
  };
  using Key = std::pair<std::int64_t, std::string>;

  MessageDebounce() = default;
  void look_up_quiet_period(Key key, std::uint64_t generation, std::string chat_type);
  void fire(Key key, std::uint64_t generation);
  void execute(std::vector<PendingMessage> batch);
  void execute_part(std::vector<PendingMessage> batch);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<DebounceTimers> timers_;
  Starter start_;

  mutable Mutex mutex_;
  std::map<Key, Entry> pending_ GUARDED_BY(mutex_);
  std::uint64_t next_generation_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::size_t firing_ GUARDED_BY(mutex_) = 0;  // batches taken out and being started
  std::condition_variable fired_;              // a batch was started
};

// The texts of a batch joined with "\n---\n".
std::string merge_texts(const std::vector<PendingMessage>& batch);

// The bound of one execution's prompt: Linux takes at most 128 KiB in one program argument.
inline constexpr std::size_t kMaxPromptBytes = 100 * 1024;

// A batch cut, in order, into parts whose prompt (the last message's template with the part's
// merged text) stays within `max_prompt_bytes`; a single message above it is a part of its own.
std::vector<std::vector<PendingMessage>> split_batch(std::vector<PendingMessage> batch, std::size_t max_prompt_bytes);

}  // namespace zub
