// The chat-history poller: once a minute it lists, through the open platform's list-messages
// call, the messages of every enabled history chat and every group push target of each bot that
// was enabled at start-up, stores each message not seen before (apart from the bot's own) as a
// history row, and hands the ones that pass its filters (age, text, sender whitelist, a todo to
// run) to the message debounce as group messages. Slash rules are matched against the decoded
// text of a text message, as on the live road; the row keeps the content as received.
// Paging stops when a page says "has_more" without a new page token, and after 100 pages per
// chat and round. Each request is bounded in time (30 s).
// Each bot is polled apart from the others: its rounds run on the bot's own run loop
// (bots/bot_loops.hpp), on a fixed schedule from the start, and its platform calls (token, bot
// information, pages) go out on the outbound client without a thread waiting for them, each
// page's messages handled on the loop when it has come. So a bot whose platform is slow or hangs
// holds only its own rounds, never another bot's.
// Thread-safe. Made by `create` and shared: the calls in progress hold it weakly, so a round of a
// fetcher that is gone ends where it stands. handle_item and the pure helpers may be called from
// tests directly.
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

#include "bots/feishu_message_handler.hpp"
#include "bots/message_debounce.hpp"
#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub {

namespace db {
class Database;
}
namespace feishu {
class TokenManager;
}
namespace http {
class HttpsClient;
struct ClientResponse;
}  // namespace http
class BotLoops;
class FeishuListener;
class SecretKeyring;

// One polled bot, fixed at start.
struct HistoryBot {
  std::int64_t id = 0;
  std::string app_id;
  std::string app_secret;             // never logged
  std::optional<std::string> domain;  // of the bot's row: "lark" for the Lark platform
};

// One item of a list-messages page, as read.
struct HistoryItem {
  std::string message_id;
  std::string msg_type;
  std::string chat_id;
  std::optional<std::string> chat_type;
  std::string sender_id;  // "" when absent
  std::optional<std::string> sender_type;
  std::optional<std::string> content;      // body.content as received
  std::optional<std::string> create_time;  // milliseconds since the epoch, decimal
};

// One page of the list-messages call.
struct HistoryPage {
  bool has_more = false;
  std::optional<std::string> page_token;
  std::vector<HistoryItem> items;
};

// What became of one polled message.
enum class HistoryOutcome {
  own_message,
  save_failed,
  too_old,
  no_text,
  not_whitelisted,
  no_todo,
  handed_on,
};

// What one round of a bot came to.
struct HistoryRound {
  std::optional<std::string> error;  // why the round fetched no chat (its token), none when it went on
  // Each chat fetched, in order: the number of rows written, or an error text.
  std::vector<std::pair<std::string, Expected<int, std::string>>> chats;
  bool cut = false;  // the stop (or the fetcher's end) cut it short
};

// Settings and seams; production fills what is empty from the listener.
struct HistoryFetcherOptions {
  using OpenIdReady = std::function<void(std::optional<std::string>)>;
  std::function<std::chrono::system_clock::time_point()> now;  // system_clock::now when empty
  std::chrono::seconds period{60};
  int max_pages_per_chat = 100;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The bot's open-platform origin; none when the bot has no credentials yet.
  std::function<std::optional<std::string>(std::int64_t)> base_url;
  // Whether the listener holds the bot's credentials (the app-id match needs them).
  std::function<bool(std::int64_t)> has_credentials;
  // The bot's own open id, or none, given to `done` once (on any thread; it must not block):
  // production gives the one the bot's answering learnt (or its record's) at once, else asks the
  // bot-information call without waiting.
  std::function<void(std::int64_t, OpenIdReady done)> bot_open_id;
  // Where messages that pass go (the debounce's push in production).
  std::function<void(PendingMessage)> enqueue;
  std::shared_ptr<feishu::TokenManager> token_manager;
  std::shared_ptr<const http::HttpsClient> http_client;
};

class FeishuHistoryFetcher : public std::enable_shared_from_this<FeishuHistoryFetcher> {
 public:
  // Either listener or the option seams must be given; `loops` are the bots' run loops.
  static std::shared_ptr<FeishuHistoryFetcher> create(std::shared_ptr<db::Database> db, ConfigReader config,
                                                      std::shared_ptr<FeishuListener> listener,
                                                      std::shared_ptr<BotLoops> loops,
                                                      HistoryFetcherOptions options = HistoryFetcherOptions());
  ~FeishuHistoryFetcher();
  FeishuHistoryFetcher(const FeishuHistoryFetcher&) = delete;
  FeishuHistoryFetcher& operator=(const FeishuHistoryFetcher&) = delete;

  // The enabled "feishu" bots of the database, their secrets opened with `keyring`, logged; an
  // error is logged and gives none.
  static std::vector<HistoryBot> bots_from_database(db::Database& db, SecretKeyring& keyring);
  // Starts each bot's rounds on its run loop: the first at once, then one a period on a fixed
  // schedule (a round that takes longer than the period is followed by the next at once). An
  // empty list logs "no bots configured, skipping" and starts nothing. Called once.
  void start(std::vector<HistoryBot> bots);
  // No round starts from now on, a round under way ends at its next step, and no polled message
  // is stored any more (the rest of a page stays at the platform: the next start's first round
  // finds it). Returns at once; start does nothing afterwards.
  void stop();
  // The server's stop: stop, then waits until the messages being handed on (stored, and maybe not
  // in the debounce yet) are in the debounce, at most until `deadline`. The ids of those still
  // being handed on then.
  std::vector<std::string> stop(std::chrono::steady_clock::time_point deadline);
  // For a process about to end at once (a second stop signal): stop, and the number of messages
  // being handed on. Returns at once.
  std::size_t hold_hand_on();

  // One round over the bot's chats on its run loop; `done` is called there once the round has
  // ended (not when the loops close first). The schedule's rounds are these; tests call it.
  void run_round(const HistoryBot& bot, std::function<void(HistoryRound)> done);
  // One polled message; `bot_open_id` tells the bot's own messages apart.
  HistoryOutcome handle_item(const HistoryBot& bot, const std::string& chat_id, const HistoryItem& item,
                             const std::optional<std::string>& bot_open_id);

  // Reads a list-messages reply body ("json parse failed: ...", "API error: {} ({})",
  // "no data in response").
  static Expected<HistoryPage, std::string> parse_page(const std::string& body);
  // The todo a text runs, or none; and its trigger type and parameters.
  static std::optional<std::int64_t> resolve_todo_id(const Config& config, std::string_view text);
  static std::pair<std::string, std::map<std::string, std::string>> build_trigger_params(std::string_view text);
  // "2024-05-01T08:00:00Z" (with or without fractions, or an offset) as seconds since the epoch.
  static std::optional<std::int64_t> parse_rfc3339(std::string_view text);

 private:
  // A round under way, handed from step to step; touched on the bot's loop only.
  struct Round;

  FeishuHistoryFetcher(std::shared_ptr<db::Database> db, ConfigReader config, std::shared_ptr<FeishuListener> listener,
                       std::shared_ptr<BotLoops> loops, HistoryFetcherOptions options);
  // Runs `fn` on the bot's loop while the fetcher lives.
  void on_loop(std::int64_t bot_id, std::function<void(FeishuHistoryFetcher&)> fn);
  // The bot's next scheduled round, at `at`.
  void schedule(std::size_t bot, std::chrono::steady_clock::time_point at);
  // The steps of a round, in order, each on the bot's loop.
  void begin_round(const std::shared_ptr<Round>& round);
  void next_chat(const std::shared_ptr<Round>& round);
  void request_page(const std::shared_ptr<Round>& round);
  void take_page(const std::shared_ptr<Round>& round, Expected<http::ClientResponse, std::string> reply);
  void chat_done(const std::shared_ptr<Round>& round, Expected<int, std::string> result);
  void end_round(const std::shared_ptr<Round>& round, bool cut = false);

  bool is_our_bot_message(const HistoryBot& bot, const std::string& sender_id,
                          const std::optional<std::string>& sender_type, const std::optional<std::string>& open_id);
  bool stopping() const;
  // Before a polled message is stored: false once stopping; else end_hand_on follows once the
  // message is handled.
  bool begin_hand_on(const std::string& message_id);
  void end_hand_on(const std::string& message_id);
  // The listener's base URL of the bot, else (the bot not started yet) its row's domain's.
  std::string base_url_of(const HistoryBot& bot) const;

  std::shared_ptr<db::Database> db_;
  ConfigReader config_;
  std::shared_ptr<BotLoops> loops_;
  HistoryFetcherOptions options_;

  mutable Mutex mutex_;
  std::condition_variable settled_;                                // a hand-on ended
  std::vector<HistoryBot> bots_ GUARDED_BY(mutex_);                // the bots polled, fixed by start
  std::vector<std::function<void()>> cancels_ GUARDED_BY(mutex_);  // the bots' next rounds' timers
  bool started_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::string> handing_on_ GUARDED_BY(mutex_);  // messages between begin_hand_on and end_hand_on
};

}  // namespace zub
