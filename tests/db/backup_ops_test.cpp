#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/backup.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "support/files.hpp"

namespace zub::db {
namespace backup_ops_test {

// An in-memory database with helpers to write fixtures in SQL and read tables back as text.
class BackupOps : public ::testing::Test {
 protected:
  // Each test gets a fixture of its own, and so an empty in-memory database. A failed assertion
  // here keeps the test body from running, so the tests may use db without checking it.
  void SetUp() override {
    auto opened = Database::open(":memory:");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }

  // A failed ASSERT in a helper returns from the helper only: the test is marked failed but goes
  // on, so later mismatches may just follow from the SQL reported here.
  void sql(const std::string& text) {
    auto r = db->exec(text);
    ASSERT_TRUE(r.has_value()) << r.error() << " in: " << text;
  }

  // Every row of a query, each row's values joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& query) {
    // ASSERT cannot be used in a function that returns a value, so a failed query is recorded with
    // EXPECT and gives an empty list. The test fails even where no rows were expected.
    auto r = db->query_rows(query);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& owned : *r) {
      Row row = owned.row();
      std::string line;
      for (int i = 0; i < row.column_count(); ++i) {
        if (i) line += "|";
        CellView c = row.cell(i);
        // NULL and integers are formatted here, any other type is taken from the cell's text. The
        // row (1, NULL, 'x') reads "1|NULL|x"; a text value 'NULL' would look the same as a real
        // NULL.
        if (c.type == StorageType::null)
          line += "NULL";
        else if (c.type == StorageType::integer)
          line += std::to_string(c.i);
        else
          line += std::string(c.text);
      }
      out.push_back(line);
    }
    return out;
  }
  std::string one(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? "<none>" : r.front();
  }

  std::vector<TodoBackup> todo_backups() {
    auto r = db::get_todo_backups(*db);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<TodoBackup>{};
  }

  // Everything an import or a merge may change, as text.
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    // Each query has a fixed order, since SQLite promises none without ORDER BY and two snapshots
    // are compared line by line.
    for (const char* q : {"SELECT * FROM tags ORDER BY id", "SELECT * FROM todos ORDER BY id",
                          "SELECT * FROM todo_tags ORDER BY todo_id, tag_id",
                          "SELECT id, todo_id, status FROM execution_records ORDER BY id"}) {
      auto r = rows(q);
      out.insert(out.end(), r.begin(), r.end());
      // The mark closes each query's rows, even when there are none, so a line cannot pass from
      // one table to the next and still compare equal.
      out.push_back("--");
    }
    return out;
  }

  std::shared_ptr<Database> db;
};

TodoBackup entry(std::string title, std::string prompt, std::vector<std::string> tag_names = {}) {
  TodoBackup t;
  t.title = std::move(title);
  t.prompt = std::move(prompt);
  t.tag_names = std::move(tag_names);
  return t;
}

TEST_F(BackupOps, EmptyDatabaseExportsNothing) {
  auto tags = db::get_tag_backups(*db);
  ASSERT_TRUE(tags.has_value());
  EXPECT_TRUE(tags->empty());
  EXPECT_TRUE(todo_backups().empty());
}

TEST_F(BackupOps, ExportTurnsRowsIntoEntries) {
  sql("INSERT INTO tags (id, name, color) VALUES (1, 'zeta', '#111'), (2, 'alpha', NULL)");
  sql(R"(INSERT INTO todos (id, title, prompt, status, executor, scheduler_enabled, scheduler_config, workspace,
                            worktree_enabled, deleted_at) VALUES
    (1, 'full', 'p', 'completed', 'codex', 1, '0 0 3 * * *', '/w', 1, NULL),
    (2, 'nulls', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
    (3, 'odd status', 'p', 'RUNNING', 'claudecode', 0, NULL, '/only-workspace', 0, NULL),
    (4, 'worktree without workspace', 'p', 'done', NULL, 0, NULL, NULL, 1, NULL),
    (5, 'deleted', 'p', 'pending', NULL, 0, NULL, NULL, 0, '2025-01-01T00:00:00.000Z'))");
  // Links made alpha first: names still come by ascending tag id.
  sql("INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, 2), (1, 1), (5, 2)");

  auto tags = db::get_tag_backups(*db);
  ASSERT_TRUE(tags.has_value());
  // The order is by id, not by name, so zeta comes before alpha. A NULL colour is exported as an
  // empty string.
  EXPECT_EQ(*tags, (std::vector<TagBackup>{{"zeta", "#111"}, {"alpha", ""}}));

  auto todos = todo_backups();
  ASSERT_EQ(todos.size(), 4u);  // the soft-deleted todo is left out
  EXPECT_EQ(todos[0].title, "full");
  EXPECT_EQ(todos[0].status, TodoStatus::completed);
  EXPECT_EQ(todos[0].executor, "codex");
  EXPECT_TRUE(todos[0].scheduler_enabled);
  EXPECT_EQ(todos[0].scheduler_config, "0 0 3 * * *");
  EXPECT_EQ(todos[0].tag_names, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(todos[0].workspace, "/w");
  // The entry holds a worktree path where the table holds only a flag: with worktree_enabled = 1
  // the workspace path is given a second time as the worktree.
  EXPECT_EQ(todos[0].worktree, "/w");

  EXPECT_EQ(todos[1].prompt, "");
  EXPECT_EQ(todos[1].status, TodoStatus::pending);
  EXPECT_EQ(todos[1].executor, std::nullopt);
  EXPECT_FALSE(todos[1].scheduler_enabled);
  EXPECT_TRUE(todos[1].tag_names.empty());
  EXPECT_EQ(todos[1].workspace, std::nullopt);
  EXPECT_EQ(todos[1].worktree, std::nullopt);

  // Status names are matched exactly: 'RUNNING' is not taken for running and falls back to
  // pending, as do NULL in the row before and 'done' in the next.
  EXPECT_EQ(todos[2].status, TodoStatus::pending);
  EXPECT_EQ(todos[2].workspace, "/only-workspace");
  EXPECT_EQ(todos[2].worktree, std::nullopt);

  EXPECT_EQ(todos[3].status, TodoStatus::pending);
  // The flag alone gives no worktree, because there is no workspace path to take it from.
  EXPECT_EQ(todos[3].workspace, std::nullopt);
  EXPECT_EQ(todos[3].worktree, std::nullopt);
}

TEST_F(BackupOps, SelectedTodosComeOnceInIdOrder) {
  sql("INSERT INTO todos (id, title, prompt) VALUES (3, 'three', ''), (7, 'seven', ''), (8, 'gone', '')");
  sql("UPDATE todos SET deleted_at = 'x', updated_at = 'x' WHERE id = 8");
  // 7 is asked for twice, 8 is soft-deleted and 9999 does not exist, which leaves 3 and 7. They
  // come by ascending id, not in the order asked.
  auto r = db::get_todo_backups_by_ids(*db, {7, 3, 7, 8, 9999});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].title, "three");
  EXPECT_EQ((*r)[1].title, "seven");

  // When no id matches, the result is an empty list and not an error.
  auto none = db::get_todo_backups_by_ids(*db, {8, 9999});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(BackupOps, LongIdAndNameListsStayBelowTheVariableLimit) {
  // More values than SQLite accepts in one statement (its limit is at most 250000 here).
  sql("INSERT INTO tags (name) VALUES ('t-a'), ('t-b')");
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
      "INSERT INTO todos (id, title, prompt) SELECT i, 'todo ' || i, '' FROM n");
  // Even ids get t-a and ids above 1100 get t-b: 600 has t-a only, 1101 has t-b only, and 1200 has
  // both.
  sql("INSERT INTO todo_tags (todo_id, tag_id) SELECT id, 1 FROM todos WHERE id % 2 = 0");
  sql("INSERT INTO todo_tags (todo_id, tag_id) SELECT id, 2 FROM todos WHERE id > 1100");

  std::vector<std::int64_t> ids;
  // The ids run downwards, so ascending output cannot come from the input order. The second 600
  // stands 600 places after the first, so dropping equal neighbours would not be enough to remove
  // it.
  for (std::int64_t i = 300000; i >= 1; --i) ids.push_back(i);
  ids.push_back(600);  // duplicate
  auto r = db::get_todo_backups_by_ids(*db, ids);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1200u);
  for (std::size_t i = 0; i < r->size(); ++i) ASSERT_EQ((*r)[i].title, "todo " + std::to_string(i + 1));
  EXPECT_EQ((*r)[599].tag_names, std::vector<std::string>{"t-a"});            // id 600
  EXPECT_EQ((*r)[1199].tag_names, (std::vector<std::string>{"t-a", "t-b"}));  // id 1200

  auto all = todo_backups();
  ASSERT_EQ(all.size(), 1200u);
  EXPECT_EQ(all[1100].tag_names, std::vector<std::string>{"t-b"});  // id 1101

  // The two names that exist come last, after 300000 that do not, with t-b given twice and ahead
  // of t-a. The result must still hold each once, sorted by name.
  std::vector<std::string> names;
  for (int i = 0; i < 300000; ++i) names.push_back("missing-" + std::to_string(i));
  names.push_back("t-b");
  names.push_back("t-a");
  names.push_back("t-b");
  auto tags = db::get_tag_backups_by_names(*db, names);
  ASSERT_TRUE(tags.has_value()) << tags.error();
  // The fixture gave these tags no colour, so the value is the one the table fills in. A colour
  // set to NULL on purpose is exported as an empty string instead.
  EXPECT_EQ(*tags, (std::vector<TagBackup>{{"t-a", "#1890ff"}, {"t-b", "#1890ff"}}));
}

TEST_F(BackupOps, TagsByNameComeInByteOrder) {
  sql("INSERT INTO tags (name, color) VALUES ('zeta', '#1'), ('alpha', NULL), ('Zed', '#3')");
  auto r = db::get_tag_backups_by_names(*db, {"zeta", "alpha", "Zed", "x"});
  ASSERT_TRUE(r.has_value());
  // Upper case sorts before lower case in byte order ('Z' is 90, 'a' is 97), so Zed precedes
  // alpha. The unknown name x is skipped without an error.
  EXPECT_EQ(*r, (std::vector<TagBackup>{{"Zed", "#3"}, {"alpha", ""}, {"zeta", "#1"}}));

  // An empty list selects nothing; it does not mean all tags, of which three are stored here.
  auto empty = db::get_tag_backups_by_names(*db, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(BackupOps, ImportReplacesTagsTodosLinksAndHistory) {
  sql("INSERT INTO tags (id, name) VALUES (1, 'old')");
  sql("INSERT INTO todos (id, title, prompt) VALUES (1, 'live', ''), (2, 'deleted', '')");
  sql("UPDATE todos SET deleted_at = 'x', updated_at = 'x' WHERE id = 2");
  sql("INSERT INTO todo_tags VALUES (1, 1)");
  sql("INSERT INTO execution_records (todo_id, status) VALUES (1, 'success'), (2, 'failed')");
  sql("INSERT INTO skill_invocations (skill_name, executor, todo_id) VALUES ('s', 'codex', 1)");

  BackupData doc;
  doc.tags = {{"work", "#123"}, {"home", "#456"}};
  // The names are out of order, one is repeated and one is not among the document's tags. Only one
  // link each to home and work may result.
  TodoBackup first = entry("first", "p1", {"home", "work", "home", "unknown"});
  first.status = TodoStatus::running;
  first.workspace = "/y";
  first.worktree = "/x";
  TodoBackup second = entry("second", "p2");
  second.workspace = "/y";
  second.executor = "kimi";
  second.scheduler_enabled = true;
  second.scheduler_config = "not validated";
  doc.todos = {first, second};

  auto r = db::import_backup(*db, doc);
  ASSERT_TRUE(r.has_value()) << r.error();

  EXPECT_EQ(rows("SELECT name, color FROM tags ORDER BY id"), (std::vector<std::string>{"work|#123", "home|#456"}));
  // Tag times come from the table's trigger, in whole seconds.
  for (const auto& t : rows("SELECT created_at FROM tags")) EXPECT_EQ(t.size(), 20u) << t;
  // Comparisons print as 1 when true: the leading 1 says that the new id lies above the old ones,
  // the last 1 that both times are equal. Exact ids and times stay out of the expected text.
  EXPECT_EQ(rows("SELECT id > 2, title, prompt, status, executor, scheduler_enabled, scheduler_config, workspace, "
                 "worktree_enabled, task_id, deleted_at, created_at = updated_at FROM todos ORDER BY id"),
            (std::vector<std::string>{"1|first|p1|running|NULL|0|NULL|/x|1|NULL|NULL|1",
                                      "1|second|p2|pending|kimi|1|not validated|/y|0|NULL|NULL|1"}));
  EXPECT_EQ(rows("SELECT t.title, g.name FROM todo_tags l JOIN todos t ON t.id = l.todo_id "
                 "JOIN tags g ON g.id = l.tag_id ORDER BY t.id, g.name"),
            (std::vector<std::string>{"first|home", "first|work"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM execution_records"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM skill_invocations"), "0");
  // Old ids are not reused.
  EXPECT_EQ(one("SELECT MIN(id) FROM tags"), "2");
}

TEST_F(BackupOps, FailedImportChangesNothing) {
  sql("INSERT INTO tags (name, color) VALUES ('keep', '#000')");
  sql("INSERT INTO todos (id, title, prompt) VALUES (1, 'kept', 'p')");
  sql("INSERT INTO todo_tags VALUES (1, 1)");
  sql("INSERT INTO execution_records (todo_id) VALUES (1)");
  auto before = snapshot();

  BackupData doc;
  doc.tags = {{"a", "#1"}, {"a", "#2"}};
  doc.todos = {entry("new", "p", {"a"})};
  auto r = db::import_backup(*db, doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("UNIQUE constraint failed: tags.name"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(), before);

  // The connection is usable afterwards: no transaction was left open.
  doc.tags.pop_back();
  ASSERT_TRUE(db::import_backup(*db, doc).has_value());
  EXPECT_EQ(rows("SELECT title FROM todos"), std::vector<std::string>{"new"});
}

// A document that would fail the import (a tag name given twice) is refused before anything is
// deleted: with the write lock held by another program it answers at once, with the error the
// insert gives, and a database larger than the page cache (whose deletion would spill pages into
// the write-ahead log before the rollback) is left byte for byte as it was, its log included.
TEST(BackupImport, AFailingDocumentIsRefusedBeforeAnyDelete) {
  // Declared first, so the directory is destroyed last, after the connections to the file inside
  // it.
  db_test::TempDir dir;
  const std::string path = dir.file("data.db");
  auto opened = Database::open(path);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<Database> db = *opened;
  {
    BackupData big;
    big.tags = {{"keep", "#000"}};
    // 2000 prompts of 2500 bytes come to about 5 MB of text.
    for (int i = 0; i < 2000; ++i)
      big.todos.push_back(TodoBackup{"todo " + std::to_string(i), std::string(2500, 'p'), TodoStatus::pending});
    big.todos.back().tag_names = {"keep"};
    ASSERT_TRUE(import_backup(*db, big));
  }
  // The log copied back and emptied, so that no checkpoint is left to change the file (asked again
  // while writes of the import's end keep the log busy).
  for (int i = 0; i < 500 && std::filesystem::file_size(path + "-wal") > 0; ++i) {
    // At most 500 rounds with a pause of 10 ms each, so about 5 seconds of waiting before the
    // assertion below gives up on an empty log.
    ASSERT_TRUE(db->checkpoint_wal());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  db_test::RawDb other(path);
  other.exec("BEGIN IMMEDIATE");  // the write lock, held by another program
  // Both files are read after the lock is taken: from then on no other connection can commit, so a
  // difference found later would come from the import.
  const std::string db_before = test::read_file(path);
  const std::string wal_before = test::read_file(path + "-wal");

  BackupData doc;
  // The repeated name is not next to its first use, so the check has to look at the whole tag
  // list.
  doc.tags = {{"a", "#1"}, {"b", "#2"}, {"a", "#3"}};
  doc.todos = {TodoBackup{"new", "p", TodoStatus::pending}};
  // Had it asked for the write lock, the lock held above would have failed it as busy instead.
  auto r = import_backup(*db, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Execution Error: error returned from database: UNIQUE constraint failed: tags.name");
  // This is SQLite's extended code, which tells a UNIQUE violation from other constraint failures.
  EXPECT_EQ(r.error().sqlite_code, SQLITE_CONSTRAINT_UNIQUE);
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of file content.
  EXPECT_TRUE(test::read_file(path) == db_before);
  EXPECT_TRUE(test::read_file(path + "-wal") == wal_before);
  other.exec("ROLLBACK");
  auto kept = get_todo_backups(*db);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2000u);
}

TEST_F(BackupOps, MergeOverwritesMatchesAndCreatesTheRest) {
  sql("INSERT INTO tags (id, name, color) VALUES (1, 'kept colour', '#aaa'), (2, 'db only', '#bbb')");
  sql(R"(INSERT INTO todos (id, title, prompt, status, executor, scheduler_enabled, scheduler_config, workspace,
                            worktree_enabled, task_id, created_at, updated_at) VALUES
    (1, 'same', 'prompt', 'pending', 'codex', 1, '0 0 3 * * *', '/old', 1, 'task-1', 'C1', 'U1'),
    (2, 'same', 'prompt', 'pending', NULL, 0, NULL, NULL, 0, NULL, 'C2', 'U2'),
    (3, 'soft', 'deleted', 'pending', NULL, 0, NULL, NULL, 0, NULL, 'C3', 'U3'),
    (4, 'null prompt', NULL, 'pending', NULL, 0, NULL, NULL, 0, NULL, 'C4', 'U4'))");
  sql("UPDATE todos SET deleted_at = 'x', updated_at = 'U3' WHERE id = 3");
  sql("INSERT INTO todo_tags VALUES (1, 1)");

  // "db only" is in the database but not in the merged tag list, "new tag" is created by this
  // merge, and "nowhere" is in neither and is dropped. The links end up on tags 2 and 3.
  TodoBackup overwrite = entry("same", "prompt", {"db only", "new tag", "nowhere", "new tag"});
  overwrite.status = TodoStatus::failed;
  overwrite.workspace = "/new";
  TodoBackup twin_a = entry("twin", "t", {"kept colour"});
  TodoBackup twin_b = entry("twin", "t");
  twin_b.status = TodoStatus::completed;
  // Unlike an import, a merge accepts a tag name given twice: the first colour, #ccc, is used. A
  // tag that already exists keeps its own colour, so #fff is ignored.
  auto r = db::merge_backup(*db, {{"kept colour", "#fff"}, {"new tag", "#ccc"}, {"new tag", "#ddd"}},
                            {overwrite, entry("soft", "deleted"), entry("null prompt", ""), twin_a, twin_b});
  ASSERT_TRUE(r.has_value()) << r.error();
  // Created first, then overwritten. "soft", "null prompt" and the first twin are created (3);
  // "same" and the second twin overwrite (2).
  EXPECT_EQ(*r, (MergeCounts{3, 2}));

  // The length tells who set the time: 20 characters for tags inserted by plain SQL, 24 for the
  // one the merge created, which has room for milliseconds.
  EXPECT_EQ(rows("SELECT id, name, color, length(created_at) FROM tags ORDER BY id"),
            (std::vector<std::string>{"1|kept colour|#aaa|20", "2|db only|#bbb|20", "3|new tag|#ccc|24"}));
  // The lowest id matches; absent values overwrite as NULL; times, task and title stay.
  EXPECT_EQ(one("SELECT title, prompt, status, executor, scheduler_enabled, scheduler_config, workspace, "
                "worktree_enabled, task_id, created_at, updated_at <> 'U1' FROM todos WHERE id = 1"),
            "same|prompt|failed|NULL|0|NULL|/new|0|task-1|C1|1");
  EXPECT_EQ(one("SELECT status, updated_at FROM todos WHERE id = 2"), "pending|U2");
  EXPECT_EQ(rows("SELECT tag_id FROM todo_tags WHERE todo_id = 1 ORDER BY tag_id"),
            (std::vector<std::string>{"2", "3"}));
  // The soft-deleted and the NULL-prompt todos were not matched: new todos stand beside them.
  EXPECT_EQ(rows("SELECT title, prompt, status FROM todos WHERE id > 4 ORDER BY id"),
            (std::vector<std::string>{"soft|deleted|pending", "null prompt||pending", "twin|t|completed"}));
  // The second twin overwrote the first and its (empty) tag list replaced the first's links.
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_tags l JOIN todos t ON t.id = l.todo_id WHERE t.title = 'twin'"), "0");
}

TEST_F(BackupOps, MergeAgainOverwritesEveryEntry) {
  std::vector<TodoBackup> todos = {entry("a", "1", {"m"}), entry("b", "2")};
  auto first = db::merge_backup(*db, {{"m", "#000"}}, todos);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (MergeCounts{2, 0}));
  auto second = db::merge_backup(*db, {{"m", "#000"}}, todos);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (MergeCounts{0, 2}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM todos"), "2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM todo_tags"), "1");
}

TEST_F(BackupOps, FailedMergeChangesNothing) {
  sql("INSERT INTO todos (id, title, prompt) VALUES (1, 'existing', 'p')");
  // RAISE(ABORT) undoes only the statement that fired the trigger. What the merge wrote before it
  // must be taken back by the merge itself.
  sql("CREATE TRIGGER refuse_boom BEFORE INSERT ON todos WHEN NEW.title = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); "
      "END");
  auto before = snapshot();
  TodoBackup changed = entry("existing", "p");
  changed.status = TodoStatus::failed;
  // The failing entry comes last, behind a new tag, an overwrite and a plain insert, so an
  // unchanged snapshot shows that none of these was kept.
  auto r = db::merge_backup(*db, {{"new", "#1"}}, {changed, entry("fresh", "p"), entry("boom", "p")});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("boom"), std::string::npos) << r.error();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace backup_ops_test
}  // namespace zub::db
