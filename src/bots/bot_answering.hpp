// The answering of one running chat bot, on the bot's run loop (bots/bot_loops.hpp). It learns
// the bot's own open id (asked for without waiting; until then nothing is answered), then answers
// the bot's stored, unprocessed messages in the order stored, reading them back from the
// database (FeishuMessageHandler::answer_message), one message per turn of the loop, so the
// bot's debounce calls run in between; each message's quiet period counts from when the receiver
// noted it. At a start the rows an earlier run of the server left come first, each once; those
// older than history_message_max_age_secs are named in a WARN line and marked handled. A message
// that starts nothing is marked handled once its read is answered (a stop writes what it has
// answered so far). `begin` starts it, and starts it again at each restart with the bot's new
// settings (its open id learnt again; the read under way is written and read again from where it
// was answered up to); `stop` ends it after the message under way. Where it has answered up to
// is kept across restarts, so the stop can name the rest.
// Thread-safe: every public function from any thread; the answering itself runs on the bot's loop
// only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bots/feishu_message_handler.hpp"
#include "common/mutex.hpp"
#include "db/feishu_records.hpp"

namespace zub {

namespace db {
class Database;
}
class BotLoops;

class BotAnswering : public std::enable_shared_from_this<BotAnswering> {
 public:
  // Asks for the bot's own open id; `done` is called once (none when the request failed), on any
  // thread, and must not block.
  using LearnOpenId = std::function<void(std::function<void(std::optional<std::string>)> done)>;

  // `earlier_run_rows`: the last message row an earlier run of the server stored.
  static std::shared_ptr<BotAnswering> create(std::int64_t bot_id, std::shared_ptr<db::Database> db,
                                              ConfigReader config, std::shared_ptr<FeishuMessageHandler> handler,
                                              std::shared_ptr<BotLoops> loops, LearnOpenId learn_open_id,
                                              std::int64_t earlier_run_rows);

  // Starts the answering (again) with the bot's settings and its recorded open id.
  void begin(BotConfig config, std::optional<std::string> recorded_open_id);
  // Messages were stored: the answering takes them up.
  void wake();
  // Ends the answering after the message under way; what it answered is written.
  void stop();
  // Notes when the receiver took a message: its quiet period counts from there.
  void note_arrivals(const std::vector<std::string>& message_ids, std::chrono::steady_clock::time_point at);

  // The row id the answering has written as answered up to.
  std::int64_t answered_up_to() const;
  // The bot's own open id as learnt by the answering, or none before.
  std::optional<std::string> open_id() const;

 private:
  BotAnswering() = default;
  void post(std::function<void(BotAnswering&)> step);
  // The steps, on the loop.
  void start(std::uint64_t generation);
  void learnt(std::uint64_t generation, std::optional<std::string> open_id);
  void take_turn();
  void answer_row(const db::WaitingFeishuMessage& row);
  // Writes what the read under way answered: the handled marks, its lines, where it got to.
  void finish_read();

  std::int64_t bot_id_ = 0;
  std::shared_ptr<db::Database> db_;
  ConfigReader config_;
  std::shared_ptr<FeishuMessageHandler> handler_;
  std::weak_ptr<BotLoops> loops_;
  LearnOpenId learn_open_id_;
  std::int64_t earlier_run_rows_ = 0;

  mutable Mutex mutex_;
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;  // one per begin
  bool stopping_ GUARDED_BY(mutex_) = false;
  BotConfig settings_ GUARDED_BY(mutex_);
  std::optional<std::string> recorded_open_id_ GUARDED_BY(mutex_);
  std::optional<std::string> open_id_ GUARDED_BY(mutex_);
  std::int64_t answered_up_to_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> arrivals_ GUARDED_BY(mutex_);
  std::atomic<bool> turn_posted_{false};

  // The loop's own, touched on the bot's loop only.
  struct Turns {
    std::uint64_t generation = 0;  // the one being answered
    bool ready = false;            // its open id is known
    InboundBot inbound;
    std::deque<db::WaitingFeishuMessage> rows;  // read and not answered yet
    std::int64_t up_to = 0;                     // the last row taken of the read
    std::vector<std::string> handled, too_old;
    std::size_t resumed = 0;
    std::uint64_t max_age = 0;
    bool read_failed = false;
  } turns_;
};

}  // namespace zub
