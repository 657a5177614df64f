#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "db/execution.hpp"
#include "db/ops_fixture.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"

namespace zub::db_test {
namespace todo_ops_test {

using namespace std::chrono;

class TodoOps : public OpsTest {};

// The whole string has to match, so a stamp without milliseconds fails. Only the shape is checked,
// not the ranges: month 13 would pass.
bool is_ms_stamp(const std::string& s) {
  static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_match(s, re);
}

TEST_F(TodoOps, CreateStoresDefaultsAndGetReadsThemBack) {
  auto id = todo("title", "prompt");
  auto t = db::get_todo(db(), id);
  ASSERT_TRUE(t && *t) << outcome(t);
  EXPECT_EQ((*t)->title, "title");
  EXPECT_EQ((*t)->prompt, "prompt");
  EXPECT_EQ((*t)->status, TodoStatus::pending);
  EXPECT_EQ((*t)->executor, "claudecode");
  EXPECT_TRUE((*t)->tag_ids.empty());
  EXPECT_FALSE((*t)->scheduler_enabled);
  EXPECT_FALSE((*t)->worktree_enabled);
  // The optionals are joined with ||, so the expectation holds only when none of the four has a
  // value.
  EXPECT_FALSE((*t)->task_id || (*t)->workspace || (*t)->scheduler_config || (*t)->scheduler_next_run_at);
  EXPECT_TRUE(is_ms_stamp((*t)->created_at)) << (*t)->created_at;
  EXPECT_EQ((*t)->created_at, (*t)->updated_at);
  EXPECT_EQ(raw().one("SELECT status, executor, deleted_at FROM todos WHERE id = " + std::to_string(id)),
            "pending|claudecode|NULL");

  // An unknown id is not an error: the outer result succeeds and the optional inside it is empty.
  auto missing = db::get_todo(db(), id + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(TodoOps, ListIsLiveTodosMostRecentlyUpdatedFirst) {
  auto empty = db::get_todos(db());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The stamps set below make the expected order b, a, c, which is neither the order of creation
  // nor its reverse. The row c has a NULL updated_at and comes last, and d is left out because it
  // is deleted.
  auto a = todo("a"), b = todo("b"), d = todo("d");
  raw().exec("INSERT INTO todos (title, created_at) VALUES ('c', '2024-01-01T00:00:00Z')");  // no updated_at
  raw().exec("UPDATE todos SET updated_at = '2024-01-02T00:00:00.000Z' WHERE id = " + std::to_string(a));
  raw().exec("UPDATE todos SET updated_at = '2024-03-01T00:00:00.000Z' WHERE id = " + std::to_string(b));
  ASSERT_TRUE(db::delete_todo(db(), d));
  auto list = db::get_todos(db());
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> titles;
  for (const auto& t : *list) titles.push_back(t.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(TodoOps, RowMappingToleratesOddStoredValues) {
  // The row is built by hand and passed straight to the mapping, so no database default can fill
  // in the columns left unset.
  db::entity::todos::Model row;
  row.id = 7;
  row.title = "x";
  struct Case {
    std::optional<std::string> status;
    // Status names are matched exactly: "RUNNING" in capitals is as unknown as "done", and both
    // fall back to pending, as does NULL.
    TodoStatus expected;
  } cases[] = {{"RUNNING", TodoStatus::pending},
               {"done", TodoStatus::pending},
               {std::nullopt, TodoStatus::pending},
               {"failed", TodoStatus::failed},
               {"in_progress", TodoStatus::in_progress}};
  for (const auto& c : cases) {
    row.status = c.status;
    EXPECT_EQ(db::model_to_todo(row, {}).status, c.expected) << c.status.value_or("NULL");
  }
  // The tag ids are taken over in the order given, not sorted. Unset text columns become "", while
  // the executor stays empty.
  auto t = db::model_to_todo(row, {3, 1});
  EXPECT_EQ(t.prompt, "");
  EXPECT_EQ(t.created_at, "");
  EXPECT_EQ(t.tag_ids, (std::vector<std::int64_t>{3, 1}));
  EXPECT_FALSE(t.executor);
}

TEST_F(TodoOps, NextRunIsComputedOnReadForEnabledValidSchedules) {
  db::entity::todos::Model row;
  row.title = "x";
  // A fixed clock of 05:01:00.250 makes the results exact. The daily 03:00 run has passed, so the
  // next one is on the 15th. For every 30 seconds, the mark at :00 is 250 ms gone, so the next is
  // 05:01:30.000. The expressions have six fields starting with seconds, which is why the one with
  // five is expected to give no run.
  auto now = sys_days{2026y / 12 / 14} + hours{5} + minutes{1} + milliseconds{250};
  struct Case {
    std::optional<bool> enabled;
    std::optional<std::string> config;
    std::optional<std::string> next;
  } cases[] = {
      {true, "0 0 3 * * *", "2026-12-15T03:00:00.000Z"},
      {true, "*/30 * * * * *", "2026-12-14T05:01:30.000Z"},
      {false, "0 0 3 * * *", std::nullopt},
      {std::nullopt, "0 0 3 * * *", std::nullopt},
      {true, "not cron", std::nullopt},
      {true, "0 0 3 * *", std::nullopt},
      {true, "0 0 0 30 2 *", std::nullopt},  // never fires
      {true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    row.scheduler_enabled = c.enabled;
    row.scheduler_config = c.config;
    auto t = db::model_to_todo(row, {}, now);
    EXPECT_EQ(t.scheduler_next_run_at, c.next) << c.config.value_or("NULL");
    // The stored expression is handed on unchanged, even when it is invalid or the schedule is
    // off.
    EXPECT_EQ(t.scheduler_config, c.config);
  }

  // Through a read, against the real clock.
  auto id = todo();
  ASSERT_TRUE(db::update_todo_scheduler(db(), id, true, std::string("0 0 3 * * *")));
  auto before = system_clock::now();
  auto t = db::get_todo(db(), id);
  ASSERT_TRUE(t && *t);
  // Runs are in UTC. At 02:00 the expected run is today's 03:00; from 03:00:00 on it is
  // tomorrow's, because the next run has to lie after the present moment.
  auto today3 = floor<days>(before) + hours{3};
  auto expected = format_utc_timestamp(before < today3 ? today3 : today3 + days{1});
  EXPECT_EQ((*t)->scheduler_next_run_at, expected);
}

TEST_F(TodoOps, ScheduledAndRunningListsApplyTheirFilters) {
  auto scheduled = todo("scheduled"), no_config = todo("no config"), deleted = todo("deleted"), two = todo("two"),
       off = todo("off");
  ASSERT_TRUE(db::update_todo_scheduler(db(), scheduled, true, std::string("0 0 3 * * *")));
  ASSERT_TRUE(db::update_todo_scheduler(db(), no_config, true, std::nullopt));
  ASSERT_TRUE(db::update_todo_scheduler(db(), deleted, true, std::string("0 0 3 * * *")));
  ASSERT_TRUE(db::delete_todo(db(), deleted));
  ASSERT_TRUE(db::update_todo_scheduler(db(), off, false, std::string("0 0 3 * * *")));
  // The value 2 can only be written by raw SQL, as the update function takes a bool. The list
  // leaves this row out, so the filter wants exactly 1 and not just something other than zero.
  raw().exec("UPDATE todos SET scheduler_enabled = 2, scheduler_config = '* * * * * *' WHERE id = " +
             std::to_string(two));
  auto list = db::get_scheduler_todos(db());
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().title, "scheduled");
  EXPECT_TRUE(list->front().scheduler_next_run_at);

  auto running = todo("running"), no_task = todo("no task"), gone = todo("gone");
  ASSERT_TRUE(db::start_todo_execution(db(), running, "task-1"));
  ASSERT_TRUE(db::start_todo_execution(db(), gone, "task-2"));
  ASSERT_TRUE(db::delete_todo(db(), gone));
  ASSERT_TRUE(db::update_todo_status(db(), no_task, TodoStatus::running));
  auto r = db::get_running_todos(db());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->front().title, "running");
  EXPECT_EQ(r->front().task_id, "task-1");
  EXPECT_EQ(r->front().status, TodoStatus::running);
}

TEST_F(TodoOps, ListsCarryEachTodosTagIds) {
  auto a = todo("a"), b = todo("b");
  auto x = db::create_tag(db(), "x", "#111"), y = db::create_tag(db(), "y", "#222");
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(db::set_todo_tags(db(), a, {*x, *y}));
  ASSERT_TRUE(db::add_todo_tag(db(), b, *y));

  auto map = db::fetch_tag_ids_for_many(db(), {a, a, b, b + 10});
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->size(), 2u);
  // Sorted first, so the check does not depend on the order in which the links are returned.
  auto sorted = (*map)[a];
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::int64_t>{*x, *y}));
  EXPECT_EQ((*map)[b], std::vector<std::int64_t>{*y});
  auto none = db::fetch_tag_ids_for_many(db(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto list = db::get_todos(db());
  ASSERT_TRUE(list);
  for (const auto& t : *list) EXPECT_EQ(t.tag_ids.size(), t.id == a ? 2u : 1u) << t.title;
  auto one = db::get_todo(db(), b);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->tag_ids, std::vector<std::int64_t>{*y});
}

// A todo's row and its tag links are of one moment in every listing, while another program
// keeps changing both in one transaction (the title names the one tag linked).
TEST_F(TodoOps, ListReadsRowsAndTagLinksInOneSnapshot) {
  const auto id = todo("x");
  // Fixed ids let the writer and the check pair title x with tag 1 and y with tag 2 without a
  // lookup.
  raw().exec("INSERT INTO tags (id, name, color) VALUES (1, 'x', '#111'), (2, 'y', '#222')");
  raw().exec("INSERT INTO todo_tags (todo_id, tag_id) VALUES (" + std::to_string(id) + ", 1)");
  std::atomic<bool> stop{false};
  std::string writer_error;
  std::thread writer([&] {
    // An exception that left the thread's function would end the whole program, so its text is
    // kept for the main thread to check.
    try {
      RawDb other(dir_.file("data.db"));
      // Waits up to five seconds for a lock held by the other connection instead of failing at
      // once.
      other.exec("PRAGMA busy_timeout = 5000");
      for (int n = 0; !stop.load(); ++n) {
        // The row starts as x with tag 1 and the first round, n = 0, writes y with tag 2. From
        // then on each round flips the pair, so every commit changes both tables.
        const std::string tag = n % 2 ? "1" : "2", title = n % 2 ? "x" : "y", todo_id = std::to_string(id);
        // IMMEDIATE takes the write lock at the start, so waiting for it happens before anything
        // is changed. Other connections see the new title and the new link together, at the
        // commit.
        other.exec("BEGIN IMMEDIATE; UPDATE todos SET title = '" + title + "' WHERE id = " + todo_id +
                   "; DELETE FROM todo_tags WHERE todo_id = " + todo_id +
                   "; INSERT INTO todo_tags (todo_id, tag_id) VALUES (" + todo_id + ", " + tag + "); COMMIT");
      }
    } catch (const std::exception& e) {
      writer_error = e.what();
    }
  });
  int mixed = 0, lists = 0;
  // Lists over and over for one and a half seconds to overlap with many commits; the number of
  // lists is reported if a mismatch is found.
  for (const auto until = steady_clock::now() + milliseconds(1500); steady_clock::now() < until; ++lists) {
    auto listed = db::for_each_todo(db(), [&](Todo&& t) {
      // Title y together with tag 1 would mean that the row was read before a commit and the links
      // after it, or the other way round.
      const std::vector<std::int64_t> expected{t.title == "x" ? 1 : 2};
      if (t.tag_ids != expected) ++mixed;
    });
    ASSERT_TRUE(listed) << listed.error();
  }
  // The flag must be set before the join, or the writer would loop on and the join never return.
  // Only after the join may writer_error be read without a race.
  stop = true;
  writer.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(mixed, 0) << "of " << lists << " lists";
}

TEST_F(TodoOps, FullUpdateWritesGivenFieldsAndTrimsWorkspace) {
  auto id = todo();
  raw().exec("UPDATE todos SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = " + std::to_string(id));
  ASSERT_TRUE(db::update_todo_full(db(), id, "T2", "P2", TodoStatus::completed, std::string("codex"), true,
                                   std::string("0 0 * * * *"), std::string("  /work/a \t"), true));
  auto t = *db::get_todo(db(), id);
  EXPECT_EQ(t->title, "T2");
  EXPECT_EQ(t->prompt, "P2");
  EXPECT_EQ(t->status, TodoStatus::completed);
  EXPECT_EQ(t->executor, "codex");
  EXPECT_TRUE(t->scheduler_enabled);
  EXPECT_EQ(t->workspace, "/work/a");
  EXPECT_TRUE(t->worktree_enabled);
  // The stamps have a fixed width with the largest unit first, so comparing them as text compares
  // them in time.
  EXPECT_GT(t->updated_at, "2000-01-01T00:00:00.000Z");

  // Omitted values keep what is stored; a blank workspace becomes NULL.
  ASSERT_TRUE(db::update_todo_full(db(), id, "T3", "P3", TodoStatus::pending, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt));
  t = *db::get_todo(db(), id);
  EXPECT_EQ(t->executor, "codex");
  EXPECT_EQ(t->workspace, "/work/a");
  EXPECT_EQ(t->scheduler_config, "0 0 * * * *");
  EXPECT_TRUE(t->worktree_enabled);
  // A given false is written, unlike nullopt, which keeps the stored value. U+3000 is the
  // ideographic space, so blank here means more than ASCII white space.
  ASSERT_TRUE(db::update_todo_full(db(), id, "T3", "P3", TodoStatus::pending, std::nullopt, false, std::nullopt,
                                   std::string(" \u3000\n"), false));
  t = *db::get_todo(db(), id);
  EXPECT_FALSE(t->workspace);
  EXPECT_FALSE(t->scheduler_enabled);
  EXPECT_FALSE(t->worktree_enabled);
}

TEST_F(TodoOps, ExecutionLifecycleWrites) {
  auto id = todo();
  raw().exec("UPDATE todos SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = " + std::to_string(id));
  ASSERT_TRUE(db::update_todo_executor(db(), id, "kimi"));
  EXPECT_EQ(raw().one("SELECT executor, updated_at FROM todos WHERE id = " + std::to_string(id)),
            "kimi|2000-01-01T00:00:00.000Z");

  ASSERT_TRUE(db::start_todo_execution(db(), id, "task-9"));
  auto t = *db::get_todo(db(), id);
  EXPECT_EQ(t->status, TodoStatus::running);
  EXPECT_EQ(t->task_id, "task-9");
  EXPECT_NE(t->updated_at, "2000-01-01T00:00:00.000Z");

  ASSERT_TRUE(db::finish_todo_execution(db(), id, false));
  EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(id)), "failed|NULL");
  ASSERT_TRUE(db::start_todo_execution(db(), id, "task-10"));
  ASSERT_TRUE(db::finish_todo_execution(db(), id, true));
  EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(id)), "completed|NULL");

  // Cancellation: status first, then the task id on its own.
  ASSERT_TRUE(db::start_todo_execution(db(), id, "task-11"));
  // Unlike finishing, setting the status does not touch the task id, which is why a cancellation
  // needs the second write.
  ASSERT_TRUE(db::update_todo_status(db(), id, TodoStatus::cancelled));
  EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(id)), "cancelled|task-11");
  ASSERT_TRUE(db::update_todo_task_id(db(), id, std::nullopt));
  EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(id)), "cancelled|NULL");
  ASSERT_TRUE(db::force_update_todo_status(db(), id, TodoStatus::in_progress));
  EXPECT_EQ(raw().one("SELECT status FROM todos WHERE id = " + std::to_string(id)), "in_progress");
}

TEST_F(TodoOps, SoftDeleteHidesTheTodoButKeepsItWritable) {
  auto id = todo();
  raw().exec("UPDATE todos SET updated_at = '2000-01-01T00:00:00.000Z' WHERE id = " + std::to_string(id));
  ASSERT_TRUE(db::delete_todo(db(), id));
  EXPECT_EQ(raw().one("SELECT updated_at, deleted_at IS NOT NULL FROM todos WHERE id = " + std::to_string(id)),
            "2000-01-01T00:00:00.000Z|1");
  auto t = db::get_todo(db(), id);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);
  EXPECT_TRUE(db::get_todos(db())->empty());
  // Writes find their row by id whether or not it is deleted, so they still succeed, and so does a
  // second deletion.
  EXPECT_EQ(outcome(db::update_todo_executor(db(), id, "codex")), "ok");
  EXPECT_EQ(outcome(db::delete_todo(db(), id)), "ok");
}

TEST_F(TodoOps, WritesThatChangeNoRowReportIt) {
  auto id = todo();
  // An UPDATE that matches no row is not an error in SQL; the functions turn it into this message
  // so that callers notice a wrong id.
  const std::string not_updated = "None of the records are updated";
  std::int64_t missing = id + 100;
  EXPECT_EQ(outcome(db::update_todo_executor(db(), missing, "x")), not_updated);
  EXPECT_EQ(outcome(db::update_todo_task_id(db(), missing, std::string("t"))), not_updated);
  EXPECT_EQ(outcome(db::update_todo_scheduler(db(), missing, true, std::nullopt)), not_updated);
  EXPECT_EQ(outcome(db::update_todo_status(db(), missing, TodoStatus::failed)), not_updated);
  EXPECT_EQ(outcome(db::force_update_todo_status(db(), missing, TodoStatus::failed)), not_updated);
  EXPECT_EQ(outcome(db::delete_todo(db(), missing)), not_updated);
  EXPECT_EQ(outcome(db::start_todo_execution(db(), missing, "t")), not_updated);
  EXPECT_EQ(outcome(db::finish_todo_execution(db(), missing, true)), not_updated);
  EXPECT_EQ(outcome(db::update_todo_full(db(), missing, "a", "b", TodoStatus::pending, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, std::nullopt)),
            not_updated);

  // A row without updated_at: the table's trigger skips writes that do not set it.
  raw().exec("INSERT INTO todos (title, executor, task_id) VALUES ('no stamp', 'claudecode', 'old')");
  // The row was inserted by raw SQL, so its id is fetched as the highest one; it comes back as
  // text.
  id = std::stoll(raw().one("SELECT MAX(id) FROM todos"));
  // The id exists, yet the outcome is the same as for a missing one, because the skipped write
  // counts as no row changed.
  EXPECT_EQ(outcome(db::update_todo_task_id(db(), id, std::nullopt)), not_updated);
  EXPECT_EQ(outcome(db::update_todo_executor(db(), id, "codex")), not_updated);
  EXPECT_EQ(raw().one("SELECT task_id, executor FROM todos WHERE id = " + std::to_string(id)), "old|claudecode");
  // Finishing sets updated_at itself, so the trigger lets it through and both columns change.
  EXPECT_EQ(outcome(db::finish_todo_execution(db(), id, true)), "ok");
  EXPECT_EQ(raw().one("SELECT task_id, status FROM todos WHERE id = " + std::to_string(id)), "NULL|completed");
}

// The list's change mark moves with every committed write of the todos and their tag links,
// through this handle or from another program's connection, and with nothing else.
TEST_F(TodoOps, ListMarkMovesWithTheListsTablesOnly) {
  // A failed read is recorded and gives 0, since the lambda has to return a number. The function
  // is found without its namespace through the type of its argument, as are the other db functions
  // called below.
  auto mark = [&] {
    auto m = todo_list_mark(db(), false);
    EXPECT_TRUE(m && *m) << outcome(m);
    return m && *m ? **m : 0;
  };
  const auto id = todo("a");
  const auto tag = create_tag(db(), "x", "#111");
  ASSERT_TRUE(tag);
  const std::string todo_id = std::to_string(id);
  struct Case {
    std::string what;
    // Returns void because ASSERT needs that; a failed one leaves only this write, not the test.
    std::function<void()> write;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a todo through the handle", [&] { ASSERT_TRUE(update_todo_executor(db(), id, "codex")); }, true},
      {"a todo from another connection", [&] { raw().exec("UPDATE todos SET title = 'b' WHERE id = " + todo_id); },
       true},
      {"a tag link", [&] { ASSERT_TRUE(add_todo_tag(db(), id, *tag)); }, true},
      {"a tag without links", [&] { ASSERT_TRUE(create_tag(db(), "y", "#222")); }, false},
      {"a run's record",
       [&] { ASSERT_TRUE(create_execution_record(db(), id, "cmd", "codex", "manual", "task", {}, {})); }, false},
      {"a write rolled back", [&] { raw().exec("BEGIN; UPDATE todos SET title = 'c'; ROLLBACK"); }, false},
      {"the links of a deleted tag", [&] { ASSERT_TRUE(delete_tag(db(), *tag)); }, true},
      {"every todo at once", [&] { raw().exec("DELETE FROM todos"); }, true},
  };
  for (const auto& c : cases) {
    // The mark is read afresh before each write, so a move made by one case is not counted for the
    // next. Only a difference is tested, not its size or direction.
    const auto before = mark();
    c.write();
    EXPECT_EQ(mark() != before, c.moves) << c.what;
  }
}

}  // namespace todo_ops_test
}  // namespace zub::db_test
