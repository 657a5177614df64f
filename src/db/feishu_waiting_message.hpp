// The polled chat messages an orderly stop left waiting for their batch to run (table
// feishu_waiting_messages), kept with what their batch needs so that the next start runs them.
// (Live messages wait as their unprocessed rows; earlier versions kept them here too.)
// Free functions over the shared handle (database.hpp); thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"

namespace zub::db {

class Database;
class Transaction;

// One waiting message as its batch would have run it.
struct WaitingMessage {
  std::string message_id;
  std::int64_t bot_id = 0;
  std::string chat_id;
  std::string chat_type;
  std::string sender_open_id;
  std::string text;
  std::string prompt;
  std::string trigger_type;
  std::optional<std::string> executor;
  std::int64_t todo_id = 0;
  std::optional<std::map<std::string, std::string>> params;
};

// A kept message found at a start, with its stored message's age.
struct KeptMessage {
  WaitingMessage message;
  std::int64_t age_secs = 0;  // now minus the stored message's created_at (negative: in the future)
  bool handled = false;       // the stored message is marked processed with a todo: it ran (or failed to start)
  bool live = false;          // from a bot's long connection: its unprocessed row is its keeping
};

// Keeps the messages, in order, in one transaction; a message kept already keeps its place.
Expected<void, DbError> keep_waiting_messages(Database& db, const std::vector<WaitingMessage>& messages);
// The same in the caller's transaction.
Expected<void, DbError> keep_waiting_messages(Transaction& tx, const std::vector<WaitingMessage>& messages);

// Every kept message whose stored message still exists, in the order kept; the kept rows of
// messages no longer stored are deleted.
Expected<std::vector<KeptMessage>, DbError> get_kept_messages(Database& db);

// Deletes the kept rows of these messages (missing ones are no error).
Expected<void, DbError> forget_kept_messages(Database& db, const std::vector<std::string>& message_ids);

}  // namespace zub::db
