// Views of the chat-bot tables that the data operations return: stored messages, history chats,
// push targets, whitelisted senders and distinct senders. Plain values; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zub::db {

// One bot's feishu_push_targets row: where its pushes go and whether it answers chats.
struct PushTargetRecord {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string p2p_receive_id;
  std::string group_chat_id;
  std::string receive_id_type;
  std::string push_level;
  bool p2p_response_enabled = false;
  bool group_response_enabled = false;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// One feishu_group_whitelist row: a sender the bot listens to.
struct GroupWhitelistRecord {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string sender_open_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> created_at;
};

// One feishu_messages row; NULL flags read as false.
struct FeishuMessageRecord {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::optional<std::string> sender_nickname;
  std::optional<std::string> sender_type;
  std::optional<std::string> content;
  std::string msg_type;
  bool is_mention = false;
  bool processed = false;
  std::optional<std::int64_t> processed_todo_id;
  std::optional<std::int64_t> execution_record_id;
  bool is_history = false;
  std::optional<std::string> fetch_time;
  std::optional<std::string> created_at;

  bool operator==(const FeishuMessageRecord&) const = default;
};

// One feishu_history_chats row; NULL enabled reads as true, NULL interval as 60.
struct FeishuHistoryChatRecord {
  std::int64_t id = 0;
  std::int64_t bot_id = 0;
  std::string chat_id;
  std::optional<std::string> chat_name;
  bool enabled = true;
  std::optional<std::string> last_fetch_time;
  std::int32_t polling_interval_secs = 60;
  std::optional<std::string> created_at;

  bool operator==(const FeishuHistoryChatRecord&) const = default;
};

// Where one bot's execution events go: the receive id chosen by receive_id_type.
struct PushTargetEntry {
  std::int64_t bot_id = 0;
  std::string receive_id;
  std::string receive_id_type;
  std::string push_level;

  bool operator==(const PushTargetEntry&) const = default;
};

// One sender of stored messages: the newest non-NULL type and nickname, and the row count.
struct DistinctSender {
  std::string sender_open_id;
  std::optional<std::string> sender_type;
  std::optional<std::string> sender_nickname;
  std::int64_t message_count = 0;

  bool operator==(const DistinctSender&) const = default;
};

// The values of one message found by the chat-history poller.
struct HistoryMessageInput {
  std::int64_t bot_id = 0;
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::optional<std::string> sender_nickname;
  std::optional<std::string> sender_type;
  std::optional<std::string> content;
  std::string msg_type;
  std::string created_at;  // the message's own time
};

// A chat message from a bot's long connection, as its row is written (save_feishu_messages).
struct LiveMessageInput {
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::optional<std::string> sender_type;
  std::string content;
  bool is_mention = false;
};

// A stored live message not processed yet: the waiting work of a bot (get_waiting_feishu_messages).
struct WaitingFeishuMessage {
  std::int64_t row_id = 0;  // the order messages were stored in
  LiveMessageInput message;
  std::int64_t age_secs = 0;  // now minus created_at (0 when it does not read as a time)
};

}  // namespace zub::db
