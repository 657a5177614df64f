// Operations on the tables `feishu_messages`, `feishu_history_chats` and
// `feishu_group_whitelist`. Every caller value is a bound parameter.
#include <algorithm>
#include <limits>

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/feishu_group_whitelist.hpp"
#include "db/entity/feishu_history_chats.hpp"
#include "db/entity/feishu_messages.hpp"
#include "db/feishu_message.hpp"

namespace zub::db {

namespace feishu_message_impl {
namespace fm = entity::feishu_messages;
namespace hc = entity::feishu_history_chats;
namespace gw = entity::feishu_group_whitelist;

// 1'000'000 hours is about 114 years. The largest std::uint32_t would reach back some 490'000
// years, outside the years 0 to 9999 SQLite dates cover: datetime() would give NULL there and the
// window in get_feishu_message_stats would match no row.
constexpr std::uint32_t kMaxMessageWindowHours = 1'000'000;

// The flags may be NULL in the table; NULL reads as false. The model is taken by value so its
// texts can be moved out.
FeishuMessageRecord to_record(fm::Model m) {
  return FeishuMessageRecord{m.id,
                             m.bot_id,
                             std::move(m.message_id),
                             std::move(m.chat_id),
                             std::move(m.chat_type),
                             std::move(m.sender_open_id),
                             std::move(m.sender_nickname),
                             std::move(m.sender_type),
                             std::move(m.content),
                             std::move(m.msg_type),
                             m.is_mention.value_or(false),
                             m.processed.value_or(false),
                             m.processed_todo_id,
                             m.execution_record_id,
                             m.is_history.value_or(false),
                             std::move(m.fetch_time),
                             std::move(m.created_at)};
}

// NULL settings read as the values create_feishu_history_chat writes: enabled, and polled every 60
// seconds.
FeishuHistoryChatRecord to_record(hc::Model m) {
  return FeishuHistoryChatRecord{m.id,
                                 m.bot_id,
                                 std::move(m.chat_id),
                                 std::move(m.chat_name),
                                 m.enabled.value_or(true),
                                 std::move(m.last_fetch_time),
                                 m.polling_interval_secs.value_or(60),
                                 std::move(m.created_at)};
}

// SQLite integers are signed. A plain cast of 2^63 would turn negative, and SQLite takes a
// negative LIMIT as no limit and a negative OFFSET as 0; here every value above
// 9223372036854775807 becomes that number.
std::int64_t saturating_i64(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, max));
}

// A counter of a statistics row: NULL or unreadable counts 0.
std::int64_t message_counter(const OwnedRow& row, std::string_view name) {
  // Two layers to unwrap: the outer one is empty when the read failed, the inner one when the
  // column is NULL.
  auto v = row.get<std::optional<std::int64_t>>(name);
  return v && *v ? **v : 0;
}

GroupWhitelistRecord whitelist_record(gw::Model m) {
  return GroupWhitelistRecord{m.id, m.bot_id, std::move(m.sender_open_id), std::move(m.sender_name),
                              std::move(m.created_at)};
}

}  // namespace feishu_message_impl

// Stores one live text or other message as unprocessed and not history, the state
// get_waiting_feishu_messages looks for. created_at is the moment of storing. A message_id already
// in the table makes the insert fail, where save_feishu_messages passes over it.
Expected<void, DbError> save_feishu_message(Database& db, std::int64_t bot_id, const std::string& message_id,
                                            const std::string& chat_id, const std::string& chat_type,
                                            const std::string& sender_open_id,
                                            const std::optional<std::string>& sender_type,
                                            const std::optional<std::string>& content, const std::string& msg_type,
                                            bool is_mention) {
  using namespace feishu_message_impl;
  fm::ActiveModel am;
  am.set<fm::Column::bot_id>(bot_id)
      .set<fm::Column::message_id>(message_id)
      .set<fm::Column::chat_id>(chat_id)
      .set<fm::Column::chat_type>(chat_type)
      .set<fm::Column::sender_open_id>(sender_open_id)
      .set<fm::Column::sender_nickname>(std::nullopt)
      .set<fm::Column::sender_type>(sender_type)
      .set<fm::Column::content>(content)
      .set<fm::Column::msg_type>(msg_type)
      .set<fm::Column::is_mention>(is_mention)
      .set<fm::Column::processed>(false)
      .set<fm::Column::is_history>(false)
      .set<fm::Column::fetch_time>(std::nullopt)
      .set<fm::Column::created_at>(utc_timestamp());
  ZUB_TRY(db.insert(am));
  return {};
}

// Stores a batch of live messages in one transaction. The result runs parallel to the input: true
// for a new row, false for a message_id already known, also from earlier in the same batch. With b
// already stored, the input a, b, a gives true, false, false. An empty batch opens no transaction.
Expected<std::vector<bool>, DbError> save_feishu_messages(Database& db, std::int64_t bot_id,
                                                          const std::vector<LiveMessageInput>& messages) {
  std::vector<bool> stored;
  stored.reserve(messages.size());
  if (messages.empty()) return stored;
  // One time for the whole batch, so created_at does not tell its messages apart; their order is
  // kept by the row id.
  const std::string now = utc_timestamp();
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  for (const auto& m : messages) {
    ZUB_ASSIGN_OR_RETURN(
        auto result,
        tx.execute("INSERT INTO feishu_messages (bot_id, message_id, chat_id, chat_type, sender_open_id, "
                   "sender_nickname, sender_type, content, msg_type, is_mention, processed, is_history, fetch_time, "
                   "created_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, 'text', ?8, 0, 0, NULL, ?9) "
                   "ON CONFLICT(message_id) DO NOTHING",
                   bot_id, m.message_id, m.chat_id, m.chat_type, m.sender_open_id, m.sender_type, m.content,
                   m.is_mention, now));
    // DO NOTHING is a success that changes 0 rows, which is how a duplicate is told from a new
    // message.
    stored.push_back(result.rows_affected > 0);
  }
  // The flags go out only after the commit; a failure before or in it returns the error instead,
  // so the caller never sees true for a row that was not kept.
  ZUB_TRY(tx.commit());
  return stored;
}

// Reads a bot's live, unprocessed messages in the order they were stored, at most `limit` of them.
// `after` is a cursor: 0 starts at the beginning, and the row_id of the last message received
// continues behind it without repeating one.
Expected<std::vector<WaitingFeishuMessage>, DbError> get_waiting_feishu_messages(Database& db, std::int64_t bot_id,
                                                                                 std::int64_t after,
                                                                                 std::size_t limit) {
  // The age is worked out in SQL, as the difference of two Unix times in whole seconds: stored at
  // 10:00:00 and read at 10:01:30 gives 90. strftime gives NULL for a created_at it can't read, so
  // the age is NULL too. Content and is_mention are coalesced because they are read below into
  // types that have no NULL.
  ZUB_ASSIGN_OR_RETURN(
      auto rows,
      db.query_rows("SELECT id, message_id, chat_id, chat_type, sender_open_id, sender_type, COALESCE(content, '') AS "
                    "content, COALESCE(is_mention, 0) AS is_mention, CAST(strftime('%s', 'now') AS INTEGER) - "
                    "CAST(strftime('%s', created_at) AS INTEGER) AS age FROM feishu_messages WHERE bot_id = ?1 AND "
                    "COALESCE(is_history, 0) = 0 AND COALESCE(processed, 0) = 0 AND id > ?2 ORDER BY id LIMIT ?3",
                    bot_id, after, static_cast<std::int64_t>(limit)));
  std::vector<WaitingFeishuMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    WaitingFeishuMessage m;
    // A column that can't be read ends the whole call with its error; no partial list is returned.
    ZUB_ASSIGN_OR_RETURN(m.row_id, row.get<std::int64_t>("id"));
    ZUB_ASSIGN_OR_RETURN(m.message.message_id, row.get<std::string>("message_id"));
    ZUB_ASSIGN_OR_RETURN(m.message.chat_id, row.get<std::string>("chat_id"));
    ZUB_ASSIGN_OR_RETURN(m.message.chat_type, row.get<std::string>("chat_type"));
    ZUB_ASSIGN_OR_RETURN(m.message.sender_open_id, row.get<std::string>("sender_open_id"));
    ZUB_ASSIGN_OR_RETURN(m.message.sender_type, row.get<std::optional<std::string>>("sender_type"));
    ZUB_ASSIGN_OR_RETURN(m.message.content, row.get<std::string>("content"));
    ZUB_ASSIGN_OR_RETURN(m.message.is_mention, row.get<bool>("is_mention"));
    // A time that does not read as one counts as now.
    ZUB_ASSIGN_OR_RETURN(auto age, row.get<std::optional<std::int64_t>>("age"));
    m.age_secs = age.value_or(0);
    out.push_back(std::move(m));
  }
  return out;
}

// The highest row id over all bots, history rows included, or 0 for an empty table. Used as
// `after` in get_waiting_feishu_messages it leaves out every row present at this moment.
Expected<std::int64_t, DbError> last_feishu_message_row(Database& db) {
  // MAX over no rows still yields one row, holding NULL; COALESCE turns that into 0.
  ZUB_ASSIGN_OR_RETURN(auto row, db.query_row("SELECT COALESCE(MAX(id), 0) FROM feishu_messages"));
  if (!row) return std::int64_t{0};
  return row->get<std::int64_t>(0);
}

Expected<void, DbError> mark_feishu_messages_handled(Database& db, const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return {};
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  for (const auto& id : message_ids)
    ZUB_TRY(tx.execute("UPDATE feishu_messages SET processed = 1 WHERE message_id = ?1", id));
  return tx.commit();
}

// Stores a message fetched from a chat's history. It is written as processed and is_history, and
// either one keeps it out of get_waiting_feishu_messages. Here created_at is the time given with
// the message, which get_last_history_message_time reads back, and fetch_time is now. A known
// message_id is an error.
Expected<void, DbError> save_feishu_history_message(Database& db, const HistoryMessageInput& m) {
  using namespace feishu_message_impl;
  fm::ActiveModel am;
  am.set<fm::Column::bot_id>(m.bot_id)
      .set<fm::Column::message_id>(m.message_id)
      .set<fm::Column::chat_id>(m.chat_id)
      .set<fm::Column::chat_type>(m.chat_type)
      .set<fm::Column::sender_open_id>(m.sender_open_id)
      .set<fm::Column::sender_nickname>(m.sender_nickname)
      .set<fm::Column::sender_type>(m.sender_type)
      .set<fm::Column::content>(m.content)
      .set<fm::Column::msg_type>(m.msg_type)
      .set<fm::Column::is_mention>(false)
      .set<fm::Column::processed>(true)
      .set<fm::Column::is_history>(true)
      .set<fm::Column::fetch_time>(utc_timestamp())
      .set<fm::Column::created_at>(m.created_at);
  ZUB_TRY(db.insert(am));
  return {};
}

// Looks across all bots and chats, at live and history rows alike, since message_id alone
// identifies a message.
Expected<bool, DbError> feishu_message_exists(Database& db, const std::string& message_id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto row,
                       db.query_row("SELECT 1 FROM feishu_messages WHERE message_id = ?1 LIMIT 1", message_id));
  return row.has_value();
}

// The newest created_at among the history rows of this chat; live rows don't count. The column is
// compared as text, so the order is right only while the stored times share one format. Empty when
// the chat has no history rows or none of them has a time.
Expected<std::optional<std::string>, DbError> get_last_history_message_time(Database& db, std::int64_t bot_id,
                                                                            const std::string& chat_id) {
  ZUB_ASSIGN_OR_RETURN(
      auto row,
      db.query_row("SELECT created_at FROM feishu_messages WHERE bot_id = ?1 AND chat_id = ?2 AND is_history = 1 "
                   "ORDER BY created_at DESC LIMIT 1",
                   bot_id, chat_id));
  if (!row) return std::optional<std::string>{};
  return row->get<std::optional<std::string>>(0);
}

Expected<void, DbError> mark_feishu_message_processed(Database& db, const std::string& message_id, std::int64_t todo_id,
                                                      std::optional<std::int64_t> execution_record_id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<fm::Entity>().filter(fm::Column::message_id, Op::eq, message_id).one());
  if (!row) return {};
  fm::ActiveModel am;
  am.set_unchanged<fm::Column::id>(row->id);
  am.set<fm::Column::processed>(true).set<fm::Column::processed_todo_id>(todo_id).set<fm::Column::execution_record_id>(
      execution_record_id);
  ZUB_TRY(db.update(am));
  return {};
}

Expected<void, DbError> mark_feishu_messages_processed(Transaction& tx, const std::vector<AnsweredMessage>& messages,
                                                       std::int64_t execution_record_id) {
  for (const auto& m : messages)
    ZUB_TRY(
        tx.execute("UPDATE feishu_messages SET processed = 1, processed_todo_id = ?1, execution_record_id = ?2 WHERE "
                   "message_id = ?3",
                   m.todo_id, execution_record_id, m.message_id));
  return {};
}

// An unknown message gives the default StoredReaction rather than an error. For a known one,
// reaction_id is empty when none was stored, and a NULL reaction_removed reads as not removed.
Expected<StoredReaction, DbError> get_feishu_message_reaction(Database& db, const std::string& message_id) {
  ZUB_ASSIGN_OR_RETURN(auto row, db.query_row("SELECT reaction_id, COALESCE(reaction_removed, 0) AS removed FROM "
                                              "feishu_messages WHERE message_id = ?1 LIMIT 1",
                                              message_id));
  StoredReaction stored;
  if (!row) return stored;
  ZUB_ASSIGN_OR_RETURN(stored.reaction_id, row->get<std::optional<std::string>>("reaction_id"));
  ZUB_ASSIGN_OR_RETURN(stored.removed, row->get<bool>("removed"));
  return stored;
}

// `made` holds pairs of message_id and reaction_id, `removed` holds message ids. The made ones are
// written first, so a reaction both made and removed within one call ends up stored with its id
// and marked as removed; the other order would reset the mark to 0.
Expected<void, DbError> store_feishu_message_reactions(Database& db,
                                                       const std::vector<std::pair<std::string, std::string>>& made,
                                                       const std::vector<std::string>& removed) {
  if (made.empty() && removed.empty()) return {};
  return db.with_connection([&](Connection& c) -> Expected<void, DbError> {
    // Made for every message a bot answers: a disk flush each would cost the answering one per
    // message. The setting can only change outside a transaction; the guard ends the transaction
    // (rolled back unless committed) and sets it back before the connection goes back to the pool.
    struct Finish {
      Connection& c;
      ~Finish() {
        if (c.in_transaction()) (void)c.exec("ROLLBACK");
        (void)c.exec("PRAGMA synchronous = FULL", DbErrorKind::execution);
      }
    } finish{c};
    ZUB_TRY(c.exec("PRAGMA synchronous = NORMAL", DbErrorKind::execution));
    // IMMEDIATE takes the write lock at once: if another writer holds it, the call fails here and
    // not in the middle of the updates.
    ZUB_TRY(c.exec("BEGIN IMMEDIATE"));
    // Prepares, binds and runs one statement on this connection, inside the transaction opened
    // above. A single step is enough because an UPDATE without RETURNING yields no rows.
    auto run = [&](std::string_view sql, const auto&... args) -> Expected<void, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::execution, args...));
      ZUB_TRY(st.step(DbErrorKind::execution));
      return {};
    };
    // A new reaction replaces the stored one, so the removed mark of the earlier one is cleared
    // with it.
    for (const auto& [message_id, reaction_id] : made)
      ZUB_TRY(run("UPDATE feishu_messages SET reaction_id = ?1, reaction_removed = 0 WHERE message_id = ?2",
                  reaction_id, message_id));
    // The condition on reaction_id leaves messages alone that have no stored reaction to mark.
    for (const auto& message_id : removed)
      ZUB_TRY(run("UPDATE feishu_messages SET reaction_removed = 1 WHERE message_id = ?1 AND reaction_id IS NOT NULL",
                  message_id));
    return c.exec("COMMIT");
  });
}

// Finds runs recorded as running that have no process id, and gathers the messages each was to
// answer, as linked by mark_feishu_messages_processed. The result is ordered by record id, and the
// messages in a run by row id. reopen_unstarted_feishu_run can then release them.
Expected<std::vector<UnstartedRun>, DbError> find_unstarted_feishu_runs(Database& db) {
  std::vector<UnstartedRun> runs;
  // Few records are ever left running; the messages are read only for those that answered chat
  // messages.
  ZUB_ASSIGN_OR_RETURN(auto records,
                       db.query_rows("SELECT id FROM execution_records WHERE status = 'running' AND pid IS NULL "
                                     "AND trigger_type IN ('slash_command', 'default_response') ORDER BY id"));
  for (const auto& record : records) {
    ZUB_ASSIGN_OR_RETURN(const auto record_id, record.get<std::int64_t>(0));
    ZUB_ASSIGN_OR_RETURN(auto rows,
                         db.query_rows("SELECT message_id, bot_id, chat_id, sender_open_id, content, msg_type, "
                                       "COALESCE(processed_todo_id, 0) AS todo_id, COALESCE(is_history, 0) AS polled "
                                       "FROM feishu_messages WHERE execution_record_id = ?1 AND processed = 1 "
                                       "ORDER BY id",
                                       record_id));
    // A record without linked messages has nothing to answer again and is left out.
    if (rows.empty()) continue;
    UnstartedRun run;
    run.record_id = record_id;
    for (const auto& row : rows) {
      ZUB_ASSIGN_OR_RETURN(auto message_id, row.get<std::string>("message_id"));
      // Each row overwrites bot_id and chat_id, so the last one's values stay. This relies on the
      // messages of one run belonging to the same bot and chat.
      ZUB_ASSIGN_OR_RETURN(run.bot_id, row.get<std::int64_t>("bot_id"));
      ZUB_ASSIGN_OR_RETURN(run.chat_id, row.get<std::string>("chat_id"));
      ZUB_ASSIGN_OR_RETURN(const bool polled, row.get<bool>("polled"));
      if (!polled) {
        run.message_ids.push_back(std::move(message_id));
        continue;
      }
      UnstartedPolled p;
      p.message_id = std::move(message_id);
      ZUB_ASSIGN_OR_RETURN(p.sender_open_id, row.get<std::string>("sender_open_id"));
      ZUB_ASSIGN_OR_RETURN(p.content, row.get<std::optional<std::string>>("content"));
      ZUB_ASSIGN_OR_RETURN(p.msg_type, row.get<std::string>("msg_type"));
      ZUB_ASSIGN_OR_RETURN(p.todo_id, row.get<std::int64_t>("todo_id"));
      run.polled.push_back(std::move(p));
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// Releases the messages of a run so that they can be answered again. Say record 7 has the live
// message A and the polled message B, with B in `keep`: A gets processed = 0 and loses both links,
// while B loses its links but stays processed. One transaction covers it all, so a failure can't
// leave half the messages released.
Expected<void, DbError> reopen_unstarted_feishu_run(Database& db, std::int64_t record_id,
                                                    const std::vector<WaitingMessage>& keep) {
  ZUB_ASSIGN_OR_RETURN(auto tx, db.begin());
  ZUB_TRY(
      tx.execute("UPDATE feishu_messages SET processed = 0, processed_todo_id = NULL, execution_record_id = "
                 "NULL WHERE execution_record_id = ?1 AND processed = 1 AND COALESCE(is_history, 0) = 0",
                 record_id));
  ZUB_TRY(keep_waiting_messages(tx, keep));
  // Live rows lost their link in the first update and no longer match here. Comparing the record
  // id as well leaves a message alone that is tied to another run.
  for (const auto& m : keep)
    ZUB_TRY(
        tx.execute("UPDATE feishu_messages SET processed_todo_id = NULL, execution_record_id = NULL WHERE "
                   "message_id = ?1 AND execution_record_id = ?2",
                   m.message_id, record_id));
  return tx.commit();
}

// Returns one page, newest first, and the number of rows matching the filters on all pages.
// Filters that are given must all hold; one left out does not restrict. Pages count from 1, and
// page 0 is read as page 1.
Expected<std::pair<std::vector<FeishuMessageRecord>, std::int64_t>, DbError> get_feishu_history_messages(
    Database& db, std::uint64_t page, std::uint64_t page_size, const std::optional<std::string>& chat_id,
    const std::optional<std::string>& sender_open_id, std::optional<bool> is_history) {
  using namespace feishu_message_impl;
  // Builds a new query at each call, because the count and the page each need their own with
  // exactly the same filters; otherwise the total would not fit the pages.
  auto filtered = [&] {
    auto q = db.select<fm::Entity>();
    if (sender_open_id) q.filter(fm::Column::sender_open_id, Op::eq, *sender_open_id);
    if (is_history) q.filter(fm::Column::is_history, Op::eq, *is_history);
    if (chat_id) q.filter(fm::Column::chat_id, Op::eq, *chat_id);
    return q;
  };
  ZUB_ASSIGN_OR_RETURN(auto total, filtered().count());
  // (page − 1) × page_size, saturating: a page far past the end is empty, never page 1.
  std::uint64_t skip = page <= 1 ? 0 : page - 1;
  // Dividing the maximum by page_size tests for overflow before multiplying, and checking
  // page_size != 0 first avoids a division by zero. Page 3 with 20 rows each skips 2 × 20 = 40.
  std::uint64_t offset = page_size != 0 && skip > std::numeric_limits<std::uint64_t>::max() / page_size
                             ? std::numeric_limits<std::uint64_t>::max()
                             : skip * page_size;
  auto q = filtered();
  q.order_by(fm::Column::created_at, Order::desc).limit(saturating_i64(page_size));
  if (offset) q.offset(saturating_i64(offset));
  ZUB_ASSIGN_OR_RETURN(auto rows, q.all());
  std::vector<FeishuMessageRecord> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(to_record(std::move(r)));
  return std::make_pair(std::move(out), total);
}

// Counts the messages of the last `hours` hours, 720 (30 days) when not given. last_24h_messages
// comes from a second query with its own fixed window, so with hours = 1 it can be larger than
// total_messages.
Expected<FeishuMessageStats, DbError> get_feishu_message_stats(Database& db, std::optional<std::uint32_t> hours) {
  using namespace feishu_message_impl;
  std::uint32_t n = std::min(hours.value_or(720), kMaxMessageWindowHours);
  // n is joined in as digits because a placeholder inside a quoted SQL text is not replaced. The
  // flag is matched as a number and as the texts 'true' and 'false'; NULL counts as unprocessed.
  // datetime() brings both sides to the same format before they are compared, and a row whose
  // created_at it can't read is left out. SUM over no rows is NULL, hence the COALESCE.
  std::string sql =
      "SELECT COUNT(*) as total, COALESCE(SUM(CASE WHEN processed = 1 OR processed = 'true' THEN 1 ELSE 0 END), 0) "
      "as processed, COALESCE(SUM(CASE WHEN processed IS NULL OR processed = 0 OR processed = 'false' THEN 1 ELSE 0 "
      "END), 0) as unprocessed, COALESCE(SUM(CASE WHEN processed_todo_id IS NOT NULL THEN 1 ELSE 0 END), 0) as "
      "triggered_todos, COUNT(DISTINCT sender_open_id) as unique_senders, COUNT(DISTINCT chat_id) as unique_chats "
      "FROM feishu_messages WHERE datetime(created_at) >= datetime('now', '-" +
      std::to_string(n) + " hours')";
  ZUB_ASSIGN_OR_RETURN(auto row, db.query_row(sql));
  FeishuMessageStats stats;
  if (!row) return stats;
  stats.total_messages = message_counter(*row, "total");
  stats.processed = message_counter(*row, "processed");
  stats.unprocessed = message_counter(*row, "unprocessed");
  stats.triggered_todos = message_counter(*row, "triggered_todos");
  stats.unique_senders = message_counter(*row, "unique_senders");
  stats.unique_chats = message_counter(*row, "unique_chats");
  ZUB_ASSIGN_OR_RETURN(
      auto day,
      db.query_row(
          "SELECT COUNT(*) as cnt FROM feishu_messages WHERE created_at IS NOT NULL AND datetime(created_at) >= "
          "datetime('now', '-1 day')"));
  if (day) stats.last_24h_messages = message_counter(*day, "cnt");
  return stats;
}

// One entry per sender, ordered by their latest message. The rows come newest first, so the first
// type and nickname found are the most recent known: if the newest row has no nickname, the next
// older one that has it supplies it.
Expected<std::vector<DistinctSender>, DbError> get_distinct_senders(Database& db) {
  ZUB_ASSIGN_OR_RETURN(
      auto rows,
      db.query_rows(
          "SELECT sender_open_id, sender_type, sender_nickname FROM feishu_messages ORDER BY created_at DESC"));
  std::vector<DistinctSender> out;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& r : rows) {
    ZUB_ASSIGN_OR_RETURN(auto id, r.get<std::string>(0));
    // Unlike the id, these two may fail to read: they then count as absent and the row still adds
    // to the message count.
    auto type = r.get<std::optional<std::string>>(1);
    auto nick = r.get<std::optional<std::string>>(2);
    // out.size() is the place a new sender is about to take; for a known one emplace changes
    // nothing and returns the earlier place. Rows from A, B, A give A place 0 with count 2 and B
    // place 1 with count 1. Places are stored, not pointers, because push_back may move the
    // entries.
    auto [it, fresh] = index.emplace(id, out.size());
    if (fresh) out.push_back(DistinctSender{id, std::nullopt, std::nullopt, 0});
    DistinctSender& s = out[it->second];
    ++s.message_count;
    if (!s.sender_type && type && *type) s.sender_type = std::move(*type);
    if (!s.sender_nickname && nick && *nick) s.sender_nickname = std::move(*nick);
  }
  return out;
}

// The chat starts enabled, with a 60-second interval and no last_fetch_time, as nothing has been
// fetched yet.
Expected<std::int64_t, DbError> create_feishu_history_chat(Database& db, std::int64_t bot_id,
                                                           const std::string& chat_id,
                                                           const std::optional<std::string>& chat_name) {
  using namespace feishu_message_impl;
  hc::ActiveModel am;
  am.set<hc::Column::bot_id>(bot_id)
      .set<hc::Column::chat_id>(chat_id)
      .set<hc::Column::chat_name>(chat_name)
      .set<hc::Column::enabled>(true)
      .set<hc::Column::last_fetch_time>(std::nullopt)
      .set<hc::Column::polling_interval_secs>(std::int32_t{60})
      .set<hc::Column::created_at>(utc_timestamp());
  return db.insert(am);
}

Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_feishu_history_chats(Database& db, std::int64_t bot_id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<hc::Entity>().filter(hc::Column::bot_id, Op::eq, bot_id).all());
  std::vector<FeishuHistoryChatRecord> out;
  for (auto& r : rows) out.push_back(to_record(std::move(r)));
  return out;
}

Expected<std::vector<FeishuHistoryChatRecord>, DbError> get_enabled_feishu_history_chats(Database& db,
                                                                                         std::int64_t bot_id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<hc::Entity>()
                                      .filter(hc::Column::bot_id, Op::eq, bot_id)
                                      .filter(hc::Column::enabled, Op::eq, true)
                                      .all());
  std::vector<FeishuHistoryChatRecord> out;
  for (auto& r : rows) out.push_back(to_record(std::move(r)));
  return out;
}

// An argument left out keeps its column, so a chat_name can be replaced, also by an empty text,
// but not set back to NULL here. An unknown id is a not_found error.
Expected<void, DbError> update_feishu_history_chat(Database& db, std::int64_t id,
                                                   const std::optional<std::string>& chat_name,
                                                   std::optional<bool> enabled,
                                                   std::optional<std::int32_t> polling_interval_secs) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<hc::Entity>().filter(hc::Column::id, Op::eq, id).one());
  if (!row) return unexpected(DbError::not_found("Record not found"));
  hc::ActiveModel am;
  am.set_unchanged<hc::Column::id>(id);
  if (chat_name) am.set<hc::Column::chat_name>(chat_name);
  if (enabled) am.set<hc::Column::enabled>(enabled);
  if (polling_interval_secs) am.set<hc::Column::polling_interval_secs>(polling_interval_secs);
  ZUB_TRY(db.update(am));  // with nothing to write, this only reads the row back
  return {};
}

// The row is read first only to report an unknown id as not_found; the delete alone would not
// tell.
Expected<void, DbError> delete_feishu_history_chat(Database& db, std::int64_t id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<hc::Entity>().filter(hc::Column::id, Op::eq, id).one());
  if (!row) return unexpected(DbError::not_found("Record not found"));
  ZUB_TRY(db.delete_from<hc::Entity>().filter(hc::Column::id, Op::eq, id).exec());
  return {};
}

// A bot without entries accepts every sender. The first entry turns this around, and from then on
// only listed ids pass; deleting the last entry opens it to all again.
Expected<bool, DbError> is_sender_in_whitelist(Database& db, std::int64_t bot_id, const std::string& sender_open_id) {
  ZUB_ASSIGN_OR_RETURN(auto rows, get_group_whitelist(db, bot_id));
  if (rows.empty()) return true;
  return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.sender_open_id == sender_open_id; });
}

Expected<std::vector<GroupWhitelistRecord>, DbError> get_group_whitelist(Database& db, std::int64_t bot_id) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<gw::Entity>().filter(gw::Column::bot_id, Op::eq, bot_id).all());
  std::vector<GroupWhitelistRecord> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(whitelist_record(std::move(r)));
  return out;
}

// Adding a sender twice is no error: the existing entry comes back as stored, and the sender_name
// given now is not written.
Expected<GroupWhitelistRecord, DbError> add_group_whitelist(Database& db, std::int64_t bot_id,
                                                            const std::string& sender_open_id,
                                                            const std::optional<std::string>& sender_name) {
  using namespace feishu_message_impl;
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<gw::Entity>()
                                     .filter(gw::Column::bot_id, Op::eq, bot_id)
                                     .filter(gw::Column::sender_open_id, Op::eq, sender_open_id)
                                     .one());
  if (row) return whitelist_record(std::move(*row));
  gw::ActiveModel am;
  am.set<gw::Column::bot_id>(bot_id)
      .set<gw::Column::sender_open_id>(sender_open_id)
      .set<gw::Column::sender_name>(sender_name)
      .set<gw::Column::created_at>(utc_timestamp());
  // The row is read back from the insert so that the caller gets its new id.
  ZUB_ASSIGN_OR_RETURN(auto stored, db.insert_returning(am));
  return whitelist_record(std::move(stored));
}

// An id that is not in the table deletes nothing and is still success, unlike in
// delete_feishu_history_chat.
Expected<void, DbError> delete_group_whitelist(Database& db, std::int64_t id) {
  using namespace feishu_message_impl;
  ZUB_TRY(db.delete_from<gw::Entity>().filter(gw::Column::id, Op::eq, id).exec());
  return {};
}

}  // namespace zub::db
