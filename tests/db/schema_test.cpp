/*
 * Checks what opening a database does to its file: building the schema, upgrading an older layout,
 * refreshing the built-in templates and rolling back on failure. The file-based tests mostly open
 * a path with Database::open and then inspect or alter the same file through a separate RawDb
 * connection, comparing rows as text. The expected object names sit in shared sets that are
 * compared whole, so adding or removing a table, index or trigger means editing them too. The
 * in-memory tests query through the Database handle instead, because a second connection could not
 * reach that data by path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "support/lease_violations.hpp"

namespace zub::db {
namespace schema_test {

using db_test::RawDb;
using db_test::TempDir;

// Includes the SQL text of each object, so a comparison of two results also notices an object
// recreated under the same name with a different definition. The ordering keeps the results
// comparable.
std::vector<std::string> schema_objects(RawDb& raw) {
  return raw.rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Leaves out SQLite's own objects, such as sqlite_sequence, which AUTOINCREMENT brings in, and the
// sqlite_autoindex_ entries behind UNIQUE constraints. The type is pasted into the SQL, so pass
// plain literals only.
std::set<std::string> names_of(RawDb& raw, const std::string& type) {
  auto rows = raw.rows("SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
  return {rows.begin(), rows.end()};
}

std::set<std::string> columns_of(RawDb& raw, const std::string& table) {
  auto rows = raw.rows("SELECT name FROM pragma_table_info('" + table + "')");
  return {rows.begin(), rows.end()};
}

// Seconds between a whole-second UTC stamp "YYYY-MM-DDTHH:MM:SSZ" and now.
long seconds_from_now(const std::string& stamp) {
  std::tm tm{};
  // The length check is needed because strptime ignores text after the final Z. A malformed stamp
  // yields 1 << 30 seconds, about 34 years, which fails any small bound a caller checks against.
  if (stamp.size() != 20 || !strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 1L << 30;
  // timegm reads the fields as UTC. mktime would apply the local zone, which the time zone test
  // deliberately changes.
  std::time_t t = timegm(&tm);
  return std::labs(static_cast<long>(std::time(nullptr) - t));
}

// Its size also serves as the expected table count in the in-memory test.
const std::set<std::string> kTables = {"todos",
                                       "change_marks",
                                       "tags",
                                       "todo_tags",
                                       "execution_records",
                                       "execution_log_chunks",
                                       "execution_log_marks",
                                       "execution_stat_rows",
                                       "skill_invocations",
                                       "agent_bots",
                                       "feishu_homes",
                                       "feishu_messages",
                                       "feishu_waiting_messages",
                                       "feishu_history_chats",
                                       "feishu_push_targets",
                                       "feishu_response_config",
                                       "feishu_group_whitelist",
                                       "executors",
                                       "project_directories",
                                       "todo_templates"};

// Holds explicitly created indexes only; the ones SQLite makes for UNIQUE constraints are filtered
// out by names_of.
const std::set<std::string> kIndexes = {"idx_todos_deleted_at",
                                        "idx_todos_status",
                                        "idx_todos_task_id",
                                        "idx_execution_records_todo_id",
                                        "idx_execution_log_chunks_counts",
                                        "idx_execution_records_task_id",
                                        "idx_execution_records_pid",
                                        "idx_execution_records_session_id",
                                        "idx_execution_records_status",
                                        "idx_todo_tags_todo_id",
                                        "idx_skill_invocations_skill_name",
                                        "idx_skill_invocations_executor",
                                        "idx_skill_invocations_todo_id",
                                        "idx_execution_records_started_at",
                                        "idx_execution_records_executor",
                                        "idx_execution_records_model",
                                        "idx_execution_records_stats",
                                        "idx_execution_records_finished_time",
                                        "idx_execution_records_todo_finished",
                                        "idx_execution_stat_rows_record",
                                        "idx_executors_name",
                                        "idx_project_directories_path"};

// Only the names are compared against this set, so a trigger whose text has gone stale has to be
// caught by separate checks on its SQL.
const std::set<std::string> kTriggers = {"set_todos_created_at_utc",          "set_todos_updated_at_utc",
                                         "set_tags_created_at_utc",           "set_project_directories_created_at_utc",
                                         "set_todo_templates_created_at_utc", "set_project_directories_updated_at_utc",
                                         "set_executors_created_at_utc",      "set_executors_updated_at_utc",
                                         "execution_stat_rows_insert",        "execution_stat_rows_update",
                                         "execution_stat_rows_delete",        "todo_list_mark_todos_insert",
                                         "todo_list_mark_todos_update",       "todo_list_mark_todos_delete",
                                         "todo_list_mark_todo_tags_insert",   "todo_list_mark_todo_tags_update",
                                         "todo_list_mark_todo_tags_delete",   "execution_log_marks_on_write",
                                         "execution_log_marks_on_insert",     "execution_log_marks_on_delete"};

TEST(Schema, FreshFileGetsTheWholeSchemaAndTemplates) {
  TempDir dir;
  std::string path = dir.file("data.db");
  {
    // The inner scope destroys the handle before the file is inspected.
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  RawDb raw(path);
  EXPECT_EQ(names_of(raw, "table"), kTables);
  EXPECT_EQ(names_of(raw, "index"), kIndexes);
  EXPECT_EQ(names_of(raw, "trigger"), kTriggers);
  // The count and the sum of is_system agree only if all 20 rows carry the flag; raw joins the
  // columns of a row with '|'.
  EXPECT_EQ(raw.one("SELECT COUNT(*), SUM(is_system) FROM todo_templates"), "20|20");
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA page_size"), "4096");
  // 'now' is already UTC, while the 'utc' modifier treats its input as local time. Together they
  // can shift a stamp by the zone's offset, so no trigger may use that modifier.
  for (const auto& sql : raw.rows("SELECT sql FROM sqlite_master WHERE type = 'trigger'"))
    EXPECT_EQ(sql.find("'utc'"), std::string::npos) << sql;
  // This table gets its stamp from a column default and has no trigger in kTriggers to fill it, so
  // the default's text is checked itself.
  EXPECT_NE(raw.one("SELECT sql FROM sqlite_master WHERE name = 'skill_invocations'")
                .find("DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))"),
            std::string::npos);
  // The tables in kOlderVersion lack these three columns, so a fresh file and an upgraded one must
  // both end up with them.
  EXPECT_EQ(columns_of(raw, "todos").count("worktree_enabled"), 1u);
  EXPECT_EQ(columns_of(raw, "execution_records").count("resume_message"), 1u);
  EXPECT_EQ(columns_of(raw, "feishu_messages").count("execution_record_id"), 1u);
}

TEST(Schema, SecondOpeningChangesNothingButTheTemplateRefresh) {
  TempDir dir;
  std::string path = dir.file("data.db");
  ASSERT_TRUE(Database::open(path));
  RawDb raw(path);
  // The user's template takes the title of a built-in one, so a refresh that matched rows by title
  // alone would overwrite 'mine'.
  raw.exec(
      "INSERT INTO todos (title, updated_at) VALUES ('t', 'x'); INSERT INTO tags (name) VALUES ('a');"
      "INSERT INTO todo_templates (title, prompt) VALUES ('CI 失败总结与建议', 'mine')");
  // A built-in row edited by hand gets its text back.
  raw.exec("UPDATE todo_templates SET prompt = 'changed', updated_at = 'old' WHERE id = 1");
  auto schema_before = schema_objects(raw);
  auto data_before = raw.rows(
      "SELECT * FROM todos UNION ALL SELECT id, name, color, created_at, 0, 0, 0, 0, 0, 0, "
      "0, 0, 0 FROM tags");
  // prompt and updated_at are left out because the refresh is expected to change them on the
  // edited row; everything listed here must stay the same.
  auto templates_before = raw.rows("SELECT id, title, category, sort_order, is_system, created_at FROM todo_templates");

  ASSERT_TRUE(Database::open(path));

  EXPECT_EQ(schema_objects(raw), schema_before);
  EXPECT_EQ(raw.rows("SELECT * FROM todos UNION ALL SELECT id, name, color, created_at, 0, 0, 0, 0, 0, 0, 0, 0, 0 "
                     "FROM tags"),
            data_before);
  EXPECT_EQ(raw.rows("SELECT id, title, category, sort_order, is_system, created_at FROM todo_templates"),
            templates_before);
  // 20 built-in rows plus the user's one: the refresh updates rows in place and adds no
  // duplicates.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM todo_templates"), "21");
  EXPECT_NE(raw.one("SELECT prompt FROM todo_templates WHERE id = 1"), "changed");
  EXPECT_NE(raw.one("SELECT updated_at FROM todo_templates WHERE id = 1"), "old");
  // The user's row is the only one with is_system = 0, so this reads exactly that row.
  EXPECT_EQ(raw.one("SELECT prompt FROM todo_templates WHERE is_system = 0"), "mine");
}

TEST(Schema, ChunkReadsAndDeletesUseTheCountsIndexOnceTheNarrowerOnesAreGone) {
  TempDir dir;
  std::string path = dir.file("data.db");
  ASSERT_TRUE(Database::open(path));
  {
    // As a file an older build opened last: its two narrower indexes on the chunks are back.
    RawDb raw(path);
    // Both indexes lead with record_id, as the lookups below do, so the query planner could choose
    // either of them over the counts index while they exist.
    raw.exec("CREATE INDEX idx_execution_log_chunks_record_id ON execution_log_chunks(record_id)");
    raw.exec("CREATE INDEX idx_execution_log_chunks_sizes ON execution_log_chunks(record_id, id, bytes)");
  }
  // This opening has to drop the two indexes. kIndexes does not contain their names, so the
  // comparison below fails if either survives.
  ASSERT_TRUE(Database::open(path));
  RawDb raw(path);
  EXPECT_EQ(names_of(raw, "index"), kIndexes);
  // Every way a record's chunks are reached goes through the index, never a scan of the table.
  for (const char* sql : {"SELECT id, bytes, entry_count FROM execution_log_chunks WHERE record_id = 1 AND id > 0 "
                          "ORDER BY id",
                          "SELECT COUNT(*), SUM(bytes) FROM execution_log_chunks WHERE record_id = 1",
                          "SELECT 1 FROM execution_log_chunks WHERE record_id = 1",
                          "DELETE FROM execution_log_chunks WHERE record_id = 1"}) {
    std::string plan;
    // A plan may span several rows, so they are joined and the index name may appear in any of
    // them.
    for (const auto& row : raw.rows(std::string("EXPLAIN QUERY PLAN ") + sql)) plan += row + "\n";
    EXPECT_NE(plan.find("idx_execution_log_chunks_counts"), std::string::npos) << sql << "\n" << plan;
  }
  // The foreign key's cascade finds the chunks of a deleted record.
  raw.exec("PRAGMA foreign_keys = ON");
  raw.exec("INSERT INTO todos (title, updated_at) VALUES ('t', 'x')");
  raw.exec("INSERT INTO execution_records (todo_id) VALUES (1)");
  raw.exec("INSERT INTO execution_log_chunks (record_id, entries, bytes, entry_count) VALUES (1, '{}', 2, 1)");
  raw.exec("DELETE FROM execution_records WHERE id = 1");
  // Nothing deleted the chunk directly, so a count of zero can only come from the cascade.
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM execution_log_chunks"), "0");
}

TEST(Schema, MemoryDatabaseIsSharedByEveryPooledConnectionOfOneHandle) {
  // Plain SQLite gives each ":memory:" connection a private database. The pool has to make its
  // connections share one, yet keep two handles apart, and the second handle is there to check the
  // latter.
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  auto other = Database::open(":memory:");
  ASSERT_TRUE(other);

  // Hold several connections at once so that the pool has to open new ones.
  test_support::LeaseViolations allowed;
  std::vector<PooledConnection> held;
  for (int i = 0; i < 4; ++i) {
    auto c = (*db)->acquire();
    ASSERT_TRUE(c) << c.error();
    held.push_back(std::move(*c));
  }
  // Only the first connection writes; the loop then expects the tag, the tables and the templates
  // to be visible from all four.
  ASSERT_TRUE(held[0]->exec("INSERT INTO tags (name) VALUES ('shared')"));
  for (auto& c : held) {
    auto st = c->prepare(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite_%'), (SELECT COUNT(*) FROM tags), (SELECT COUNT(*) FROM todo_templates)",
        DbErrorKind::query);
    ASSERT_TRUE(st);
    // step yields true when a row is ready; the columns may be read only after that.
    ASSERT_TRUE(*st->step(DbErrorKind::query));
    EXPECT_EQ(*st->row().get<std::int64_t>(0), static_cast<std::int64_t>(kTables.size()));
    EXPECT_EQ(*st->row().get<std::int64_t>(1), 1);
    EXPECT_EQ(*st->row().get<std::int64_t>(2), 20);
  }
  // Gives up the held connections before the second handle is queried.
  held.clear();
  auto n = (*other)->query_row("SELECT COUNT(*) FROM tags");
  ASSERT_TRUE(n);
  EXPECT_EQ(*(*n)->get<std::int64_t>(0), 0) << "another :memory: handle has its own database";
}

TEST(Schema, OnlyTheExactMemoryNameIsInMemoryAndFileNamesAreNotUris) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  // The names under test are relative, so the process moves into the temporary folder to have the
  // files land there.
  std::filesystem::current_path(dir.path);
  // Each name would mean something else to a looser parser: the first begins like the in-memory
  // name, the second asks for a memory database as a URI, and in a URI the '#' would start a
  // fragment and cut the name to "a".
  for (std::string name : {":memory:x", "file:data.db?mode=memory", "a#b.db"}) {
    auto db = Database::open(name);
    EXPECT_TRUE(db) << name;
    // Looks the file up under its literal name. A size above zero shows that the schema was
    // written there and not into memory.
    EXPECT_GT(std::filesystem::file_size(dir.path / name), 0u) << name;
  }
  // The working directory belongs to the whole process, so it is put back for tests that run
  // later.
  std::filesystem::current_path(cwd);
}

TEST(Schema, FileNamesAreNotUrisEvenWhenSQLiteWasInitialisedFirst) {
  // Run alone (as ctest does), this process initialises SQLite before our first open, so the
  // configuration that turns URI names off cannot apply any more.
  sqlite3_initialize();
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  auto db = Database::open("file:early.db?mode=memory");
  // A failed EXPECT lets the test go on, so the working directory is still restored below; a
  // failed ASSERT would return first.
  EXPECT_TRUE(db);
  // The schema went into that file (an in-memory database would have left it empty).
  EXPECT_GT(std::filesystem::file_size(dir.path / "file:early.db?mode=memory"), 0u);
  std::filesystem::current_path(cwd);
}

TEST(Schema, MissingFolderFailsAtConnectAndCreatesNothing) {
  TempDir dir;
  // SQLite can create a missing file but not the folders above it, so this path fails at the
  // connection itself.
  auto db = Database::open(dir.file("no/such/data.db"));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbErrorKind::connection);
  EXPECT_EQ(db.error().to_string(), "Connection Error: error returned from database: unable to open database file");
  // Checks the topmost missing folder, so even a partly created path would be noticed.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "no"));
}

// A database as an older version left it: tables without the later columns, with rows in them.
constexpr const char* kOlderVersion = R"(
CREATE TABLE todos (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, prompt TEXT DEFAULT '',
  status TEXT DEFAULT 'pending', created_at TEXT, updated_at TEXT, deleted_at TEXT,
  executor TEXT DEFAULT 'claudecode', scheduler_enabled INTEGER DEFAULT 0, scheduler_config TEXT, task_id TEXT);
CREATE TABLE execution_records (id INTEGER PRIMARY KEY AUTOINCREMENT, todo_id INTEGER, status TEXT DEFAULT 'running',
  command TEXT, stdout TEXT DEFAULT '', stderr TEXT DEFAULT '', logs TEXT DEFAULT '[]', result TEXT, usage TEXT,
  executor TEXT, model TEXT, started_at TEXT, finished_at TEXT, trigger_type TEXT DEFAULT 'manual');
CREATE TABLE agent_bots (id INTEGER PRIMARY KEY AUTOINCREMENT, bot_type TEXT NOT NULL, bot_name TEXT NOT NULL,
  app_id TEXT NOT NULL, app_secret TEXT NOT NULL, bot_open_id TEXT, domain TEXT, enabled INTEGER DEFAULT 1,
  created_at TEXT, updated_at TEXT);
CREATE TABLE feishu_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, bot_id INTEGER NOT NULL,
  message_id TEXT NOT NULL UNIQUE, chat_id TEXT NOT NULL, chat_type TEXT NOT NULL, sender_open_id TEXT NOT NULL,
  content TEXT, msg_type TEXT NOT NULL DEFAULT 'text', is_mention INTEGER DEFAULT 0, processed INTEGER DEFAULT 0,
  created_at TEXT);
CREATE TABLE feishu_response_config (id INTEGER PRIMARY KEY AUTOINCREMENT, bot_id INTEGER NOT NULL,
  target_type TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT, updated_at TEXT,
  UNIQUE (bot_id, target_type));
CREATE TABLE executors (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, path TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1, display_name TEXT NOT NULL DEFAULT '', created_at TEXT, updated_at TEXT);
CREATE TABLE todo_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, prompt TEXT,
  category TEXT NOT NULL DEFAULT '', sort_order INTEGER, created_at TEXT, updated_at TEXT);
CREATE TRIGGER set_todos_created_at_utc AFTER INSERT ON todos FOR EACH ROW
  WHEN new.created_at IS NULL OR new.created_at = ''
  BEGIN UPDATE todos SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', 'utc') WHERE rowid = new.rowid; END;
INSERT INTO todos (title, updated_at) VALUES ('old todo', 'x');
INSERT INTO execution_records (todo_id) VALUES (1);
INSERT INTO agent_bots (bot_type, bot_name, app_id, app_secret) VALUES ('feishu', 'b', 'a', 's');
INSERT INTO feishu_messages (bot_id, message_id, chat_id, chat_type, sender_open_id) VALUES (1, 'm1', 'c', 'p2p', 'u');
INSERT INTO feishu_response_config (bot_id, target_type) VALUES (1, 'p2p');
INSERT INTO executors (name) VALUES ('claude_code');
INSERT INTO todo_templates (title, prompt) VALUES ('CI 失败总结与建议', 'my own');
)";

TEST(Schema, OlderDatabaseGetsItsMissingColumns) {
  TempDir dir;
  std::string path = dir.file("old.db");
  {
    RawDb raw(path);
    raw.exec("PRAGMA page_size = 16384");  // as an earlier build made its files
    raw.exec(kOlderVersion);
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error();

  RawDb raw(path);
  EXPECT_EQ(names_of(raw, "table"), kTables);
  EXPECT_EQ(names_of(raw, "index"), kIndexes);
  EXPECT_EQ(names_of(raw, "trigger"), kTriggers);
  EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.one("PRAGMA page_size"), "16384");  // the file keeps the page size it was made with
  struct Case {
    std::string query;
    std::string expected;
  };
  // Most of these read a row stored before the upgrade, showing what it holds in columns it was
  // made without: NULL for pid, but 0 for worktree_enabled and 20 for debounce_secs. An empty
  // expected string means empty text, since raw spells out NULL.
  const Case cases[] = {
      {"SELECT workspace, worktree_enabled FROM todos", "NULL|0"},
      {"SELECT pid, task_id, session_id, todo_progress, execution_stats, resume_message FROM execution_records",
       "NULL|NULL|NULL|NULL|NULL|NULL"},
      {"SELECT config FROM agent_bots", "{}"},
      {"SELECT sender_nickname, sender_type, is_history, fetch_time, processed_todo_id, execution_record_id "
       "FROM feishu_messages",
       "NULL|NULL|0|NULL|NULL|NULL"},
      {"SELECT debounce_secs FROM feishu_response_config", "20"},
      {"SELECT session_dir FROM executors", ""},
      // The user's template keeps its text and becomes a user row; the built-in one is added beside it.
      {"SELECT prompt, is_system FROM todo_templates WHERE id = 1", "my own|0"},
      {"SELECT COUNT(*) FROM todo_templates WHERE title = 'CI 失败总结与建议'", "2"},
      {"SELECT COUNT(*) FROM todo_templates WHERE is_system = 1", "20"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw.one(c.query), c.expected) << c.query;
  // The old trigger text was replaced by the current one.
  EXPECT_EQ(raw.one("SELECT sql FROM sqlite_master WHERE name = 'set_todos_created_at_utc'").find("'utc'"),
            std::string::npos);
}

TEST(Schema, FailureRollsTheOpeningBackAndALaterOpeningCompletesIt) {
  TempDir dir;
  std::string path = dir.file("old.db");
  {
    RawDb raw(path);
    // No migration adds todos.task_id, so its index cannot be created.
    raw.exec(
        "CREATE TABLE todos (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL, deleted_at TEXT, "
        "status TEXT)");
  }
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Execution Error: error returned from database: no such column: task_id");
  {
    // A new connection sees only what was committed, so it shows whether the failed opening left
    // anything behind.
    RawDb raw(path);
    // The bringing-up is one transaction: nothing of it stays.
    EXPECT_EQ(names_of(raw, "index"), (std::set<std::string>{}));
    EXPECT_EQ(columns_of(raw, "todos").count("worktree_enabled"), 0u) << "statements before the failure rolled back";
    EXPECT_EQ(names_of(raw, "table").count("todo_templates"), 0u) << "statements after the failure did not run";
    // Supplies the one column that stood in the way, so the next opening can start again from the
    // untouched file and run to the end.
    raw.exec("ALTER TABLE todos ADD COLUMN task_id TEXT");
  }
  ASSERT_TRUE(Database::open(path));
  RawDb raw(path);
  EXPECT_EQ(names_of(raw, "index"), kIndexes);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM todo_templates"), "20");
}

TEST(Schema, ToleratedColumnAdditionIgnoresOnlyDuplicateColumns) {
  TempDir dir;
  std::string path = dir.file("odd.db");
  {
    RawDb raw(path);
    // A column cannot be added to a view, and SQLite's error for that is not the one for a
    // duplicate column. It must therefore end the opening, where a column that already exists
    // would be passed over.
    raw.exec("CREATE VIEW execution_records AS SELECT 1 AS id");
  }
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Execution Error: error returned from database: Cannot add a column to a view");
}

TEST(Schema, FailingColumnProbes) {
  // A view over a dropped table cannot be read, so a probe of its columns fails. The probe of
  // agent_bots then counts as "no config column" and the addition runs (and fails on a view);
  // the probe of feishu_response_config ends the opening itself.
  struct Case {
    std::string table;
    std::string error;
  };
  // The prefix tells which statement ended the opening: "Execution Error" comes from the attempt
  // to add the column, "Query Error" from the probe itself.
  const Case cases[] = {
      {"agent_bots", "Execution Error: error returned from database: Cannot add a column to a view"},
      {"feishu_response_config", "Query Error: error returned from database: no such table: main.gone"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("probe.db");
    {
      RawDb raw(path);
      // The view is created while its table exists. SQLite allows the table to be dropped
      // afterwards and reports the loss only when the view is used.
      raw.exec("CREATE TABLE gone (a); CREATE VIEW " + c.table + " AS SELECT * FROM gone; DROP TABLE gone");
    }
    auto db = Database::open(path);
    ASSERT_FALSE(db) << c.table;
    EXPECT_EQ(db.error().to_string(), c.error) << c.table;
  }
}

TEST(Schema, TimeStampsFilledByTheDatabaseAreUtcWhateverTheLocalZone) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. The old pointer is used
  // later only to tell an unset TZ from one that was set.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();

  auto db = Database::open(":memory:");
  ASSERT_TRUE(db) << db.error();
  auto& d = **db;
  ASSERT_TRUE(d.exec("INSERT INTO todos (title, updated_at) VALUES ('t', 'now')"));
  ASSERT_TRUE(d.exec("INSERT INTO tags (name) VALUES ('a')"));
  ASSERT_TRUE(d.exec("INSERT INTO execution_records (todo_id) VALUES (1)"));
  ASSERT_TRUE(d.exec("INSERT INTO skill_invocations (skill_name, executor) VALUES ('s', 'codex')"));
  ASSERT_TRUE(d.exec("INSERT INTO project_directories (path, updated_at) VALUES ('/p', 'now')"));
  ASSERT_TRUE(d.exec("INSERT INTO executors (name, updated_at) VALUES ('codex', 'now')"));
  ASSERT_TRUE(d.exec("INSERT INTO todo_templates (title) VALUES ('mine')"));
  // Shanghai is 8 hours ahead of UTC, so a stamp in local time or converted twice would be 28800
  // seconds off, far beyond the 5 allowed below.
  for (std::string q :
       {"SELECT created_at FROM todos", "SELECT created_at FROM tags", "SELECT started_at FROM execution_records",
        "SELECT invoked_at FROM skill_invocations", "SELECT created_at FROM project_directories",
        "SELECT created_at FROM executors", "SELECT created_at FROM todo_templates WHERE title = 'mine'"}) {
    auto row = d.query_row(q);
    // Two checks in one: the query succeeded, and it returned a row.
    ASSERT_TRUE(row && *row) << q;
    auto stamp = (*row)->get<std::string>(0);
    ASSERT_TRUE(stamp) << q << ": " << stamp.error();
    EXPECT_LE(seconds_from_now(*stamp), 5) << q << " gave " << *stamp;
  }

  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(Schema, TriggersAndDefaults) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  auto& d = **db;
  // Both stamps empty: the fill is itself an update that the update trigger skips.
  ASSERT_TRUE(d.exec("INSERT INTO todos (title) VALUES ('both empty')"));
  // An update that leaves updated_at empty is skipped without an error; with it, it applies.
  auto skipped = d.execute("UPDATE todos SET status = 'running' WHERE id = 1");
  ASSERT_TRUE(skipped);
  // The row with id 1 exists, so zero affected rows means the trigger held the change back. A
  // caller that looks only for an error would miss this.
  EXPECT_EQ(skipped->rows_affected, 0);
  auto applied = d.execute("UPDATE todos SET status = 'running', updated_at = ?1 WHERE id = 1", "t");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->rows_affected, 1);
  auto todo = d.query_row("SELECT created_at, status FROM todos WHERE id = 1");
  ASSERT_TRUE(todo && *todo);
  // Still NULL: the insert trigger's fill left updated_at empty, so the update trigger skipped it.
  // The later update that did apply set only status and updated_at.
  EXPECT_EQ(*(*todo)->get<std::optional<std::string>>("created_at"), std::nullopt);
  EXPECT_EQ(*(*todo)->get<std::string>("status"), "running");

  ASSERT_TRUE(d.exec("INSERT INTO execution_records (todo_id) VALUES (1)"));
  auto rec = d.query_row(
      "SELECT status, trigger_type, stdout, stderr, logs, length(started_at) FROM "
      "execution_records");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(*(*rec)->get<std::string>(0), "running");
  EXPECT_EQ(*(*rec)->get<std::string>(1), "manual");
  EXPECT_EQ(*(*rec)->get<std::string>(2), "");
  EXPECT_EQ(*(*rec)->get<std::string>(3), "");
  EXPECT_EQ(*(*rec)->get<std::string>(4), "[]");
  // 20 characters is the whole-second form YYYY-MM-DDTHH:MM:SSZ, the same length seconds_from_now
  // insists on.
  EXPECT_EQ(*(*rec)->get<std::int64_t>(5), 20);

  // The second value collides with the first inside one statement, so no earlier row is needed to
  // provoke the error.
  auto dup = d.exec("INSERT INTO tags (name) VALUES ('x'), ('x')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(),
            "Execution Error: error returned from database: UNIQUE constraint failed: tags.name");
}

TEST(Schema, ForeignKeysAreEnforcedOnEveryPooledConnection) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  auto& d = **db;
  // Builds one row in each dependent table. All ids are 1 because the database is new, and the
  // deletes below rely on that.
  ASSERT_TRUE(
      d.exec("INSERT INTO todos (title, updated_at) VALUES ('t', 'x'); INSERT INTO tags (name) VALUES ('a');"
             "INSERT INTO todo_tags VALUES (1, 1); INSERT INTO execution_records (todo_id) VALUES (1);"
             "INSERT INTO skill_invocations (skill_name, executor, todo_id) VALUES ('s', 'e', 1);"
             "INSERT INTO agent_bots (bot_type, bot_name, app_id, app_secret) VALUES ('feishu', 'b', 'a', 's');"
             "INSERT INTO feishu_homes (bot_id, user_open_id, receive_id, receive_id_type) "
             "VALUES (1, 'u', 'r', 'open_id')"));
  // Keep the first connection busy so that the statements below run on another one.
  test_support::LeaseViolations allowed;
  auto first = d.acquire();
  ASSERT_TRUE(first);
  // SQLite keeps foreign key enforcement as a setting of each connection, so one the pool opened
  // without it would leave the dependent rows behind.
  ASSERT_TRUE(d.exec("DELETE FROM todos WHERE id = 1"));
  for (std::string table : {"todo_tags", "execution_records", "skill_invocations"}) {
    auto n = d.query_row("SELECT COUNT(*) FROM " + table);
    EXPECT_EQ(*(*n)->get<std::int64_t>(0), 0) << table;
  }
  auto link = d.exec("INSERT INTO todo_tags VALUES (99, 1)");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "Execution Error: error returned from database: FOREIGN KEY constraint failed");
  auto bot = d.exec("DELETE FROM agent_bots WHERE id = 1");
  ASSERT_FALSE(bot);
  EXPECT_EQ(bot.error().to_string(), "Execution Error: error returned from database: FOREIGN KEY constraint failed");
}

TEST(Schema, LockedDatabaseFailsAfterTheBusyTimeout) {
  TempDir dir;
  std::string path = dir.file("data.db");
  // Creates the file first, so the opening under test meets a complete schema and still has to
  // wait for the lock.
  ASSERT_TRUE(Database::open(path));
  RawDb other(path);
  // The file is in WAL mode, where this lock stops other writers but not readers. The opening
  // fails because it has to write as well.
  other.exec("BEGIN EXCLUSIVE; INSERT INTO tags (name) VALUES ('held')");
  auto start = std::chrono::steady_clock::now();
  auto db = Database::open(path);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().to_string(), "Execution Error: error returned from database: database is locked");
  // The lower bound shows that the opening kept retrying and did not give up at once. It also
  // means this test takes at least four and a half seconds; steady_clock keeps the measurement
  // independent of changes to the system time.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  other.exec("ROLLBACK");
}

}  // namespace schema_test
}  // namespace zub::db
