// The operations on the Feishu messages, polled history chats and group whitelists
// (feishu_message.cpp), free functions over the shared handle (database.hpp). Thread-safe as the
// handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "db/feishu_records.hpp"
#include "db/feishu_waiting_message.hpp"
#include "models/execution.hpp"
#include "models/stats.hpp"

namespace zub::db {

class Database;
class Transaction;

// A live message: processed 0, is_history 0, created_at now. A message id already stored
// fails on the unique constraint (is_unique_constraint_error).
Expected<void, DbError> save_feishu_message(Database& db, std::int64_t bot_id, const std::string& message_id,
                                            const std::string& chat_id, const std::string& chat_type,
                                            const std::string& sender_open_id,
                                            const std::optional<std::string>& sender_type,
                                            const std::optional<std::string>& content, const std::string& msg_type,
                                            bool is_mention);
// Live messages in one transaction, in order, each as save_feishu_message writes it; a message
// id already stored is left as it is. For each message: true when it was stored now, false when
// its id was stored already. Fails (nothing stored) when the transaction fails.
Expected<std::vector<bool>, DbError> save_feishu_messages(Database& db, std::int64_t bot_id,
                                                          const std::vector<LiveMessageInput>& messages);
// The bot's live messages (is_history 0) not processed yet whose row id is above `after`, in the
// order they were stored, at most `limit`.
Expected<std::vector<WaitingFeishuMessage>, DbError> get_waiting_feishu_messages(Database& db, std::int64_t bot_id,
                                                                                 std::int64_t after, std::size_t limit);
// The highest row id of the messages table (0 when empty).
Expected<std::int64_t, DbError> last_feishu_message_row(Database& db);
// processed = 1 without a todo or record (handled, nothing ran), in one transaction.
Expected<void, DbError> mark_feishu_messages_handled(Database& db, const std::vector<std::string>& message_ids);
// A polled message: processed 1, is_history 1, is_mention 0, fetch_time now.
Expected<void, DbError> save_feishu_history_message(Database& db, const HistoryMessageInput& message);
Expected<bool, DbError> feishu_message_exists(Database& db, const std::string& message_id);
// created_at of the newest history row of the chat.
Expected<std::optional<std::string>, DbError> get_last_history_message_time(Database& db, std::int64_t bot_id,
                                                                            const std::string& chat_id);
// processed = 1 with the todo and record ids (NULL when none); a missing message is no error.
Expected<void, DbError> mark_feishu_message_processed(Database& db, const std::string& message_id, std::int64_t todo_id,
                                                      std::optional<std::int64_t> execution_record_id);
// The same for each message with its todo, in the caller's transaction (the one that writes the
// record).
Expected<void, DbError> mark_feishu_messages_processed(Transaction& tx, const std::vector<AnsweredMessage>& messages,
                                                       std::int64_t execution_record_id);
// The reaction the bot put on a message while it was answered (columns reaction_id and
// reaction_removed): stored when the reaction is made, so that a message answered again after a
// restart gets no second one and its removal uses the stored id.
struct StoredReaction {
  std::optional<std::string> reaction_id;  // none: no reaction was made for it (or the row is missing)
  bool removed = false;                    // its removal has been made
};
Expected<StoredReaction, DbError> get_feishu_message_reaction(Database& db, const std::string& message_id);
// Stores the reactions made (message id, reaction id) and notes the removals made (message ids),
// in one transaction whose commit does not wait for the disk: a power cut may lose it, and then
// the message is marked once more. Missing messages are no error.
Expected<void, DbError> store_feishu_message_reactions(Database& db,
                                                       const std::vector<std::pair<std::string, std::string>>& made,
                                                       const std::vector<std::string>& removed);

// The chat runs whose agent never started: records still "running" whose agent was never spawned
// (their pid not set) when the last process ended, with the messages they answer. At a start,
// before such records are failed, each record's messages are made waiting again in one
// transaction (reopen_unstarted_feishu_run), so that they are answered again, once, in the order
// they were stored; a start that ends in between finds the record without messages and leaves
// them waiting.
struct UnstartedPolled {  // a polled message of such a run, as its row holds it
  std::string message_id;
  std::string sender_open_id;
  std::optional<std::string> content;
  std::string msg_type;
  std::int64_t todo_id = 0;  // the todo it was sent for
};
struct UnstartedRun {
  std::int64_t record_id = 0;
  std::int64_t bot_id = 0;
  std::string chat_id;
  std::vector<std::string> message_ids;  // the live messages, in the order stored
  std::vector<UnstartedPolled> polled;   // the polled ones, in the order stored
};
// One entry per record with messages, ascending.
Expected<std::vector<UnstartedRun>, DbError> find_unstarted_feishu_runs(Database& db);
// In one transaction: the run's live messages unprocessed again, without todo or record; the
// polled ones in `keep` (stored processed, they wait as kept messages, feishu_waiting_message.hpp)
// kept and taken off the record. Polled messages not in `keep` stay with the record.
Expected<void, DbError> reopen_unstarted_feishu_run(Database& db, std::int64_t record_id,
                                                    const std::vector<WaitingMessage>& keep);

// One page (newest created_at first) of the rows matching every given filter, and their total.
// page counts from 1; the offset saturates, so a page past the end is empty.
Expected<std::pair<std::vector<FeishuMessageRecord>, std::int64_t>, DbError> get_feishu_history_messages(
    Database& db, std::uint64_t page, std::uint64_t page_size, const std::optional<std::string>& chat_id,
    const std::optional<std::string>& sender_open_id, std::optional<bool> is_history);
// Counters over the last `hours` hours (720 when absent, at most 1,000,000).
Expected<FeishuMessageStats, DbError> get_feishu_message_stats(Database& db, std::optional<std::uint32_t> hours);
// One entry per sender, in no defined order.
Expected<std::vector<DistinctSender>, DbError> get_distinct_senders(Database& db);

// enabled 1, interval 60; an existing (bot_id, chat_id) fails on the unique constraint.
Expected<std::int64_t, DbError> create_feishu_history_chat(Database& db, std::int64_t bot_id,
                                                           const std::string& chat_id,
                                                           const std::optional<std::string>& chat_name);
Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_feishu_history_chats(Database& db, std::int64_t bot_id);
Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_enabled_feishu_history_chats(Database& db,
                                                                                         std::int64_t bot_id);
// Writes the given values only; a missing id is the record-not-found error "Record not found".
Expected<void, DbError> update_feishu_history_chat(Database& db, std::int64_t id,
                                                   const std::optional<std::string>& chat_name,
                                                   std::optional<bool> enabled,
                                                   std::optional<std::int32_t> polling_interval_secs);
Expected<void, DbError> delete_feishu_history_chat(Database& db, std::int64_t id);

// True when the bot has no whitelist rows, else whether the sender is listed (byte equality).
Expected<bool, DbError> is_sender_in_whitelist(Database& db, std::int64_t bot_id, const std::string& sender_open_id);
Expected<std::vector<GroupWhitelistRecord>, DbError> get_group_whitelist(Database& db, std::int64_t bot_id);
// The stored row of that sender unchanged, or a new one.
Expected<GroupWhitelistRecord, DbError> add_group_whitelist(Database& db, std::int64_t bot_id,
                                                            const std::string& sender_open_id,
                                                            const std::optional<std::string>& sender_name);
// A missing id is no error.
Expected<void, DbError> delete_group_whitelist(Database& db, std::int64_t id);

}  // namespace zub::db
