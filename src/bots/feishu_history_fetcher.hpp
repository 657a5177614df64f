// The chat-history poller: once a minute it lists, through the open platform's list-messages
// call, the messages of every enabled history chat and every group push target of the bots that
// were enabled at start-up, stores each message not seen before (apart from the bot's own) as a
// history row, and hands the ones that pass its filters (age, text, sender whitelist, a todo to
// run) to the message debounce as group messages. Slash rules are matched against the decoded
// text of a text message, as on the live road; the row keeps the content as received.
// Paging stops when a page says "has_more" without a new page token, and after 100 pages per
// chat and cycle. Each request is bounded in time (30 s).
// Thread-safe: one polling thread of its own does the work one step after another; the
// destructor stops it. handle_item and the pure helpers may be called from tests directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
}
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

// Settings and seams; production fills what is empty from the listener.
struct HistoryFetcherOptions {
  std::function<std::chrono::system_clock::time_point()> now;  // system_clock::now when empty
  std::chrono::seconds period{60};
  int max_pages_per_chat = 100;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  // The bot's open-platform origin; none when the bot has no credentials yet.
  std::function<std::optional<std::string>(std::int64_t)> base_url;
  // Whether the listener holds the bot's credentials (the app-id match needs them).
  std::function<bool(std::int64_t)> has_credentials;
  // The bot's own open id from the bot-information call, or none.
  std::function<std::optional<std::string>(std::int64_t)> bot_open_id;
  // Where messages that pass go (the debounce's push in production).
  std::function<void(PendingMessage)> enqueue;
  std::shared_ptr<feishu::TokenManager> token_manager;
  std::shared_ptr<const http::HttpsClient> http_client;
};

class FeishuHistoryFetcher {
 public:
  // Either listener or the option seams must be given.
  FeishuHistoryFetcher(std::shared_ptr<db::Database> db, ConfigReader config, std::shared_ptr<FeishuListener> listener,
                       HistoryFetcherOptions options = HistoryFetcherOptions());
  ~FeishuHistoryFetcher();
  FeishuHistoryFetcher(const FeishuHistoryFetcher&) = delete;
  FeishuHistoryFetcher& operator=(const FeishuHistoryFetcher&) = delete;

  // The enabled "feishu" bots of the database, their secrets opened with `keyring`, logged; an
  // error is logged and gives none.
  static std::vector<HistoryBot> bots_from_database(db::Database& db, SecretKeyring& keyring);
  // Starts the polling thread; an empty list logs "no bots configured, skipping" and starts
  // nothing. Called once.
  void start(std::vector<HistoryBot> bots);
  // No poll starts from now on (the server's stop); one under way ends before its next bot.
  // Returns at once; start does nothing afterwards.
  void stop();
  // For a process about to end at once (a second stop signal): no polled message is stored from
  // now on (a round under way leaves the rest, and the next start's first round finds them), and
  // the number of messages being handed on (stored, and maybe not in the debounce yet). Returns
  // at once.
  std::size_t hold_hand_on();

  // One cycle over every chat of every bot (the polling thread's work; tests call it).
  void run_cycle();
  // One chat: the number of rows written, or an error text.
  Expected<int, std::string> fetch_chat_history(const HistoryBot& bot, const std::string& chat_id,
                                                const std::string& token);
  // One polled message.
  HistoryOutcome handle_item(const HistoryBot& bot, const std::string& chat_id, const HistoryItem& item);

  // Reads a list-messages reply body ("json parse failed: ...", "API error: {} ({})",
  // "no data in response").
  static Expected<HistoryPage, std::string> parse_page(const std::string& body);
  // The todo a text runs, or none; and its trigger type and parameters.
  static std::optional<std::int64_t> resolve_todo_id(const Config& config, std::string_view text);
  static std::pair<std::string, std::map<std::string, std::string>> build_trigger_params(std::string_view text);
  // "2024-05-01T08:00:00Z" (with or without fractions, or an offset) as seconds since the epoch.
  static std::optional<std::int64_t> parse_rfc3339(std::string_view text);

 private:
  Expected<HistoryPage, std::string> list_messages(const std::string& base_url, const std::string& token,
                                                   const std::string& chat_id,
                                                   const std::optional<std::string>& start_time,
                                                   const std::optional<std::string>& page_token);
  bool is_our_bot_message(const HistoryBot& bot, const std::string& sender_id,
                          const std::optional<std::string>& sender_type);
  void poll_loop();
  // Before a polled message is stored: false once hold_hand_on was called; else end_hand_on
  // follows once the message is handled.
  bool begin_hand_on();
  void end_hand_on();
  // The listener's base URL of the bot, else (the bot not started yet) its row's domain's.
  std::string base_url_of(const HistoryBot& bot) const;

  std::shared_ptr<db::Database> db_;
  ConfigReader config_;
  std::shared_ptr<FeishuListener> listener_;
  HistoryFetcherOptions options_;
  std::vector<HistoryBot> bots_;

  Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool held_ GUARDED_BY(mutex_) = false;           // hold_hand_on was called
  std::size_t handing_on_ GUARDED_BY(mutex_) = 0;  // messages between begin_hand_on and end_hand_on
  std::thread thread_;
};

}  // namespace zub
