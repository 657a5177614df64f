// The push of execution events into chats: one push loop follows the execution-event broadcast
// as a lagging receiver and hands a short text per event to the push chat of every bot that has
// one, filtered by the bot's push level ("all": every event with a text; "result_only": Finished
// only; "disabled": not loaded). The targets come from feishu_push_targets and are reloaded on a
// PushConfigUpdate notice and, while events flow, when the loaded list is more than 60 whole
// seconds old. The loop never waits for the platform: each text goes to its bot's own queue of
// calls (the bot's outbound worker, where the bot's reactions and command replies wait too), so
// one bot's slow or hanging platform holds no other bot's texts, and a bot's texts go out in the
// order of their events (those its full queue cannot take are named there). The loop runs on a
// thread of its own, so nothing of it holds up an execution or the runtime: events it misses
// (the loop fell behind the channel) are logged as lag, at most once a minute with the number
// missed since the last such line.
// Thread-safe: create and start from any thread; the loop alone owns its target list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/broadcast.hpp"
#include "common/expected.hpp"
#include "engine/exec_event.hpp"

namespace zub {

namespace db {
class Database;
}

// A notice without fields: the push settings changed, reload the targets.
struct PushConfigUpdate {};

// One loaded destination.
struct PushTarget {
  std::int64_t bot_id = 0;
  std::string receive_id;
  std::string receive_id_type;
  std::string push_level;

  bool operator==(const PushTarget&) const = default;
};

// Test settings of the push service; production keeps the defaults.
struct PushServiceOptions {
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
  std::chrono::seconds reload_after{60};                         // reload on an event when the list is older than this
};

class FeishuPushService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Hands a text to the target's bot without waiting for the platform; an error when it cannot
  // be sent at all (the bot has no credentials, the bots are gone). Must not block for long.
  using Send = std::function<Expected<void, std::string>(const PushTarget& target, const std::string& text)>;

  using Options = PushServiceOptions;

  // The service and the second sender of its settings channel (capacity 4), which the caller
  // keeps as AppState.push_config_tx.
  static std::pair<std::shared_ptr<FeishuPushService>, std::shared_ptr<BroadcastSender<PushConfigUpdate>>> create(
      std::shared_ptr<db::Database> db, Send send, Options options = PushServiceOptions());

  // Stops the loop and waits for its thread.
  ~FeishuPushService();

  // Starts the push loop on its own thread with the given receiver of the event channel and
  // returns at once. Called once.
  void start(BroadcastReceiver<SentEventPtr> events);

  // The push text of an event, or none when the event has none.
  static std::optional<std::string> format_event(const ExecEvent& event);

  // The first `max_bytes` bytes of valid UTF-8 text, cut back to a character boundary.
  static std::string byte_preview(std::string_view text, std::size_t max_bytes);

 private:
  struct Loop;
  FeishuPushService() = default;

  std::shared_ptr<db::Database> db_;
  Send send_;
  Options options_;
  std::shared_ptr<BroadcastSender<PushConfigUpdate>> config_tx_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace zub
