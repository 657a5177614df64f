// The owner of the running chat bots. Each started bot costs three threads of its own, kept
// through any number of restarts: its long connection ("bot-conn": the channel service, which
// opens at once, whatever the bot's token or bot-information requests do; a restart hands it the
// connection with the bot's new settings once the old one has ended), feeding a bounded channel
// whose room holds 256 messages and 16 MiB, with an overflow queue of 64 MiB behind it (the
// connection never waits for the handling); its receiver ("bot-recv"), which stores each message
// as it comes, those that arrived together in one transaction, and waits for nothing but the
// database; and its run loop ("bot-answer", bots/bot_loops.hpp), where the bot's answering
// (bots/bot_answering.hpp: its own open id learnt, then the stored, unprocessed messages answered
// in the order stored, each message's quiet period counted from when the receiver took it), its
// debounce's quiet periods and batch starts, and the writes of its reactions' ends all run, one at
// a time. The stored, unprocessed rows are the bot's waiting work: at a start the answering takes
// up first those an earlier run left, however it ended, so each message runs once. The receiver
// never waits for the open id: until the answering has learnt it, the recorded one tells the
// bot's own messages apart (one stored meanwhile is marked handled, not answered). Each bot's
// platform calls (reactions, command replies and the texts pushed to its chat, `push_text`) go
// through an outbound worker of its own (bots/outbound_worker.hpp), kept across its restarts, made
// on the outbound client context: one bot's hung call never holds up another bot's, and the
// answering never waits for them.
// It keeps each bot's credentials, so the other bot services get the bot's base URL and tenant
// token (FeishuOutbound over the open-platform REST API). Starting a bot that already runs
// restarts it in place, without waiting: its old connection is stopped, the new one opens once
// the old has ended, and the answering begins again with the new settings. The server's stop
// closes every connection (close_connections), so nothing more is acknowledged, and ends the
// answering; then each receiver stores what its connection had handed on (drain), and the
// messages not answered yet are named.
// Thread-safe. No call waits for the platform; shutdown (and the destructor) waits for the bots'
// threads. A bot that cannot connect logs it and retries within its channel service; it never
// stops the server or the other bots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bounded_channel.hpp"
#include "common/mutex.hpp"
#include "feishu/channel.hpp"
#include "feishu/token_manager.hpp"
#include "db/feishu_records.hpp"
#include "models/agent_bot.hpp"
#include "bots/feishu_message_handler.hpp"
#include "bots/feishu_outbound.hpp"
#include "bots/message_debounce.hpp"

namespace zub {

class SecretKeyring;
class BotAnswering;
class BotLoops;
class OutboundWorker;
namespace db {
class Database;
}

class FeishuListener : public std::enable_shared_from_this<FeishuListener> {
 public:
  // Test settings; production leaves them at their defaults.
  struct Options {
    std::optional<std::string> base_url;  // one base URL for every bot (else by the bot's domain)
    feishu::LongConnectionOptions connection;
    feishu::ReconnectPolicy reconnect;
    std::shared_ptr<const http::HttpsClient> http_client;  // else a new client per request
  };

  // `keyring` opens the application secrets of the bots read from the database; `loops` are the
  // bots' run loops (the debounce's clock too).
  static std::shared_ptr<FeishuListener> create(std::shared_ptr<db::Database> db,
                                                std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                std::shared_ptr<MessageDebounce> debounce,
                                                std::shared_ptr<BotLoops> loops, Options options);
  static std::shared_ptr<FeishuListener> create(std::shared_ptr<db::Database> db,
                                                std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                std::shared_ptr<MessageDebounce> debounce,
                                                std::shared_ptr<BotLoops> loops);
  // Stops every bot and waits for its threads.
  ~FeishuListener();

  // Starts (or restarts) one bot from its record; never waits for the bot's threads.
  void start_bot(const AgentBot& bot);
  // Starts every enabled "feishu" bot of the database, each connecting on its own; a failed read
  // is logged at ERROR and starts none.
  void start_enabled_bots();

  // Whether start_bot has run for the bot in this process.
  bool has_bot(std::int64_t bot_id) const;
  // The bot's open-platform origin; none without credentials.
  std::optional<std::string> base_url(std::int64_t bot_id) const;
  // The bot's tenant token; none without credentials (silently) or when the request failed
  // (WARN "[feishu:{}] 获取 tenant_access_token 失败: {}").
  std::optional<std::string> get_tenant_token(std::int64_t bot_id);
  // The bot's own open id from the bot-information endpoint, or none.
  std::optional<std::string> resolve_bot_open_id(std::int64_t bot_id);
  // The bot's own open id as its answering has learnt it, else its record's; none when neither
  // is known. Asks nothing of the platform.
  std::optional<std::string> known_open_id(std::int64_t bot_id) const;
  // The same token and open id without waiting: `done` is called once, on the caller's thread or
  // the outbound client's, and must not block.
  void get_tenant_token_async(std::int64_t bot_id, std::function<void(std::optional<std::string>)> done);
  void resolve_bot_open_id_async(std::int64_t bot_id, std::function<void(std::optional<std::string>)> done);

  // Queues a text for the bot's chat behind the bot's other platform calls, never waiting for the
  // platform; an error when the bot was never started (no credentials). Texts its full queue
  // cannot take are named in a WARN line with the bot, the target and their count.
  Expected<void, std::string> push_text(std::int64_t bot_id, const std::string& receive_id,
                                        const std::string& receive_id_type, const std::string& text);
  std::shared_ptr<feishu::TokenManager> token_manager() const { return token_manager_; }
  // The one debounce of the server (the chat-history poller pushes into it too).
  std::shared_ptr<MessageDebounce> debounce() const { return debounce_; }

  // Stops every bot and waits for its threads, and for what its run loop was asked to do before
  // (tests and the destructor).
  void shutdown();

  // The server's stop, first step: no bot starts from now on and every bot's long connection
  // closes (within about a second), so nothing more is acknowledged to the platform. Returns at
  // once.
  void close_connections();
  // The second step: waits until each bot's receiver has handled every message its connection
  // handed on, at most until `deadline`; the messages still queued then are not handled, each
  // named in an ERROR line. The number of acknowledged messages not stored since
  // close_connections (those whose write failed included; a receiver still busy at the deadline
  // counts one).
  std::size_t drain(std::chrono::steady_clock::time_point deadline);

  // How long drain waits, after its deadline, for the receivers to name what is still queued.
  static constexpr std::chrono::milliseconds kGiveUpGrace{500};

  // For a process about to end at once (a second stop signal): no bot's connection hands on
  // another message from now on (it waits for good, so it acknowledges nothing more), and the
  // number of the messages handed on that may not be stored: queued, being stored, given up, or
  // whose write failed. Returns at once.
  std::size_t hold_and_count_unsettled();

 private:
  struct Credentials {
    std::string app_id;
    std::string app_secret;
    std::string domain;  // "lark" or "feishu"
  };
  // What a bot's threads and the server's stop share; kept through the bot's restarts.
  struct BotState {
    explicit BotState(BoundedReceiver<feishu::ChannelMessage> receiver) : channel(std::move(receiver)) {}
    // The receiving end of the bot's channel; at the stop's bound the stop takes from it too (each
    // message is taken once, whoever takes it).
    BoundedReceiver<feishu::ChannelMessage> channel;
    std::atomic<bool> closing{false};         // the connection is closed for good: end once it is drained
    std::atomic<bool> give_up{false};         // the stop's time is up: what is still queued is not handled
    std::atomic<bool> listening_over{false};  // the connection's thread has ended: all it took is in the channel
    std::shared_ptr<BotAnswering> answering;  // on the bot's run loop
    std::shared_ptr<FeishuMessageHandler> handler;
    Mutex mutex;
    std::condition_variable changed;   // a new connection to open, or the end (the connection's thread)
    std::condition_variable ended_cv;  // the receiver ended
    // The connection to run: a restart puts its new one here and stops the old one.
    std::shared_ptr<feishu::FeishuChannelService> service GUARDED_BY(mutex);
    std::optional<std::string> recorded_open_id GUARDED_BY(mutex);  // of the bot's record
    bool ended GUARDED_BY(mutex) = false;
    std::vector<std::string> storing GUARDED_BY(mutex);  // the ids of the messages being stored
    std::size_t unstored GUARDED_BY(mutex) = 0;          // acknowledged and not stored, once closing
    std::uint64_t settled GUARDED_BY(mutex) = 0;         // messages taken whose store ended well (stored or skipped)
  };
  struct RunningBot {
    std::shared_ptr<BotState> state;
    std::thread connection_thread;
    std::thread receiver_thread;
    std::shared_ptr<void> loop;  // keeps the bot's run loop
  };
  class RestAccess;

  FeishuListener() = default;
  // Starts a bot that does not run yet: its state, threads and run loop.
  RunningBot start_new_bot(std::int64_t id, const std::shared_ptr<feishu::FeishuChannelService>& service,
                           const std::optional<std::string>& recorded_open_id);
  // Ends the bot's connection for good (its threads end once the channel is drained).
  static void close_bot(BotState& state);
  // The connection's thread of one bot: runs its connections one after another, each restart's once
  // the one before has ended, until the bot closes.
  static void connect(std::int64_t bot_id, BotState& state, feishu::MessageSender sender);
  // The receiver of one bot: stores each message as it comes, those that arrived together in one
  // transaction, until the channel is closed, or, once closing, until the connection reads no more
  // and the channel is empty.
  static void receive(std::int64_t bot_id, BotState& state);
  // At the stop: names each bot's stored messages its answering has not reached (one WARN line).
  void name_unanswered(const std::map<std::int64_t, std::shared_ptr<BotState>>& bots);
  // At the stop's bound: names the messages still being stored and takes every message still
  // queued, each named at ERROR. How many were named.
  static std::size_t give_up_on(std::int64_t bot_id, BotState& state);
  // The bot's outbound worker, made at its first use.
  std::shared_ptr<OutboundWorker> worker(std::int64_t bot_id);
  std::shared_ptr<const http::HttpsClient> http_client() const;
  std::optional<feishu::SharedConfig> build_sdk_config(std::int64_t bot_id) const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<SecretKeyring> keyring_;
  ConfigReader config_;
  std::shared_ptr<MessageDebounce> debounce_;
  std::shared_ptr<BotLoops> loops_;
  Options options_;
  std::shared_ptr<feishu::TokenManager> token_manager_ = std::make_shared<feishu::TokenManager>();
  std::shared_ptr<BotOutbound> outbound_;
  FeishuMessageHandler::Enqueue enqueue_;  // into the debounce

  Mutex start_mutex_ ACQUIRED_BEFORE(mutex_);  // one start (or restart) at a time, none of them waiting
  mutable Mutex mutex_;
  std::map<std::int64_t, RunningBot> running_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;  // the server stops: no bot starts any more
  std::map<std::int64_t, Credentials> credentials_ GUARDED_BY(mutex_);
  std::map<std::int64_t, std::shared_ptr<OutboundWorker>> workers_ GUARDED_BY(mutex_);
  // The last message row an earlier run of the server stored: rows up to it were left by that run.
  std::int64_t earlier_run_rows_ = 0;
};

}  // namespace zub
