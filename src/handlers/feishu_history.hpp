// The chat-message routes: the stored messages (paged, filtered), their statistics and distinct
// senders, and the history chats the poller fetches (list, create, change, delete). Stateless;
// every handler runs on its own request's worker and uses only the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "db/feishu_records.hpp"
#include "handlers/app_state.hpp"
#include "http/app_error.hpp"
#include "http/router.hpp"

namespace zub::handlers {

// The filters and paging as the client gave them. Each field is empty until its key is seen, and
// the reader relies on that to detect repeats, so defaults must not be put here.
struct HistoryMessagesQuery {
  std::optional<std::uint64_t> page;
  std::optional<std::uint64_t> page_size;
  std::optional<std::string> chat_id;
  std::optional<std::string> sender_open_id;
  // Has three states: none when the key is absent, otherwise the flag asked for.
  std::optional<bool> is_history;
};

// One page of messages with the paging that produced it; page and page_size are the values after
// clamping.
struct HistoryMessagesResponse {
  std::vector<db::FeishuMessageRecord> messages;  // written without bot_id, is_mention, fetch_time
  // Comes from the second half of the database's result and is not counted from messages.
  std::int64_t total = 0;
  // This default and the next match what get_history_messages uses for absent keys, and it
  // overwrites both.
  std::uint64_t page = 1;
  std::uint64_t page_size = 20;
};

// The answer's form of a database sender row; the row's message_count becomes count here.
struct SenderItem {
  std::string sender_open_id;
  std::optional<std::string> sender_type;
  std::optional<std::string> sender_nickname;
  std::int64_t count = 0;
};

// The POST body for a new history chat. It has no id, because the database call returns one.
struct CreateHistoryChatRequest {
  std::int64_t bot_id = 0;
  std::string chat_id;
  std::optional<std::string> chat_name;
};

// The PUT body. The chat's id comes from the path, so it has no place here.
struct UpdateHistoryChatRequest {
  std::optional<std::string> chat_name;
  // Optional so that "switch off" (false) can be told from "not mentioned" (none).
  std::optional<bool> enabled;
  std::optional<std::int32_t> polling_interval_secs;
};

// Query readers: a number key with anything but digits, an is_history other than "true" or
// "false", or a key given twice is an error that names the key.
Expected<HistoryMessagesQuery, json::Error> parse_history_messages_query(std::string_view query);
// None means the key was absent and is no error. The value must fit 32 bits: 4294967295 is read,
// 4294967296 is refused as too large.
Expected<std::optional<std::uint32_t>, json::Error> parse_message_stats_query(std::string_view query);
Expected<std::int64_t, json::Error> parse_history_chats_query(std::string_view query);  // bot_id, 1 when absent

namespace feishu_history {

// page <= 1 gives 1; page_size >= 50 gives 50, absent 20, 0 stays 0.
Expected<HistoryMessagesResponse, http::AppError> get_history_messages(const AppState& state,
                                                                       const HistoryMessagesQuery& query);
// Keeps the order in which the database call returns the senders; nothing is sorted here.
Expected<std::vector<SenderItem>, http::AppError> get_distinct_senders(const AppState& state);
// The bot's history chats by id.
Expected<std::vector<db::FeishuHistoryChatRecord>, http::AppError> get_history_chats(const AppState& state,
                                                                                     std::int64_t bot_id);
// Answers the chat as read back after the insert, or an Internal error when the new id is not
// found among the bot's chats.
Expected<db::FeishuHistoryChatRecord, http::AppError> create_history_chat(const AppState& state,
                                                                          const CreateHistoryChatRequest& request);

}  // namespace feishu_history

// The seven routes under "/xyz/feishu/".
void add_feishu_history_routes(http::Router& router, const AppState& state);

}  // namespace zub::handlers

// Maps the record to JSON. As an explicit specialization it must be visible before any use that
// would instantiate the general template, hence its place in the header.
template <>
struct zub::json::Describe<zub::db::FeishuMessageRecord> {
  using T = zub::db::FeishuMessageRecord;
  static constexpr std::string_view name = "FeishuMessageRecord";
  // The strings are the keys clients see and the pointers name the members behind them. Renaming a
  // member leaves the JSON alone; changing a string changes the interface. A new member needs its
  // own entry here to appear.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("message_id", &T::message_id), field("chat_id", &T::chat_id),
      field("chat_type", &T::chat_type), field("sender_open_id", &T::sender_open_id),
      field("sender_nickname", &T::sender_nickname), field("sender_type", &T::sender_type),
      field("content", &T::content), field("msg_type", &T::msg_type), field("is_history", &T::is_history),
      field("processed", &T::processed), field("processed_todo_id", &T::processed_todo_id),
      field("execution_record_id", &T::execution_record_id), field("created_at", &T::created_at));
};

// Encoding messages draws on the FeishuMessageRecord description above for each element.
template <>
struct zub::json::Describe<zub::handlers::HistoryMessagesResponse> {
  using T = zub::handlers::HistoryMessagesResponse;
  static constexpr std::string_view name = "HistoryMessagesResponse";
  static constexpr auto fields = std::make_tuple(field("messages", &T::messages), field("total", &T::total),
                                                 field("page", &T::page), field("page_size", &T::page_size));
};

template <>
struct zub::json::Describe<zub::handlers::SenderItem> {
  using T = zub::handlers::SenderItem;
  static constexpr std::string_view name = "SenderItem";
  static constexpr auto fields =
      std::make_tuple(field("sender_open_id", &T::sender_open_id), field("sender_type", &T::sender_type),
                      field("sender_nickname", &T::sender_nickname), field("count", &T::count));
};

// Shared by the list answer and the create answer. last_fetch_time is shown to clients, but
// neither request type has a member for it, so these routes offer no way to set it.
template <>
struct zub::json::Describe<zub::db::FeishuHistoryChatRecord> {
  using T = zub::db::FeishuHistoryChatRecord;
  static constexpr std::string_view name = "FeishuHistoryChatRecord";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("bot_id", &T::bot_id), field("chat_id", &T::chat_id),
      field("chat_name", &T::chat_name), field("enabled", &T::enabled), field("last_fetch_time", &T::last_fetch_time),
      field("polling_interval_secs", &T::polling_interval_secs), field("created_at", &T::created_at));
};

// Used in the reading direction, by http::PlainJson in the POST route.
template <>
struct zub::json::Describe<zub::handlers::CreateHistoryChatRequest> {
  using T = zub::handlers::CreateHistoryChatRequest;
  static constexpr std::string_view name = "CreateHistoryChatRequest";
  static constexpr auto fields =
      std::make_tuple(field("bot_id", &T::bot_id), field("chat_id", &T::chat_id), field("chat_name", &T::chat_name));
};

// These three keys are all a PUT can change; bot_id and chat_id have no member to land in, so a
// chat cannot be moved to another bot this way.
template <>
struct zub::json::Describe<zub::handlers::UpdateHistoryChatRequest> {
  using T = zub::handlers::UpdateHistoryChatRequest;
  static constexpr std::string_view name = "UpdateHistoryChatRequest";
  static constexpr auto fields = std::make_tuple(field("chat_name", &T::chat_name), field("enabled", &T::enabled),
                                                 field("polling_interval_secs", &T::polling_interval_secs));
};
