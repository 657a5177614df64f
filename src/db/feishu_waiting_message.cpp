// Operations on the table `feishu_waiting_messages`. Every caller value is a bound parameter.
#include "db/feishu_waiting_message.hpp"

#include <nlohmann/json.hpp>

#include "common/time.hpp"
#include "db/database.hpp"

namespace zub::db {

namespace feishu_waiting_impl {

// Absent parameters become NULL, while an empty map becomes "{}", so params_of can give back each
// as it was.
std::optional<std::string> params_text(const std::optional<std::map<std::string, std::string>>& params) {
  if (!params) return std::nullopt;
  return nlohmann::json(*params).dump();
}

// A text that is not an object of texts reads as no parameters.
std::optional<std::map<std::string, std::string>> params_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The false turns parse exceptions off: malformed text yields a discarded value, which is not an
  // object and so ends as no parameters.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, v] : value.items()) {
    // Entries that are not strings are dropped one by one: {"a":"1","b":2} reads as a map with
    // just a.
    if (v.is_string()) out[key] = v.get<std::string>();
  }
  return out;
}

}  // namespace feishu_waiting_impl

Expected<void, DbError> keep_waiting_messages(Database& db, const std::vector<WaitingMessage>& messages) {
  // Returns before begin, so an empty list takes no write transaction.
  if (messages.empty()) return {};
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_TRY(keep_waiting_messages(tx, messages));
  return tx.commit();
}

// Leaves the commit to the caller, so the kept messages can be stored together with its other
// writes, or not at all.
Expected<void, DbError> keep_waiting_messages(Transaction& tx, const std::vector<WaitingMessage>& messages) {
  using namespace feishu_waiting_impl;
  const std::string now = utc_timestamp();
  for (const auto& m : messages) {
    // OR IGNORE skips a row that would break a uniqueness constraint and leaves the stored one as
    // it was, without failing the batch. The arguments follow the numbered placeholders, so a new
    // column needs both lists changed in step.
    ZUB_TRY(tx.execute(
        "INSERT OR IGNORE INTO feishu_waiting_messages (message_id, bot_id, chat_id, chat_type, sender_open_id, text, "
        "prompt, trigger_type, executor, todo_id, params, kept_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12)",
        m.message_id, m.bot_id, m.chat_id, m.chat_type, m.sender_open_id, m.text, m.prompt, m.trigger_type, m.executor,
        m.todo_id, params_text(m.params), now));
  }
  return {};
}

Expected<std::vector<KeptMessage>, DbError> get_kept_messages(Database& db) {
  using namespace feishu_waiting_impl;
  // The join below would hide rows whose message is gone but leave them in the table, so they are
  // deleted first.
  ZUB_TRY(db.execute(
      "DELETE FROM feishu_waiting_messages WHERE message_id NOT IN (SELECT message_id FROM feishu_messages)"));
  // Rows come in ascending w.id. The age is a difference in whole seconds: created 60 seconds ago
  // gives 60, and an unreadable created_at gives NULL. handled looks at processed_todo_id and not
  // at the processed flag, because polled messages are stored with that flag already set. A NULL
  // is_history counts as live.
  ZUB_ASSIGN_OR_RETURN(
      auto rows,
      db.query_rows(
          "SELECT w.message_id, w.bot_id, w.chat_id, w.chat_type, w.sender_open_id, w.text, w.prompt, w.trigger_type, "
          "w.executor, w.todo_id, w.params, CAST(strftime('%s', 'now') AS INTEGER) - CAST(strftime('%s', m.created_at) "
          "AS INTEGER) AS age, m.processed_todo_id IS NOT NULL AS handled, COALESCE(m.is_history, 0) = 0 AS live FROM "
          "feishu_waiting_messages w JOIN "
          "feishu_messages m ON m.message_id = w.message_id ORDER BY w.id"));
  std::vector<KeptMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KeptMessage k;
    // Refers into k, so the fields filled through m move along with k at the end of the loop.
    WaitingMessage& m = k.message;
    ZUB_ASSIGN_OR_RETURN(m.message_id, row.get<std::string>("message_id"));
    ZUB_ASSIGN_OR_RETURN(m.bot_id, row.get<std::int64_t>("bot_id"));
    ZUB_ASSIGN_OR_RETURN(m.chat_id, row.get<std::string>("chat_id"));
    ZUB_ASSIGN_OR_RETURN(m.chat_type, row.get<std::string>("chat_type"));
    ZUB_ASSIGN_OR_RETURN(m.sender_open_id, row.get<std::string>("sender_open_id"));
    ZUB_ASSIGN_OR_RETURN(m.text, row.get<std::string>("text"));
    ZUB_ASSIGN_OR_RETURN(m.prompt, row.get<std::string>("prompt"));
    ZUB_ASSIGN_OR_RETURN(m.trigger_type, row.get<std::string>("trigger_type"));
    ZUB_ASSIGN_OR_RETURN(m.executor, row.get<std::optional<std::string>>("executor"));
    ZUB_ASSIGN_OR_RETURN(m.todo_id, row.get<std::int64_t>("todo_id"));
    ZUB_ASSIGN_OR_RETURN(auto params, row.get<std::optional<std::string>>("params"));
    m.params = params_of(params);
    // A time that does not read as one counts as now.
    ZUB_ASSIGN_OR_RETURN(auto age, row.get<std::optional<std::int64_t>>("age"));
    k.age_secs = age.value_or(0);
    ZUB_ASSIGN_OR_RETURN(k.handled, row.get<bool>("handled"));
    ZUB_ASSIGN_OR_RETURN(k.live, row.get<bool>("live"));
    out.push_back(std::move(k));
  }
  return out;
}

// One transaction covers the list: if a delete fails, the commit is not reached. An id that is not
// kept matches no row and is no error.
Expected<void, DbError> forget_kept_messages(Database& db, const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return {};
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  for (const auto& id : message_ids)
    ZUB_TRY(tx.execute("DELETE FROM feishu_waiting_messages WHERE message_id = ?1", id));
  return tx.commit();
}

}  // namespace zub::db
