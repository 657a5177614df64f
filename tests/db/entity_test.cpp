/*
 * Checks the typed layer between SQLite tables and C++ row records: columns, rows read back,
 * change sets, and the text of the errors. Apart from the change-set test, which needs no storage,
 * each test opens an in-memory database of its own, so the ids it expects start afresh. Rows go in
 * either as raw SQL, which can plant values a record would not produce, or through change sets,
 * and come back through typed selects or raw statements. Within a test the order of statements
 * matters, because later expectations count on the rows and ids left by earlier ones.
 */
#include <gtest/gtest.h>

#include <set>

#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/entity/agent_bots.hpp"
#include "db/entity/execution_records.hpp"
#include "db/entity/executors.hpp"
#include "db/entity/feishu_group_whitelist.hpp"
#include "db/entity/feishu_history_chats.hpp"
#include "db/entity/feishu_homes.hpp"
#include "db/entity/feishu_messages.hpp"
#include "db/entity/feishu_push_targets.hpp"
#include "db/entity/feishu_response_config.hpp"
#include "db/entity/project_directories.hpp"
#include "db/entity/tags.hpp"
#include "db/entity/todo_tags.hpp"
#include "db/entity/todo_templates.hpp"
#include "db/entity/todos.hpp"
#include "db/todo_template.hpp"

namespace zub::db {
namespace entity_test {

namespace en = entity;

// Checks with EXPECT because the ASSERT macros return without a value, which a function returning
// a pointer cannot do.
std::shared_ptr<Database> open_memory() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db) << db.error();
  return *db;
}

// A row of every column filled with a value of its own: ids that rows refer to are 1, other
// integers 1000 + column number, texts "<column>-text", booleans true.
template <class E>
typename E::Model filled_model() {
  // The braces value-initialise the record, so a member the loop below failed to reach would stay
  // empty or zero and show up in the comparison.
  typename E::Model m{};
  // Calls a lambda at once with the column indexes 0 to N-1 as its template arguments; the comma
  // fold runs the inner lambda for one column after another. Each field has its own type, so an
  // ordinary loop could not visit them.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const auto& f = std::get<I>(E::fields);
          using T = typename entity_impl::unwrap<typename std::decay_t<decltype(f)>::value_type>::type;
          std::string name(f.name);
          // Ids that point at other rows are 1 because check_entity stores each record with id 1,
          // which gives foreign keys a row to meet. Other integers count columns from zero: pid,
          // at index 14 of execution_records, becomes 1014. Distinct numbers make two swapped
          // columns visible.
          bool ref = name == "id" || name == "bot_id" || name == "todo_id" || name == "tag_id";
          // T is the type inside an optional, so one branch serves both required and nullable
          // columns; assigning to an optional member fills it.
          if constexpr (std::is_same_v<T, std::string>)
            m.*f.member = name + "-text";
          else if constexpr (std::is_same_v<T, bool>)
            m.*f.member = true;
          else
            m.*f.member = static_cast<T>(ref ? 1 : 1000 + static_cast<int>(I));
        }(),
        ...);
  }
  (std::make_index_sequence<column_count_v<E>>{});
  return m;
}

// Needs the table of E to be empty and the rows it refers to to be stored already. An ASSERT that
// fails leaves only this function, so the caller still goes on to the next table.
template <class E>
void check_entity(Database& db, std::vector<std::string> expected_order) {
  // Every table runs through the same lines below, so without the table's name in the trace a
  // failure would not tell which one it belongs to.
  SCOPED_TRACE(std::string(E::name));
  // Column enumeration: names in order, then the iterator stops.
  std::vector<std::string> names;
  ColumnIter<E> it;
  while (auto c = it.next()) names.emplace_back(db::column_name(*c));
  EXPECT_EQ(names, expected_order);

  // The table has exactly these columns.
  auto rows = db.query_rows("SELECT name FROM pragma_table_info(?1)", E::name);
  ASSERT_TRUE(rows);
  // Compared as sets: a column missing on either side fails, while the order in the table may
  // differ from the order in the record.
  std::set<std::string> table_columns;
  // The type of r depends on E through the E::name argument, hence the word "template" before get.
  for (const auto& r : *rows) table_columns.insert(*r.template get<std::string>(0));
  EXPECT_EQ(table_columns, std::set<std::string>(names.begin(), names.end()));

  // A full row goes in through the change set and reads back field for field.
  auto model = filled_model<E>();
  // A change set built from a record marks its slots unchanged, not set (see ChangeSetSlots). An
  // insert has to write those as well, or the values would not come back.
  auto stored = db.insert_returning(ActiveModel<E>(model));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, model);
  // Reads the row again with a separate select, so that both the row handed back by the insert and
  // the stored one are compared with the model.
  auto all = db.select<E>().all();
  ASSERT_TRUE(all) << all.error();
  // Exactly one row is expected, which is why the table must start empty; the check also guards
  // front() below.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), model);
}

TEST(Entity, EveryTableReadsIntoItsRowRecord) {
  auto db = open_memory();
  check_entity<en::todos::Entity>(
      *db, {"id", "title", "prompt", "status", "created_at", "updated_at", "deleted_at", "executor",
            "scheduler_enabled", "scheduler_config", "task_id", "workspace", "worktree_enabled"});
  check_entity<en::tags::Entity>(*db, {"id", "name", "color", "created_at"});
  check_entity<en::todo_tags::Entity>(*db, {"todo_id", "tag_id"});
  check_entity<en::execution_records::Entity>(
      *db, {"id",     "todo_id", "status",     "command",       "stdout",          "stderr",        "logs",
            "result", "usage",   "executor",   "model",         "started_at",      "finished_at",   "trigger_type",
            "pid",    "task_id", "session_id", "todo_progress", "execution_stats", "resume_message"});
  // check_entity expects its own row to be the only one, so templates already present in a newly
  // opened database have to go first.
  ASSERT_TRUE(db->exec("DELETE FROM todo_templates"));
  check_entity<en::todo_templates::Entity>(
      *db, {"id", "title", "prompt", "category", "sort_order", "is_system", "created_at", "updated_at"});
  check_entity<en::project_directories::Entity>(*db, {"id", "path", "name", "created_at", "updated_at"});
  check_entity<en::executors::Entity>(
      *db, {"id", "name", "path", "enabled", "display_name", "session_dir", "created_at", "updated_at"});
  check_entity<en::agent_bots::Entity>(*db, {"id", "bot_type", "bot_name", "app_id", "app_secret", "bot_open_id",
                                             "domain", "enabled", "config", "created_at", "updated_at"});
  check_entity<en::feishu_homes::Entity>(
      *db, {"id", "bot_id", "user_open_id", "chat_id", "receive_id", "receive_id_type", "created_at", "updated_at"});
  check_entity<en::feishu_messages::Entity>(
      *db, {"id", "bot_id", "message_id", "chat_id", "chat_type", "sender_open_id", "sender_nickname", "sender_type",
            "content", "msg_type", "is_mention", "processed", "processed_todo_id", "execution_record_id", "is_history",
            "fetch_time", "created_at", "reaction_id", "reaction_removed"});
  check_entity<en::feishu_history_chats::Entity>(*db, {"id", "bot_id", "chat_id", "chat_name", "enabled",
                                                       "last_fetch_time", "polling_interval_secs", "created_at"});
  check_entity<en::feishu_push_targets::Entity>(
      *db, {"id", "bot_id", "p2p_receive_id", "group_chat_id", "receive_id_type", "push_level", "p2p_response_enabled",
            "group_response_enabled", "created_at", "updated_at"});
  check_entity<en::feishu_response_config::Entity>(
      *db, {"id", "bot_id", "target_type", "enabled", "debounce_secs", "created_at", "updated_at"});
  check_entity<en::feishu_group_whitelist::Entity>(*db,
                                                   {"id", "bot_id", "sender_open_id", "sender_name", "created_at"});
  EXPECT_EQ(en::todo_tags::PrimaryKey::names(), (std::array<std::string_view, 2>{"todo_id", "tag_id"}));
  EXPECT_EQ(en::todos::PrimaryKey::names(), (std::array<std::string_view, 1>{"id"}));
}

TEST(Entity, RowReadingRules) {
  auto db = open_memory();
  // Plants edge values that typed inserts would not give: NULLs, a boolean stored as 2, and
  // 4294967297, which is 2^32 + 1 and does not fit in 32 bits.
  ASSERT_TRUE(db->exec(
      "INSERT INTO todos (id, title, prompt, status, executor, scheduler_enabled, worktree_enabled, updated_at) "
      "VALUES (1, 'nulls', NULL, NULL, NULL, NULL, 2, 'u');"
      "INSERT INTO todos (id, title, scheduler_enabled, worktree_enabled, updated_at) VALUES (2, 'zero', 0, 0, 'u');"
      "INSERT INTO agent_bots (id, bot_type, bot_name, app_id, app_secret, enabled, config) "
      "VALUES (1, 'feishu', 'b', 'a', 's', NULL, NULL);"
      "INSERT INTO feishu_history_chats (bot_id, chat_id, polling_interval_secs) VALUES (1, 'c', 4294967297);"
      "INSERT INTO feishu_response_config (bot_id, target_type, debounce_secs) VALUES (1, 'p2p', 4294967297)"));

  // Sorted by id because SQL promises no row order otherwise, and the checks below use positions 0
  // and 1.
  auto todos = db->select<en::todos::Entity>().order_by(en::todos::Column::id).all();
  ASSERT_TRUE(todos) << todos.error();
  ASSERT_EQ(todos->size(), 2u);
  const auto& a = (*todos)[0];
  EXPECT_EQ(a.prompt, std::nullopt);
  EXPECT_EQ(a.status, std::nullopt);
  EXPECT_EQ(a.executor, std::nullopt);
  EXPECT_EQ(a.scheduler_enabled, std::nullopt);
  EXPECT_EQ(a.worktree_enabled, std::optional<bool>(true)) << "any non-zero integer is true";
  // A stored 0 reads as a present false, distinct from the absent value that NULL gives in the row
  // before.
  EXPECT_EQ((*todos)[1].scheduler_enabled, std::optional<bool>(false));

  auto bot = db->select<en::agent_bots::Entity>().one();
  // Two levels are tested: the outer one says the query worked, the inner one that a row was
  // found.
  ASSERT_TRUE(bot && *bot);
  EXPECT_EQ((*bot)->enabled, std::nullopt);
  EXPECT_EQ((*bot)->config, std::nullopt);

  auto chat = db->select<en::feishu_history_chats::Entity>().one();
  ASSERT_TRUE(chat && *chat);
  EXPECT_EQ((*chat)->polling_interval_secs, std::optional<std::int32_t>(1)) << "the low 32 bits";
  auto rc = db->select<en::feishu_response_config::Entity>().one();
  ASSERT_TRUE(rc && *rc);
  // The same stored number as above, but this field has 64 bits and keeps it whole, where the
  // 32-bit field kept 4294967297 - 4294967296 = 1.
  EXPECT_EQ((*rc)->debounce_secs, std::optional<std::int64_t>(4294967297));

  // A raw statement reads into the record by column name; optional columns it leaves out are absent.
  auto raw = db->query_one_as<en::todos::Model>("SELECT id, title FROM todos WHERE id = ?1", 2);
  ASSERT_TRUE(raw && *raw) << raw.error();
  EXPECT_EQ((*raw)->title, "zero");
  EXPECT_EQ((*raw)->workspace, std::nullopt);

  // Columns read under a prefix.
  auto prefixed = db->query_one_as<en::tags::Model>("SELECT 7 AS id, 'n' AS name");
  ASSERT_TRUE(prefixed && *prefixed);
  auto row = db->query_row("SELECT 7 AS t_id, 'n' AS t_name, NULL AS t_color");
  ASSERT_TRUE(row && *row);
  // With the prefix "t_", the id is looked up as t_id and the name as t_name. The statement has no
  // t_created_at, which is accepted because that column is optional.
  auto tag = en::tags::Model::from_query_result((*row)->row(), "t_");
  ASSERT_TRUE(tag) << tag.error();
  EXPECT_EQ(tag->id, 7);
  EXPECT_EQ(tag->name, "n");
}

TEST(Entity, UnreadableRowsReportTheColumn) {
  auto db = open_memory();
  // SQLite keeps text that does not look like a number as text even in a numeric column, so 'yes'
  // and 'x' are stored as they are and fail only when read.
  ASSERT_TRUE(db->exec(
      "INSERT INTO agent_bots (id, bot_type, bot_name, app_id, app_secret) VALUES (1, 'feishu', 'b', 'a', 's');"
      "INSERT INTO feishu_push_targets (bot_id, push_level) VALUES (1, NULL);"
      "INSERT INTO todos (id, title, updated_at) VALUES (1, 't', 'u');"
      "INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, NULL);"
      "INSERT INTO executors (name, enabled) VALUES ('codex', 'yes');"
      "INSERT INTO execution_records (todo_id, pid) VALUES (1, 'x')"));
  struct Case {
    std::string what;
    Expected<bool, DbError> result;
    std::string error;
  };
  // The queries return results of different types; this reduces them to success or the error, so
  // that they fit in one table of cases.
  auto fails = [](auto r) -> Expected<bool, DbError> {
    if (!r) return unexpected(std::move(r).error());
    return true;
  };
  // The queries run while this array is built, before the loop. A NULL in a required column is a
  // Type Error, whereas a value of the wrong type, or a required column absent from the statement,
  // is a Query Error.
  const Case cases[] = {
      {"NULL in a column the record requires", fails(db->select<en::feishu_push_targets::Entity>().all()),
       "Type Error: A null value was encountered while decoding \"push_level\""},
      {"NULL key of a link", fails(db->select<en::todo_tags::Entity>().all()),
       "Type Error: A null value was encountered while decoding \"tag_id\""},
      {"text in a boolean column", fails(db->select<en::executors::Entity>().all()),
       "Query Error: error occurred while decoding column \"enabled\": mismatched types; expected BOOLEAN, found "
       "TEXT"},
      {"text in an optional integer column", fails(db->select<en::execution_records::Entity>().all()),
       "Query Error: error occurred while decoding column \"pid\": mismatched types; expected INTEGER, found TEXT"},
      {"raw statement without a required column",
       fails(db->query_all_as<en::todos::Model>("SELECT id, prompt FROM todos")),
       "Query Error: no column found for name: title"},
      {"raw statement with a NULL required column",
       fails(db->query_all_as<en::todos::Model>("SELECT 1 AS id, NULL AS title")),
       "Type Error: A null value was encountered while decoding \"title\""},
      {"a select that fails in SQLite", fails(db->query_rows("SELECT nope FROM todos")),
       "Query Error: error returned from database: no such column: nope"},
  };
  for (const auto& c : cases) {
    // Must be fatal: the next line reads error(), which exists only when the result failed.
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().to_string(), c.error) << c.what;
  }
}

TEST(Entity, ChangeSetSlots) {
  namespace t = en::todos;
  t::ActiveModel fresh;
  // A slot's value carries its column's type even when empty, so an untouched title compares as an
  // empty string optional and worktree_enabled as an empty bool optional.
  EXPECT_EQ(fresh.get(t::Column::title), (ActiveValue{SlotState::not_set, std::optional<std::string>{}}));
  EXPECT_EQ(fresh.get(t::Column::worktree_enabled), (ActiveValue{SlotState::not_set, std::optional<bool>{}}));

  t::Model m{};
  m.id = 5;
  m.title = "x";
  t::ActiveModel am(m);
  EXPECT_EQ(am.get(t::Column::id), (ActiveValue{SlotState::unchanged, std::optional<std::int64_t>{5}}));
  // The prompt was empty in the record, yet its slot is unchanged rather than not_set: a known
  // NULL differs from a column nobody mentioned.
  EXPECT_EQ(am.get(t::Column::prompt), (ActiveValue{SlotState::unchanged, std::optional<std::string>{}}));
  am.set<t::Column::status>(std::string("running"));
  EXPECT_EQ(am.get(t::Column::status), (ActiveValue{SlotState::set, std::optional<std::string>{"running"}}));
  EXPECT_EQ(am.state(t::Column::status), SlotState::set) << "get leaves the slot as it was";
  // Unlike get, take clears the slot: it hands back the value with its state, and the slot is
  // not_set afterwards.
  auto taken = am.take(t::Column::status);
  EXPECT_EQ(taken, (ActiveValue{SlotState::set, std::optional<std::string>{"running"}}));
  EXPECT_EQ(am.get(t::Column::status), (ActiveValue{SlotState::not_set, std::optional<std::string>{}}));
}

TEST(Entity, UpdateOutcomes) {
  namespace t = en::todos;
  auto db = open_memory();
  ASSERT_TRUE(
      db->exec("INSERT INTO todos (id, title, updated_at) VALUES (1, 'stamped', 'u');"
               "INSERT INTO todos (id, title) VALUES (2, 'unstamped');"
               "INSERT INTO execution_records (id, todo_id) VALUES (1, 1)"));
  // Builds a change set that names its row and changes nothing: the id is marked unchanged, so it
  // serves to find the row and is not a column to write.
  auto key = [](std::int64_t id) {
    t::ActiveModel am;
    am.set_unchanged<t::Column::id>(id);
    return am;
  };

  // A set slot on an existing row: one UPDATE, the row read back.
  auto am = key(1);
  am.set<t::Column::status>(std::string("running"));
  auto updated = db->update(am);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->status, std::optional<std::string>("running"));
  // The change set held only the id and the status, so the title can only have come from the
  // table.
  EXPECT_EQ(updated->title, "stamped");

  struct Case {
    std::string what;
    Expected<void, DbError> result;
    std::string error;  // empty: success
  };
  auto status_only = [&](std::int64_t id) {
    auto a = key(id);
    a.set<t::Column::status>(std::string("failed"));
    return a;
  };
  // Sets updated_at in the same statement as the status, which is all that separates this update
  // of row 2 from the one that is skipped.
  auto with_stamp = status_only(2);
  with_stamp.set<t::Column::updated_at>(std::string("2026-12-14T00:00:00.000Z"));
  en::execution_records::ActiveModel missing_record;
  missing_record.set_unchanged<en::execution_records::Column::id>(99);
  missing_record.set<en::execution_records::Column::status>(std::string("failed"));
  // The updates run in the order listed. With nothing set there is nothing to write, but the row
  // is still looked up, so a missing one is reported, and with another error than a failed write
  // gives.
  const Case cases[] = {
      {"no row with that key", db->exec_update(status_only(99)), "None of the records are updated"},
      {"skipped by the trigger (updated_at left NULL)", db->exec_update(status_only(2)),
       "None of the records are updated"},
      {"the same with updated_at set", db->exec_update(with_stamp), ""},
      {"nothing set, row exists", db->exec_update(key(1)), ""},
      {"nothing set, row missing", db->exec_update(key(99)), "RecordNotFound Error: Failed to find updated item"},
      {"execution record that does not exist", db->exec_update(missing_record), "None of the records are updated"},
  };
  for (const auto& c : cases) {
    // The text streamed into EXPECT_TRUE is evaluated only on failure, so error() is not called on
    // a success.
    if (c.error.empty())
      EXPECT_TRUE(c.result) << c.what << ": " << c.result.error();
    else {
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_EQ(c.result.error().to_string(), c.error) << c.what;
    }
  }
  // Reads row 2 directly to show that the stamped update reached the table and did not merely
  // report success.
  auto row = db->query_row("SELECT status FROM todos WHERE id = 2");
  EXPECT_EQ(*(*row)->get<std::string>(0), "failed");
}

TEST(Entity, InsertSelectCountDelete) {
  auto db = open_memory();
  namespace tg = en::tags;
  std::vector<std::int64_t> ids;
  // The names are not in alphabetical order, so the ids 1, 2, 3 belong to b, a, c, and sorting by
  // name gives another order than sorting by id.
  for (std::string name : {"b", "a", "c"}) {
    tg::ActiveModel am;
    am.set<tg::Column::name>(name);
    auto id = db->insert(am);
    ASSERT_TRUE(id) << id.error();
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3}));

  // The stored row carries the defaults and the trigger's time stamp.
  tg::ActiveModel am;
  am.set<tg::Column::name>(std::string("d"));
  auto d = db->insert_returning(am);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->color, std::optional<std::string>("#1890ff"));
  ASSERT_TRUE(d->created_at);
  // Twenty characters is the length of a form such as 2026-12-14T00:00:00Z, without fractions of a
  // second.
  EXPECT_EQ(d->created_at->size(), 20u);

  // The change set still holds the name "d" after the first insert, so using it again breaks the
  // UNIQUE rule and adds no row.
  auto dup = db->insert(am);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(),
            "Execution Error: error returned from database: UNIQUE constraint failed: tags.name");

  // Ids from 2 up are a, c and d; by name descending that is d, c, a. The offset skips d and the
  // limit takes c and a.
  auto page = db->select<tg::Entity>()
                  .filter(tg::Column::id, Op::ge, 2)
                  .order_by(tg::Column::name, Order::desc)
                  .limit(2)
                  .offset(1)
                  .all();
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].name, "c");
  EXPECT_EQ((*page)[1].name, "a");
  EXPECT_EQ(*db->select<tg::Entity>().filter(tg::Column::name, Op::ne, "a").count(), 3);
  EXPECT_EQ(*db->select<tg::Entity>().filter_null(tg::Column::created_at).count(), 0);

  // Links are keyed by the pair they carry.
  ASSERT_TRUE(db->exec("INSERT INTO todos (id, title, updated_at) VALUES (1, 't', 'u')"));
  en::todo_tags::ActiveModel link;
  link.set<en::todo_tags::Column::todo_id>(1).set<en::todo_tags::Column::tag_id>(3);
  auto key = db->insert(link);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, (std::pair<std::int64_t, std::int64_t>{1, 3}));
  auto stored = db->insert_returning(en::todo_tags::ActiveModel(en::todo_tags::Model{1, 2}));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->tag_id, 2);

  auto deleted = db->delete_from<tg::Entity>().filter(tg::Column::name, Op::eq, "c").exec();
  ASSERT_TRUE(deleted);
  // Counts the tag alone, not the link removed along with it by the foreign key.
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(*db->select<en::todo_tags::Entity>().count(), 1) << "the link to the deleted tag went with it";
}

TEST(Entity, ExecReportsTheStatementsFailure) {
  auto db = open_memory();
  // The column already exists in a new database, so SQLite refuses the statement and the failure
  // carries the execution kind, not the query one.
  auto r = db->exec("ALTER TABLE execution_records ADD COLUMN pid INTEGER");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::execution);
  EXPECT_EQ(r.error().to_string(), "Execution Error: error returned from database: duplicate column name: pid");
}

TEST(Entity, CreateTemplateStampsBothTimesAlike) {
  auto db = open_memory();
  auto id = db::create_template(*db, "mine", std::nullopt, "cat", std::nullopt, false);
  ASSERT_TRUE(id) << id.error();
  // Filtered by the new id because the table may already hold other templates in a new database.
  auto row = db->select<en::todo_templates::Entity>().filter(en::todo_templates::Column::id, Op::eq, *id).one();
  ASSERT_TRUE(row && *row);
  const auto& m = **row;
  EXPECT_EQ(m.title, "mine");
  EXPECT_EQ(m.prompt, std::nullopt);
  EXPECT_EQ(m.category, "cat");
  EXPECT_EQ(m.sort_order, std::nullopt);
  EXPECT_FALSE(m.is_system);
  ASSERT_TRUE(m.created_at);
  EXPECT_EQ(m.created_at->size(), 24u);
  // With milliseconds in the 24-character stamp, two separate clock readings could differ;
  // equality needs one reading used for both columns.
  EXPECT_EQ(m.created_at, m.updated_at);
}

}  // namespace entity_test
}  // namespace zub::db
