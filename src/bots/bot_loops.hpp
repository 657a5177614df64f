// One run loop per chat bot: a thread of the bot's own ("bot-answer") that runs, one at a time,
// everything the bot does besides its long connection and the storing of its messages: the
// answering of its stored messages (bots/feishu_listener.hpp), its debounce's quiet periods and
// batch starts (it is the debounce's clock, bots/message_debounce.hpp), the writes of what its
// platform calls' ends noted (bots/stored_reactions.hpp), and its chat-history rounds
// (bots/feishu_history_fetcher.hpp). So a bot's work has one order and one thread, whatever
// restarts happen, and never waits behind another bot's nor behind the runtime's shared pools.
// Calls posted run in the order posted; timed calls join that order as they fall due, in due
// order. A loop's thread lives while the bot is held (a running bot: its answering
// keeps it through any number of restarts) or has calls waiting or timed; then it ends, and the
// next call starts it again. The loops are interactive work (chat messages, common/work_lane.hpp).
// Thread-safe. `close` (and the destructor) drops the calls that have not begun and waits for
// those running, but one running on the closing thread itself (a call that held the last owner of
// the loops), which ends on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bots/message_debounce.hpp"

namespace zub {

namespace bot_loops_impl {
class Loops;
}

class BotLoops : public DebounceTimers {
 public:
  BotLoops();
  ~BotLoops() override;
  BotLoops(const BotLoops&) = delete;
  BotLoops& operator=(const BotLoops&) = delete;

  // Runs `call` on the bot's loop after the calls posted before it; false once closed (the call
  // is dropped).
  bool post(std::int64_t bot_id, std::function<void()> call);
  // Runs `fn` on the bot's loop once `delay` has passed; the returned function cancels it when it
  // has not begun (calling it later does nothing).
  std::function<void()> after(std::int64_t bot_id, std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Keeps the bot's loop (its thread) while the returned hold lives.
  std::shared_ptr<void> hold(std::int64_t bot_id);
  // Waits until the calls posted to the bot's loop before now have run; at once on that loop's
  // own thread, or once closed.
  void settle(std::int64_t bot_id);
  // Drops what has not begun and waits for what runs (but the caller's own); posts after it are
  // dropped.
  void close();

 private:
  std::shared_ptr<bot_loops_impl::Loops> loops_;
};

}  // namespace zub
