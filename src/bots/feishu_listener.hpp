// The owner of the running chat bots. Each started bot costs three threads of its own: its long
// connection ("bot-conn": the channel service, which opens at once, whatever the bot's token or
// bot-information requests do), feeding a bounded channel whose room holds 256 messages and
// 16 MiB, with an overflow queue of 64 MiB behind it (the connection never waits for the
// handling); its receiver ("bot-recv"), which stores each message as it comes, those that arrived
// together in one transaction, and waits for nothing but the database; and its answering
// ("bot-answer"), which learns the bot's own open id, then answers the stored, unprocessed
// messages in the order stored, reading them back from the database (FeishuMessageHandler's
// second step: whitelist, reaction, commands, routing into the debounce, each message's quiet
// period counted from when the receiver took it). The stored,
// unprocessed rows are the bot's waiting work: at a start the answering takes up first those an
// earlier run left, however it ended (those older than history_message_max_age_secs are named
// in a WARN line and marked handled), so each message runs once. The receiver never waits for the open
// id: until the answering has learnt it, the recorded one tells the bot's own messages apart
// (one stored meanwhile is marked handled, not answered). Reactions and command replies go
// through the bot's own ReactionWorker (one bot's hung call never holds up another bot's, and
// the answering never waits for them), made on the outbound client context; the answering
// thread also takes turns at the bot's debounce lane (MessageDebounce::attach_lane) while it
// waits for its open id or new messages, so a bot never costs more than its three threads,
// however busy. A bot that stops lets its lane go after the call under way.
// It keeps each bot's credentials, so the other bot services get the bot's base URL and tenant
// token, and it offers the bot's outbound messages and reactions (FeishuOutbound over the
// open-platform REST API). Starting a bot that already runs first stops its old threads; a bot's
// threads end with it. The server's stop closes every connection (close_connections), so
// nothing more is acknowledged, and ends the answering; then each receiver stores what its
// connection had handed on (drain), and the messages not answered yet are named.
// Thread-safe. start_bot blocks only while it stops the bot's old threads (a restart): call it
// from a thread that may block. A bot that cannot connect logs it and retries within its channel
// service; it never stops the server or the other bots.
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
#include "bots/answer_wait.hpp"
#include "bots/feishu_message_handler.hpp"
#include "bots/feishu_outbound.hpp"
#include "bots/message_debounce.hpp"

namespace zub {

class SecretKeyring;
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

  // `keyring` opens the application secrets of the bots read from the database.
  static std::shared_ptr<FeishuListener> create(std::shared_ptr<db::Database> db,
                                                std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                std::shared_ptr<MessageDebounce> debounce, Options options);
  static std::shared_ptr<FeishuListener> create(std::shared_ptr<db::Database> db,
                                                std::shared_ptr<SecretKeyring> keyring, ConfigReader config,
                                                std::shared_ptr<MessageDebounce> debounce);
  // Stops every bot and waits for its threads.
  ~FeishuListener();

  // Starts (or restarts) one bot from its record.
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
  // The same token and open id without waiting: `done` is called once, on the caller's thread or
  // the outbound client's, and must not block.
  void get_tenant_token_async(std::int64_t bot_id, std::function<void(std::optional<std::string>)> done);
  void resolve_bot_open_id_async(std::int64_t bot_id, std::function<void(std::optional<std::string>)> done);

  // Texts and reactions on behalf of the started bots.
  std::shared_ptr<BotOutbound> outbound() const { return outbound_; }
  std::shared_ptr<feishu::TokenManager> token_manager() const { return token_manager_; }
  // The one debounce of the server (the chat-history poller pushes into it too).
  std::shared_ptr<MessageDebounce> debounce() const { return debounce_; }

  // Stops every bot and waits for its threads (tests and the destructor).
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
  // What a bot's threads and the server's stop share.
  struct BotState {
    explicit BotState(BoundedReceiver<feishu::ChannelMessage> receiver) : channel(std::move(receiver)) {}
    // The receiving end of the bot's channel; at the stop's bound the stop takes from it too (each
    // message is taken once, whoever takes it).
    BoundedReceiver<feishu::ChannelMessage> channel;
    std::atomic<bool> closing{false};   // the connection is closed for good: end once it is drained
    std::atomic<bool> give_up{false};   // the stop's time is up: what is still queued is not handled
    std::atomic<bool> stopping{false};  // the bot stops: its answering ends after the current message
    Mutex mutex;
    std::condition_variable ended_cv;  // the receiver ended
    // What the answering waits on (messages stored, the stop, its reactions and open id), running
    // the bot's debounce calls that fall due meanwhile.
    const std::shared_ptr<AnswerWait> waits = std::make_shared<AnswerWait>();
    bool ended GUARDED_BY(mutex) = false;
    std::vector<std::string> storing GUARDED_BY(mutex);    // the ids of the messages being stored
    std::size_t unstored GUARDED_BY(mutex) = 0;            // acknowledged and not stored, once closing
    std::uint64_t stored GUARDED_BY(mutex) = 0;            // messages stored so far
    std::uint64_t settled GUARDED_BY(mutex) = 0;           // messages taken whose store ended well (stored or skipped)
    std::optional<std::string> open_id GUARDED_BY(mutex);  // the bot's own, once resolved
    // When the receiver took each message not answered yet: its quiet period counts from there.
    std::map<std::string, std::chrono::steady_clock::time_point> arrivals GUARDED_BY(mutex);
  };
  struct RunningBot {
    std::shared_ptr<feishu::FeishuChannelService> service;
    std::shared_ptr<BotState> state;
    std::thread connection_thread;
    std::thread receiver_thread;
    std::thread answer_thread;
  };
  class RestAccess;

  FeishuListener() = default;
  static void stop_bot(RunningBot& running);
  // The receiver of one bot: stores each message as it comes, those that arrived together in one transaction, until the
  // channel is closed, or, once closing, until the connection reads no more and the channel is empty.
  static void receive(FeishuMessageHandler& handler, InboundBot inbound, std::optional<std::string> recorded_open_id,
                      const feishu::FeishuChannelService& service, BotState& state);
  // The answering of one bot: learns its open id, then answers its stored, unprocessed messages in
  // the order stored (those left by an earlier run first), until the bot stops.
  void answer(FeishuMessageHandler& handler, InboundBot inbound, std::optional<std::string> recorded_open_id,
              BotState& state);
  // The bot's own open id, asked for without blocking the answering thread, which runs its
  // debounce calls meanwhile; none when the request failed or the bot stops first.
  std::optional<std::string> learn_open_id(std::int64_t bot_id, BotState& state);
  // The messages of one read of the waiting rows: answered, or named and dropped when an earlier
  // run left them and they are too old. The row id answered up to.
  std::int64_t answer_rows(FeishuMessageHandler& handler, const InboundBot& inbound,
                           const std::vector<db::WaitingFeishuMessage>& rows, BotState& state);
  // At the stop: names each bot's stored messages its answering has not reached (one WARN line).
  void name_unanswered(const std::map<std::int64_t, std::shared_ptr<BotState>>& bots);
  // At the stop's bound: names the messages still being stored and takes every message still
  // queued, each named at ERROR. How many were named.
  static std::size_t give_up_on(std::int64_t bot_id, BotState& state);
  std::shared_ptr<const http::HttpsClient> http_client() const;
  std::optional<feishu::SharedConfig> build_sdk_config(std::int64_t bot_id) const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<SecretKeyring> keyring_;
  ConfigReader config_;
  std::shared_ptr<MessageDebounce> debounce_;
  Options options_;
  std::shared_ptr<feishu::TokenManager> token_manager_ = std::make_shared<feishu::TokenManager>();
  std::shared_ptr<BotOutbound> outbound_;
  FeishuMessageHandler::Enqueue enqueue_;  // into the debounce

  Mutex start_mutex_ ACQUIRED_BEFORE(mutex_);  // one start (or restart) at a time
  mutable Mutex mutex_;
  std::map<std::int64_t, RunningBot> running_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;  // the server stops: no bot starts any more
  std::map<std::int64_t, Credentials> credentials_ GUARDED_BY(mutex_);
  // Per bot, the row id its answering has reached, kept across its restarts in this process.
  std::map<std::int64_t, std::int64_t> answered_up_to_ GUARDED_BY(mutex_);
  // The last message row an earlier run of the server stored: rows up to it were left by that run.
  std::int64_t earlier_run_rows_ = 0;
};

}  // namespace zub
