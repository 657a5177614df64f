// The schema statements run at every opening, area by area: todos and tags; execution records,
// their logs and the skills' invocations; the dashboard's rows and the change marks; the chat
// bots' tables; executors, project directories and templates. Each area's tables come with their
// column migrations, indexes and triggers, in the order they depend on one another (a column is
// added before an index on it). Every CREATE uses IF NOT EXISTS, so repeating the whole sequence
// changes nothing. Required statements stop the opening at their first failure; a tolerated ADD
// COLUMN is one whose only acceptable failure is "duplicate column name" (the column is there
// already). Triggers are dropped and created again every time, so a database made by an older
// version gets their current text.
#include "db/database.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace zub::db {

namespace {
constexpr std::string_view kLogTarget = "zub::db::schema";

Expected<void, DbError> exec_tolerated(Database& db, std::string_view sql) {
  auto r = db.exec(sql);
  if (!r && r.error().message.find("duplicate column name") != std::string::npos) return {};
  return r;
}

Expected<void, DbError> recreate_trigger(Database& db, std::string_view name, std::string_view create_sql) {
  ZUB_TRY(db.exec("DROP TRIGGER IF EXISTS " + quote_ident(name)));
  return db.exec(create_sql);
}

// A COUNT(*) probe: no row, or a value that cannot be read as an integer, counts as 0.
Expected<std::int64_t, DbError> count_probe(Database& db, std::string_view sql) {
  ZUB_ASSIGN_OR_RETURN(auto row, db.query_row(sql));
  if (!row) return std::int64_t{0};
  auto n = row->get<std::int64_t>("COUNT(*)");
  return n ? *n : 0;
}

// Todos, tags and the links between them.
Expected<void, DbError> init_todo_tables(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS todos (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    prompt TEXT DEFAULT '',
    status TEXT DEFAULT 'pending',
    created_at TEXT,
    updated_at TEXT,
    deleted_at TEXT,
    executor TEXT DEFAULT 'claudecode',
    scheduler_enabled INTEGER DEFAULT 0,
    scheduler_config TEXT,
    task_id TEXT,
    workspace TEXT
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    color TEXT DEFAULT '#1890ff',
    created_at TEXT
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS todo_tags (
    todo_id INTEGER,
    tag_id INTEGER,
    PRIMARY KEY (todo_id, tag_id),
    FOREIGN KEY (todo_id) REFERENCES todos(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
))"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE todos ADD COLUMN workspace TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE todos ADD COLUMN worktree_enabled INTEGER DEFAULT 0"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_todos_deleted_at ON todos(deleted_at)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_todos_status ON todos(status)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_todos_task_id ON todos(task_id)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_todo_tags_todo_id ON todo_tags(todo_id)"));
  // Time stamps use 'now' alone, which SQLite gives in UTC; adding 'utc' would shift them by the
  // local offset.
  ZUB_TRY(recreate_trigger(db, "set_todos_created_at_utc", R"(CREATE TRIGGER IF NOT EXISTS set_todos_created_at_utc
AFTER INSERT ON todos
FOR EACH ROW WHEN new.created_at IS NULL OR new.created_at = ''
BEGIN
    UPDATE todos SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE rowid = new.rowid;
END)"));
  ZUB_TRY(recreate_trigger(db, "set_todos_updated_at_utc", R"(CREATE TRIGGER IF NOT EXISTS set_todos_updated_at_utc
BEFORE UPDATE ON todos
FOR EACH ROW WHEN new.updated_at IS NULL OR new.updated_at = ''
BEGIN
    SELECT raise(IGNORE);
END)"));
  ZUB_TRY(recreate_trigger(db, "set_tags_created_at_utc", R"(CREATE TRIGGER IF NOT EXISTS set_tags_created_at_utc
AFTER INSERT ON tags
FOR EACH ROW WHEN new.created_at IS NULL OR new.created_at = ''
BEGIN
    UPDATE tags SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE rowid = new.rowid;
END)"));
  return {};
}

// Execution records, with the indexes the lists and the statistics read them by.
Expected<void, DbError> init_execution_records(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS execution_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    todo_id INTEGER,
    status TEXT DEFAULT 'running',
    command TEXT,
    stdout TEXT DEFAULT '',
    stderr TEXT DEFAULT '',
    logs TEXT DEFAULT '[]',
    result TEXT,
    usage TEXT,
    executor TEXT,
    model TEXT,
    started_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    finished_at TEXT,
    trigger_type TEXT DEFAULT 'manual',
    pid INTEGER,
    task_id TEXT,
    session_id TEXT,
    FOREIGN KEY (todo_id) REFERENCES todos(id) ON DELETE CASCADE
))"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN pid INTEGER"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN task_id TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN session_id TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN todo_progress TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN execution_stats TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_records ADD COLUMN resume_message TEXT"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_todo_id ON execution_records(todo_id)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_task_id ON execution_records(task_id)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_pid ON execution_records(pid)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_session_id ON execution_records(session_id)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_status ON execution_records(status)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_started_at ON execution_records(started_at)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_executor ON execution_records(executor)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_records_model ON execution_records(model)"));
  // The statistics read only these columns; with all of them in one index SQLite answers every
  // aggregate from the index alone and never walks a record's log overflow pages (usage is stored
  // after logs in the row, so reaching it through the table reads the whole log). todo_id leads
  // so one todo's totals are a range of the index.
  ZUB_TRY(db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + std::string(Database::kStatsIndex) +
                  " ON execution_records(todo_id, started_at, status, executor, model, trigger_type, usage)"));
  // The windows of the statistics are ranges of an index or a table ordered by the stamp
  // (stats.cpp: a range of the stamp's text, then datetime() over the stamps in it). Indexes over
  // the expressions themselves would forbid writing any column of the table in place, which the
  // fold of a long log needs (log_chunks.hpp), so those of earlier versions are dropped, as is the
  // former window index of the dashboard (its rows are now execution_stat_rows).
  for (std::string_view old_index : {"idx_execution_records_window", "idx_execution_records_by_start",
                                     "idx_execution_records_finished_day", "idx_execution_records_start_time"})
    ZUB_TRY(db.exec("DROP INDEX IF EXISTS " + std::string(old_index)));
  // Recently completed todos: the records finished inside the window are a range of this index,
  // and each todo's latest record is a short range of the next one.
  ZUB_TRY(db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + std::string(Database::kFinishedIndex) +
                  " ON execution_records(finished_at)"));
  ZUB_TRY(db.exec(std::string("CREATE INDEX IF NOT EXISTS ") + std::string(Database::kTodoFinishedIndex) +
                  " ON execution_records(todo_id, finished_at)"));
  return {};
}

// The records' logs: the live log's chunks and the marks of a log folded into its row.
Expected<void, DbError> init_log_tables(Database& db) {
  // The live log of running records, one row per batch, folded into `logs` when the record is
  // finished (log_chunks.hpp).
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS execution_log_chunks (
    id INTEGER PRIMARY KEY,
    record_id INTEGER NOT NULL,
    entries TEXT NOT NULL,
    batch TEXT,
    FOREIGN KEY (record_id) REFERENCES execution_records(id) ON DELETE CASCADE
))"));
  // The byte size of `entries`, so that the fold measures a log without reading it (NULL in
  // chunks stored before it was kept; an index holds it, as reading it from a row with a large
  // `entries` would read that text).
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_log_chunks ADD COLUMN bytes INTEGER"));
  // What reading the last entries of a long log needs, so that it reads those entries only
  // (log_chunks.hpp): each chunk's entry count (NULL in chunks stored before it was kept: counted
  // when read, and stored by the fold), in an index beside the byte size; and for a log kept in
  // its row, where every 256th entry of the text begins (`execution_log_marks`, written with the
  // text by the fold). A record's `logs` written or its row replaced, by whatever program, drops
  // its marks; a write into the value fires no trigger, so a reader uses them only for a text of
  // the length they were made for, and only as far as the text shows them right.
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE execution_log_chunks ADD COLUMN entry_count INTEGER"));
  ZUB_TRY(
      db.exec("CREATE INDEX IF NOT EXISTS idx_execution_log_chunks_counts ON execution_log_chunks(record_id, id, "
              "bytes, entry_count)"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS execution_log_marks (
    record_id INTEGER PRIMARY KEY,
    bytes INTEGER NOT NULL,
    entries INTEGER NOT NULL,
    end_at INTEGER NOT NULL,
    starts BLOB NOT NULL
))"));
  ZUB_TRY(db.exec(R"(CREATE TRIGGER IF NOT EXISTS execution_log_marks_on_write
AFTER UPDATE OF logs ON execution_records
FOR EACH ROW
BEGIN
    DELETE FROM execution_log_marks WHERE record_id = new.id;
END)"));
  // A row replaced (INSERT OR REPLACE) is deleted without its delete triggers: the insert drops
  // the marks of the id.
  ZUB_TRY(db.exec(R"(CREATE TRIGGER IF NOT EXISTS execution_log_marks_on_insert
AFTER INSERT ON execution_records
FOR EACH ROW
BEGIN
    DELETE FROM execution_log_marks WHERE record_id = new.id;
END)"));
  ZUB_TRY(db.exec(R"(CREATE TRIGGER IF NOT EXISTS execution_log_marks_on_delete
AFTER DELETE ON execution_records
FOR EACH ROW
BEGIN
    DELETE FROM execution_log_marks WHERE record_id = old.id;
END)"));
  // A record's chunks are found (and, for the foreign key, deleted) through the leading columns of
  // idx_execution_log_chunks_counts. The narrower indexes of older files would only cost every
  // live batch's write two more index pages: they go.
  ZUB_TRY(db.exec("DROP INDEX IF EXISTS idx_execution_log_chunks_record_id"));
  ZUB_TRY(db.exec("DROP INDEX IF EXISTS idx_execution_log_chunks_sizes"));
  return {};
}

// The skills' invocations.
Expected<void, DbError> init_skill_invocations(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS skill_invocations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_name TEXT NOT NULL,
    executor TEXT NOT NULL,
    todo_id INTEGER,
    status TEXT DEFAULT 'invoked',
    duration_ms INTEGER,
    invoked_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
    FOREIGN KEY (todo_id) REFERENCES todos(id) ON DELETE CASCADE
))"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_skill_invocations_skill_name ON skill_invocations(skill_name)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_skill_invocations_executor ON skill_invocations(executor)"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_skill_invocations_todo_id ON skill_invocations(todo_id)"));
  return {};
}

// The usage figures of one record as SQLite's JSON functions read them from `usage` (NULL for a
// missing figure or a usage that is not valid JSON), in the column order of the rows table.
std::string usage_figures_of(std::string_view usage) {
  std::string json = "CASE WHEN json_valid(" + std::string(usage) + ") THEN " + std::string(usage) + " END";
  std::string s;
  for (std::string_view key : {"input_tokens", "output_tokens", "cache_read_input_tokens",
                               "cache_creation_input_tokens", "total_cost_usd", "duration_ms"}) {
    if (!s.empty()) s += ", ";
    s += "json_extract(" + json + ", '$." + std::string(key) + "')";
  }
  return s;
}

// The row of execution_stat_rows for the record `r` ("new" in a trigger, or the table's columns),
// in the column order of that table; none for a record without a start time, which no window holds.
std::string stat_row_of(std::string_view r) {
  const std::string p = r.empty() ? "" : std::string(r) + ".";
  return "SELECT " + p + "started_at, " + p + "id, " + p + "status, " + p + "executor, " + p + "model, " + p +
         "trigger_type, " + p + "todo_id, " + usage_figures_of(p + "usage") +
         (r.empty() ? " FROM execution_records" : "") + " WHERE " + p + "started_at IS NOT NULL";
}

// The first filling of the statistics rows (`insert`: their SELECT from every record), which the
// start-up waits for (tens of seconds with hundreds of thousands of records): said before and
// after, when there are any.
Expected<void, DbError> fill_stat_rows(Database& db, const std::string& insert) {
  ZUB_ASSIGN_OR_RETURN(auto counted, db.query_row("SELECT COUNT(*) FROM execution_records"));
  const std::int64_t records = counted ? counted->get<std::int64_t>(0).value_or(0) : 0;
  if (records > 0) {
    ZLOG_INFO(kLogTarget, "Building the dashboard's statistics from {} execution records before listening", records);
  }
  const auto started = std::chrono::steady_clock::now();
  ZUB_TRY(db.exec("INSERT INTO execution_stat_rows " + insert));
  if (records > 0) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    ZLOG_INFO(kLogTarget, "Built the dashboard's statistics from {} execution records in {:.1f} s", records,
              took.count());
  }
  return {};
}

// What the dashboard reads of every record with a start time: the columns it groups by and the
// usage figures (numbers, so that statistics over many records never parse a usage again), kept
// beside the records by triggers on every write of those columns. The table is ordered by the
// start time, so a window is one range of it, read in order: the rows of a wide window come from
// consecutive pages whatever the order of the records' ids (looking each record's figures up by
// its id read a page per record once the window outgrew SQLite's page cache). The key columns
// have the records' own types, so every value reads as it does from the records; the figures
// have none, so each keeps the kind the JSON gave it (integer, real or text). A database without
// the table gets it filled once; the figures table of earlier versions is dropped.
Expected<void, DbError> init_stat_rows(Database& db) {
  const std::string_view probe =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'execution_stat_rows'";
  ZUB_ASSIGN_OR_RETURN(std::int64_t existed, count_probe(db, probe));
  for (std::string_view old_trigger :
       {"execution_usage_figures_insert", "execution_usage_figures_update", "execution_usage_figures_delete"})
    ZUB_TRY(db.exec("DROP TRIGGER IF EXISTS " + std::string(old_trigger)));
  ZUB_TRY(db.exec("DROP TABLE IF EXISTS execution_usage_figures"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS execution_stat_rows (
    started_at TEXT NOT NULL,
    record_id INTEGER NOT NULL,
    status TEXT,
    executor TEXT,
    model TEXT,
    trigger_type TEXT,
    todo_id INTEGER,
    input_tokens,
    output_tokens,
    cache_read_input_tokens,
    cache_creation_input_tokens,
    total_cost_usd,
    duration_ms,
    PRIMARY KEY (started_at, record_id)
) WITHOUT ROWID)"));
  // The triggers find a record's row by its id.
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_execution_stat_rows_record ON execution_stat_rows(record_id)"));
  // A replaced row (INSERT OR REPLACE) fires no delete trigger, so the insert clears the id first.
  const std::string store_new =
      "DELETE FROM execution_stat_rows WHERE record_id = new.id;\n"
      "    INSERT INTO execution_stat_rows " +
      stat_row_of("new") + ";\n";
  ZUB_TRY(recreate_trigger(db, "execution_stat_rows_insert",
                           "CREATE TRIGGER IF NOT EXISTS execution_stat_rows_insert\n"
                           "AFTER INSERT ON execution_records\nFOR EACH ROW\nBEGIN\n    " +
                               store_new + "END"));
  ZUB_TRY(recreate_trigger(db, "execution_stat_rows_update",
                           "CREATE TRIGGER IF NOT EXISTS execution_stat_rows_update\n"
                           "AFTER UPDATE OF id, started_at, status, executor, model, trigger_type, todo_id, usage "
                           "ON execution_records\nFOR EACH ROW\nBEGIN\n"
                           "    DELETE FROM execution_stat_rows WHERE record_id = old.id;\n    " +
                               store_new + "END"));
  ZUB_TRY(recreate_trigger(db, "execution_stat_rows_delete",
                           "CREATE TRIGGER IF NOT EXISTS execution_stat_rows_delete\n"
                           "AFTER DELETE ON execution_records\nFOR EACH ROW\nBEGIN\n"
                           "    DELETE FROM execution_stat_rows WHERE record_id = old.id;\nEND"));
  if (existed == 0) ZUB_TRY(fill_stat_rows(db, stat_row_of("")));
  return {};
}

// Change marks: a row per set of tables whose mark every insert, update and delete of those
// tables sets to a new random number. The triggers live in the file, so writes by any connection
// or program change it, and a copy of another file put in place of this one brings a mark of its
// own; a mark read equal later means that nothing in those tables changed in between. Random
// rather than counted: a copy restored from earlier could otherwise bring back a count already
// seen with other content.
Expected<void, DbError> init_change_marks(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS change_marks (
    name TEXT PRIMARY KEY,
    mark INTEGER NOT NULL
))"));
  const std::string mark(Database::kTodoListMark);
  ZUB_TRY(db.exec("INSERT OR IGNORE INTO change_marks (name, mark) VALUES ('" + mark + "', random())"));
  for (std::string_view table : {"todos", "todo_tags"}) {
    for (auto [op, suffix] :
         {std::pair{"INSERT", "insert"}, std::pair{"UPDATE", "update"}, std::pair{"DELETE", "delete"}}) {
      const std::string name = mark + "_mark_" + std::string(table) + "_" + suffix;
      ZUB_TRY(recreate_trigger(db, name,
                               "CREATE TRIGGER IF NOT EXISTS " + name + "\nAFTER " + op + " ON " + std::string(table) +
                                   "\nFOR EACH ROW\nBEGIN\n" +
                                   "    UPDATE change_marks SET mark = random() WHERE name = '" + mark + "';\nEND"));
    }
  }
  return {};
}

// The chat bots.
Expected<void, DbError> init_bot_tables(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS agent_bots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_type TEXT NOT NULL,
    bot_name TEXT NOT NULL,
    app_id TEXT NOT NULL,
    app_secret TEXT NOT NULL,
    bot_open_id TEXT,
    domain TEXT,
    enabled INTEGER DEFAULT 1,
    config TEXT DEFAULT '{}',
    created_at TEXT,
    updated_at TEXT
))"));
  // A probe that cannot be read counts as "no such column", so the addition is attempted.
  bool has_config = false;
  if (auto rows = db.query_rows("PRAGMA table_info(agent_bots)"); rows) {
    for (const auto& row : *rows) {
      auto name = row.get<std::string>("name");
      if (name && *name == "config") has_config = true;
    }
  }
  if (!has_config) ZUB_TRY(db.exec("ALTER TABLE agent_bots ADD COLUMN config TEXT DEFAULT '{}'"));
  return {};
}

// The chat messages: stored as they come, those a stop left waiting, the chats whose history is
// read, and the senders a group answers.
Expected<void, DbError> init_feishu_message_tables(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    message_id TEXT NOT NULL UNIQUE,
    chat_id TEXT NOT NULL,
    chat_type TEXT NOT NULL,
    sender_open_id TEXT NOT NULL,
    sender_nickname TEXT,
    sender_type TEXT,
    content TEXT,
    msg_type TEXT NOT NULL DEFAULT 'text',
    is_mention INTEGER DEFAULT 0,
    processed INTEGER DEFAULT 0,
    is_history INTEGER DEFAULT 0,
    fetch_time TEXT,
    created_at TEXT,
    FOREIGN KEY (bot_id) REFERENCES agent_bots(id)
))"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN sender_nickname TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN sender_type TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN is_history INTEGER DEFAULT 0"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN fetch_time TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN processed_todo_id INTEGER"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN execution_record_id INTEGER"));
  // The reaction the bot put on a message while answering it, and whether its removal was made:
  // a message answered again after a restart is not marked a second time.
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN reaction_id TEXT"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE feishu_messages ADD COLUMN reaction_removed INTEGER NOT NULL DEFAULT 0"));
  // Messages an orderly stop left waiting for their batch to run, with what the batch needs to
  // run them at the next start (db/feishu_waiting_message.hpp).
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_waiting_messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    message_id TEXT NOT NULL UNIQUE,
    bot_id INTEGER NOT NULL,
    chat_id TEXT NOT NULL,
    chat_type TEXT NOT NULL,
    sender_open_id TEXT NOT NULL,
    text TEXT NOT NULL,
    prompt TEXT NOT NULL,
    trigger_type TEXT NOT NULL,
    executor TEXT,
    todo_id INTEGER NOT NULL,
    params TEXT,
    kept_at TEXT
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_history_chats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    chat_id TEXT NOT NULL,
    chat_name TEXT,
    enabled INTEGER DEFAULT 1,
    last_fetch_time TEXT,
    polling_interval_secs INTEGER DEFAULT 60,
    created_at TEXT,
    FOREIGN KEY (bot_id) REFERENCES agent_bots(id),
    UNIQUE (bot_id, chat_id)
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_group_whitelist (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    sender_open_id TEXT NOT NULL,
    sender_name TEXT,
    created_at TEXT,
    UNIQUE (bot_id, sender_open_id)
))"));
  return {};
}

// Where the bots push and answer: the users' home chats, the push targets and the answering
// settings.
Expected<void, DbError> init_feishu_push_tables(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_homes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    user_open_id TEXT NOT NULL,
    chat_id TEXT,
    receive_id TEXT NOT NULL,
    receive_id_type TEXT NOT NULL,
    created_at TEXT,
    updated_at TEXT,
    FOREIGN KEY (bot_id) REFERENCES agent_bots(id),
    UNIQUE (bot_id, user_open_id)
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_push_targets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    p2p_receive_id TEXT NOT NULL DEFAULT '',
    group_chat_id TEXT NOT NULL DEFAULT '',
    receive_id_type TEXT NOT NULL DEFAULT 'open_id',
    push_level TEXT DEFAULT 'result_only',
    p2p_response_enabled INTEGER DEFAULT 1,
    group_response_enabled INTEGER DEFAULT 1,
    created_at TEXT,
    updated_at TEXT,
    FOREIGN KEY (bot_id) REFERENCES agent_bots(id)
))"));
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS feishu_response_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    bot_id INTEGER NOT NULL,
    target_type TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    debounce_secs INTEGER DEFAULT 20,
    created_at TEXT,
    updated_at TEXT,
    UNIQUE (bot_id, target_type)
))"));
  ZUB_ASSIGN_OR_RETURN(
      auto debounce,
      count_probe(db, "SELECT COUNT(*) FROM pragma_table_info('feishu_response_config') WHERE name='debounce_secs'"));
  if (debounce == 0) ZUB_TRY(db.exec("ALTER TABLE feishu_response_config ADD COLUMN debounce_secs INTEGER DEFAULT 20"));
  return {};
}

// The agents' executors.
Expected<void, DbError> init_executor_table(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS executors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    path TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    display_name TEXT NOT NULL DEFAULT '',
    session_dir TEXT NOT NULL DEFAULT '',
    created_at TEXT,
    updated_at TEXT
))"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_executors_name ON executors(name)"));
  ZUB_TRY(exec_tolerated(db, "ALTER TABLE executors ADD COLUMN session_dir TEXT NOT NULL DEFAULT ''"));
  ZUB_TRY(
      recreate_trigger(db, "set_executors_created_at_utc", R"(CREATE TRIGGER IF NOT EXISTS set_executors_created_at_utc
AFTER INSERT ON executors
FOR EACH ROW WHEN new.created_at IS NULL OR new.created_at = ''
BEGIN
    UPDATE executors SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE rowid = new.rowid;
END)"));
  ZUB_TRY(
      recreate_trigger(db, "set_executors_updated_at_utc", R"(CREATE TRIGGER IF NOT EXISTS set_executors_updated_at_utc
BEFORE UPDATE ON executors
FOR EACH ROW WHEN new.updated_at IS NULL OR new.updated_at = ''
BEGIN
    SELECT raise(IGNORE);
END)"));
  return {};
}

// The project directories offered for a todo's workspace.
Expected<void, DbError> init_project_directory_table(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS project_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    name TEXT,
    created_at TEXT,
    updated_at TEXT
))"));
  ZUB_TRY(db.exec("CREATE INDEX IF NOT EXISTS idx_project_directories_path ON project_directories(path)"));
  ZUB_TRY(recreate_trigger(db, "set_project_directories_created_at_utc",
                           R"(CREATE TRIGGER IF NOT EXISTS set_project_directories_created_at_utc
AFTER INSERT ON project_directories
FOR EACH ROW WHEN new.created_at IS NULL OR new.created_at = ''
BEGIN
    UPDATE project_directories SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE rowid = new.rowid;
END)"));
  ZUB_TRY(recreate_trigger(db, "set_project_directories_updated_at_utc",
                           R"(CREATE TRIGGER IF NOT EXISTS set_project_directories_updated_at_utc
BEFORE UPDATE ON project_directories
FOR EACH ROW WHEN new.updated_at IS NULL OR new.updated_at = ''
BEGIN
    SELECT raise(IGNORE);
END)"));
  return {};
}

// The todo templates (the built-in ones are refreshed after the schema, builtin_templates.cpp).
Expected<void, DbError> init_template_table(Database& db) {
  ZUB_TRY(db.exec(R"(CREATE TABLE IF NOT EXISTS todo_templates (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    title TEXT NOT NULL,
    prompt TEXT,
    category TEXT NOT NULL DEFAULT '',
    sort_order INTEGER,
    is_system INTEGER NOT NULL DEFAULT 0,
    created_at TEXT,
    updated_at TEXT
))"));
  ZUB_ASSIGN_OR_RETURN(
      auto is_system,
      count_probe(db, "SELECT COUNT(*) FROM pragma_table_info('todo_templates') WHERE name='is_system'"));
  if (is_system == 0) ZUB_TRY(db.exec("ALTER TABLE todo_templates ADD COLUMN is_system INTEGER NOT NULL DEFAULT 0"));
  ZUB_TRY(recreate_trigger(db, "set_todo_templates_created_at_utc",
                           R"(CREATE TRIGGER IF NOT EXISTS set_todo_templates_created_at_utc
AFTER INSERT ON todo_templates
FOR EACH ROW WHEN new.created_at IS NULL OR new.created_at = ''
BEGIN
    UPDATE todo_templates SET created_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE rowid = new.rowid;
END)"));
  return {};
}

}  // namespace

Expected<void, DbError> Database::init_tables() {
  for (auto* area : {init_todo_tables, init_execution_records, init_log_tables, init_skill_invocations, init_stat_rows,
                     init_change_marks, init_bot_tables, init_feishu_message_tables, init_feishu_push_tables,
                     init_executor_table, init_project_directory_table, init_template_table})
    ZUB_TRY(area(*this));
  return {};
}

}  // namespace zub::db
