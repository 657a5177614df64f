// What a running chat bot does with one inbound message, and its two built-in chat commands.
// Two steps, so that a message is stored before anything is waited for. store_message: drop the
// bot's own messages; store the message (a message id already stored, or a failed write, ends the
// handling: nothing is reacted to or run twice). answer_message, for a message just stored: check
// the sender against the bot's whitelist, for every chat type and for the commands (an empty
// whitelist lets everyone through, an unreadable one lets nobody); ask for the message's
// "THUMBSUP" reaction (never waited for); serve "/sethome" and "/feishupush" (their replies are
// queued beside the reactions, never waited for); apply the bot's chat switches and the
// per-chat-type response switch; choose a todo (the first enabled slash-command rule, else the
// default-response todo) and queue the message for the debounce, its quiet period counted from
// the message's arrival; take the reaction away.
//
// The listener's receiver of each bot stores its messages as they come (those that arrived
// together in one transaction), and the bot's run loop answers the stored ones in order, reading
// them back from the database (bots/bot_answering.hpp; handle_message does both at once); a message answered
// without being queued is handled for good, and the caller marks it so;
// replies and reactions go through BotReplies, the chosen todo through the enqueue function
// (MessageDebounce::push in the server).
// Calls block on database work: run them on a thread that may block. Thread-safe (no state of
// its own between calls).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "models/bot_config.hpp"
#include "bots/bot_outbound.hpp"
#include "feishu/message.hpp"
#include "bots/message_debounce.hpp"
#include "db/feishu_records.hpp"

namespace zub {

namespace db {
class Database;
}

// Runs f under the configuration's read lock (the server's shared configuration).
using ConfigReader = std::function<void(const std::function<void(const Config&)>&)>;

// A started bot as its receiver loop knows it.
struct InboundBot {
  std::int64_t bot_id = 0;
  std::string bot_open_id;  // the bot's own open id; empty when unknown
  BotConfig config;         // fixed when the bot starts
};

// The command and its arguments of a text that starts with "/" after trimming: the command up
// to the first white-space character, the arguments after it, both trimmed (Unicode
// White_Space). None for a text that is empty or does not start with "/".
std::optional<std::pair<std::string_view, std::string_view>> parse_slash_command(std::string_view text);

// Reply texts of the chat commands.
std::string feishupush_reply(std::string_view level);  // "{} 推送{}。" for "all", "result_only", "disabled"
inline constexpr std::string_view kCommandFailedReply = "⚠️ 操作失败，请稍后重试";
std::string sethome_reply(bool private_chat, std::string_view chat_id);

class FeishuMessageHandler {
 public:
  using Enqueue = std::function<void(PendingMessage)>;

  FeishuMessageHandler(std::shared_ptr<db::Database> db, ConfigReader config, Enqueue enqueue,
                       std::shared_ptr<BotReplies> outbound);

  enum class Intake {
    stored,   // new and stored: answer_message comes next
    skipped,  // the bot's own message, or one already stored: nothing more to do
    failed,   // not stored (logged at ERROR with its id): not handled
  };
  // The first step; waits for nothing but the database.
  Intake store_message(const InboundBot& bot, const feishu::ChannelMessage& message);
  // The first step for messages that arrived together: stored in one transaction (when that
  // fails, one by one, so each failure is named). One intake per message, in order.
  std::vector<Intake> store_messages(const InboundBot& bot, const std::vector<feishu::ChannelMessage>& messages);

  enum class Answer {
    queued,  // handed to the debounce: its batch marks it processed
    done,    // nothing (more) will run for it: the caller marks it handled
  };
  using Arrival = std::chrono::steady_clock::time_point;
  // The second step, for a message store_message stored; waits for nothing but the database.
  // `arrived`: when the bot received it (none: now).
  Answer answer_message(const InboundBot& bot, const feishu::ChannelMessage& message,
                        std::optional<Arrival> arrived = std::nullopt);
  // Both steps. False only when the message could not be stored.
  bool handle_message(const InboundBot& bot, const feishu::ChannelMessage& message);

  // The chat commands; each answers in the chat and takes the message's reaction away (`mark`,
  // may be null).
  void handle_feishupush(std::int64_t bot_id, const std::string& chat_type, const std::string& sender_open_id,
                         const std::string& chat_id, const std::string& message_id,
                         const std::shared_ptr<ReactionMark>& mark);
  void handle_sethome(std::int64_t bot_id, const std::string& chat_type, const std::string& sender_open_id,
                      const std::string& chat_id, const std::string& message_id,
                      const std::shared_ptr<ReactionMark>& mark);

 private:
  Intake store_row(std::int64_t bot_id, const db::LiveMessageInput& row);
  // Steps after the commands; the caller removes the reaction. Whether the message was queued.
  bool route(const InboundBot& bot, const feishu::ChannelMessage& message, const std::string& chat_type, bool mentioned,
             std::string_view trimmed, std::optional<Arrival> arrived);

  std::shared_ptr<db::Database> db_;
  ConfigReader config_;
  Enqueue enqueue_;
  std::shared_ptr<BotReplies> outbound_;
};

}  // namespace zub
