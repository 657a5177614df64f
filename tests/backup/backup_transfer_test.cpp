#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "models/backup_document.hpp"
#include "backup/backup_transfer.hpp"

namespace zub::backup {
namespace backup_transfer_test {

// Every call opens a database of its own, since SQLite shares nothing between two plain :memory:
// connections. Failure is recorded with EXPECT because ASSERT cannot return from a function with a
// result; the caller then gets null.
std::shared_ptr<db::Database> open_memory() {
  auto opened = db::Database::open(":memory:");
  EXPECT_TRUE(opened.has_value());
  return opened ? *opened : nullptr;
}

void sql(db::Database& db, const std::string& text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r.has_value()) << r.error() << " in: " << text;
}

// Gives -1 when the query fails or yields no value, which no real row count can equal.
std::int64_t count(db::Database& db, const std::string& table) {
  auto r = db.query_row("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(r.has_value() && *r);
  return r && *r ? (*r)->get<std::int64_t>(0).value_or(-1) : -1;
}

BackupData read_back(const std::string& yaml) {
  auto d = decode_backup_yaml(yaml);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error()) << "\n" << yaml;
  return d ? *d : BackupData{};
}

// A database with texts that a careless YAML writer would not read back unchanged.
void fill(db::Database& db) {
  sql(db, R"(INSERT INTO tags (name, color) VALUES ('true', '#1890ff'), ('1.0', ''), ('unused', 'null'))");
  sql(db, R"(INSERT INTO todos (title, prompt, status, executor, scheduler_enabled, scheduler_config, workspace,
                                worktree_enabled) VALUES
    ('null', 'line one
  indented: yes
# not a comment', 'running', NULL, 1, '0 0 3 * * *', '/w s', 1),
    ('~', '', 'in_progress', 'codex', 0, NULL, '/only', 0),
    ('- item', ' lead and trail ', 'cancelled', 'yes', 0, 'no', NULL, 0))");
  sql(db, "INSERT INTO todo_tags VALUES (1, 2), (1, 1), (3, 1)");
}

TEST(BackupTransfer, ExportImportExportRoundTrips) {
  auto source = open_memory();
  fill(*source);
  auto first = export_all_yaml(*source);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->rfind("version: ", 0), 0u) << *first;

  auto target = open_memory();
  auto imported = import_backup_yaml(*target, *first);
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  EXPECT_EQ(*imported, "Imported 3 todos and 3 tags");

  auto second = export_all_yaml(*target);
  ASSERT_TRUE(second.has_value());
  BackupData a = read_back(*first);
  BackupData b = read_back(*second);
  EXPECT_EQ(a.version, "1.0");
  EXPECT_NE(a.created_at, "");
  b.created_at = a.created_at;
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.todos.size(), 3u);
  EXPECT_EQ(a.todos[0].title, "null");
  EXPECT_EQ(a.todos[0].prompt, "line one\n  indented: yes\n# not a comment");
  // Tag 2 was linked first, yet 'true' comes first here: the order of the links is not kept.
  EXPECT_EQ(a.todos[0].tag_names, (std::vector<std::string>{"true", "1.0"}));
  EXPECT_EQ(a.todos[0].worktree, "/w s");
  EXPECT_EQ(a.todos[1].title, "~");
  EXPECT_EQ(a.todos[1].prompt, "");
  EXPECT_EQ(a.todos[2].prompt, " lead and trail ");
  EXPECT_EQ(a.todos[2].scheduler_config, "no");
  EXPECT_EQ(a.tags[1], (TagBackup{"1.0", ""}));
  EXPECT_EQ(a.tags[2], (TagBackup{"unused", "null"}));
}

TEST(BackupTransfer, SelectedExportHasOnlyTheChosenTodosAndTheirTags) {
  auto db = open_memory();
  fill(*db);
  auto yaml = export_selected_yaml(*db, {3, 1, 3, 999});
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message;
  BackupData d = read_back(*yaml);
  ASSERT_EQ(d.todos.size(), 2u);
  EXPECT_EQ(d.todos[0].title, "null");
  EXPECT_EQ(d.todos[1].title, "- item");
  EXPECT_EQ(d.tags, (std::vector<TagBackup>{{"1.0", ""}, {"true", "#1890ff"}}));  // by name

  auto no_tags = export_selected_yaml(*db, {2});
  ASSERT_TRUE(no_tags.has_value());
  EXPECT_TRUE(read_back(*no_tags).tags.empty());

  EXPECT_EQ(export_selected_yaml(*db, {}).error(), BackupFailure::bad_request("No todo IDs provided"));
  EXPECT_EQ(export_selected_yaml(*db, {9999}).error(), BackupFailure::bad_request("No todos found for given IDs"));
}

TEST(BackupTransfer, RefusedImportsChangeNothing) {
  auto db = open_memory();
  fill(*db);
  sql(*db, "INSERT INTO execution_records (todo_id) VALUES (1)");
  auto before = export_all_yaml(*db);
  ASSERT_TRUE(before.has_value());

  const std::string head = "version: '1.0'\ncreated_at: x\n";
  const std::string todo = "- {title: t, prompt: p, status: pending, scheduler_enabled: false, tag_names: []}\n";
  struct Case {
    const char* what;
    std::string body;
    BackupFailure::Kind kind;
    std::string message_start;
  };
  std::vector<Case> cases = {
      {"not UTF-8", head + "tags: []\ntodos:\n- {title: \"\xff\"}\n", BackupFailure::Kind::bad_request,
       "Invalid UTF-8 in request body"},
      {"not a document", "just text", BackupFailure::Kind::bad_request, "Invalid YAML: "},
      {"alias", head + "tags: &t []\ntodos: *t\n", BackupFailure::Kind::bad_request, "Invalid YAML: "},
      {"bad status",
       head + "tags: []\ntodos:\n- {title: t, prompt: p, status: done, scheduler_enabled: false, "
              "tag_names: []}\n",
       BackupFailure::Kind::bad_request, "Invalid YAML: "},
      {"no todos", head + "tags: [{name: a, color: b}]\ntodos: []\n", BackupFailure::Kind::bad_request,
       "Backup contains no todos"},
      {"tag twice", head + "tags: [{name: a, color: b}, {name: a, color: c}]\ntodos:\n" + todo,
       BackupFailure::Kind::internal, "Import failed, data unchanged: "},
  };
  // The bodies go to the same database in turn, so a change left by one of them shows in the
  // export taken after the loop.
  for (const auto& c : cases) {
    auto r = import_backup_yaml(*db, c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << c.what << ": " << r.error().message;
    if (c.message_start == "Invalid YAML: ") {
      EXPECT_GT(r.error().message.size(), c.message_start.size()) << c.what;
    }
  }
  auto after = export_all_yaml(*db);
  ASSERT_TRUE(after.has_value());
  BackupData a = read_back(*before);
  BackupData b = read_back(*after);
  b.created_at = a.created_at;
  EXPECT_EQ(a, b);
  EXPECT_EQ(count(*db, "execution_records"), 1);
}

TEST(BackupTransfer, MergeReportsCreatedAndOverwritten) {
  auto db = open_memory();
  auto request = decode_merge_request(
      R"({"tags":[{"name":"m","color":"#000"}],"todos":[{"title":"mt","prompt":"mp","status":"pending",)"
      R"("scheduler_enabled":false,"tag_names":["m"],"executor":null}]})");
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  auto first = merge_backup_entries(*db, *request);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, "新建 1 项，覆盖 0 项");
  auto second = merge_backup_entries(*db, *request);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "新建 0 项，覆盖 1 项");

  // A refused merge must leave no tag behind: with 'never' stored, the count below would be 2.
  MergeRequest tags_only;
  tags_only.tags = {{"never", "#fff"}};
  EXPECT_EQ(merge_backup_entries(*db, tags_only).error(), BackupFailure::bad_request("No todos to merge"));
  EXPECT_EQ(count(*db, "tags"), 1);

  sql(*db, "CREATE TRIGGER refuse BEFORE INSERT ON todos BEGIN SELECT RAISE(ABORT, 'refused'); END");
  request->todos[0].title = "other";
  auto failed = merge_backup_entries(*db, *request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, BackupFailure::Kind::internal);
  EXPECT_EQ(failed.error().message.rfind("Merge failed: ", 0), 0u) << failed.error().message;
  EXPECT_EQ(count(*db, "todos"), 1);
}

}  // namespace backup_transfer_test
}  // namespace zub::backup
