#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/json_codec.hpp"
#include "db/execution.hpp"
#include "db/log_chunks.hpp"
#include "db/log_merge.hpp"
#include "db/ops_fixture.hpp"
#include "db/todo.hpp"

namespace zub::db_test {
namespace execution_ops_test {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class ExecutionOps : public OpsTest {
 protected:
  std::int64_t record(std::int64_t todo_id, const std::string& task = "task",
                      std::optional<std::string> session = std::nullopt) {
    auto id =
        db::create_execution_record(db(), todo_id, "claude -p x", "claudecode", "cron", task, session, std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  // The log as every reader sees it (a running record's batches joined to its stored text).
  std::string logs_of(std::int64_t id) {
    auto r = db::get_execution_record(db(), id);
    EXPECT_TRUE(r && *r) << outcome(r);
    return r && *r ? (*r)->logs : std::string();
  }
  std::string stored_logs_of(std::int64_t id) {
    return raw().one("SELECT logs FROM execution_records WHERE id = " + std::to_string(id));
  }
  void set_logs(std::int64_t id, const std::string& sql_value) {
    raw().exec("UPDATE execution_records SET logs = " + sql_value + " WHERE id = " + std::to_string(id));
  }
  // Runs the record's fold to its end, each slice checked to leave the log every reader sees as
  // it was; gives the number of slices.
  int fold(std::int64_t id) {
    const std::string before = logs_of(id);
    std::int64_t after = 0;
    for (int slices = 1;; ++slices) {
      auto next = db::fold_log_slice(db(), id, after);
      EXPECT_TRUE(next) << outcome(next);
      EXPECT_TRUE(logs_of(id) == before) << "slice " << slices << " changed the log";
      if (!next || !*next) return slices;
      after = **next;
    }
  }
  std::string chunk_count(std::int64_t id) {
    return raw().one("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = " + std::to_string(id));
  }
};

TEST_F(ExecutionOps, NewRecordIsRunningWithEmptyLog) {
  auto t = todo();
  auto id = record(t);
  auto r = db::get_execution_record(db(), id);
  ASSERT_TRUE(r && *r) << outcome(r);
  EXPECT_EQ((*r)->todo_id, t);
  EXPECT_EQ((*r)->status, ExecutionStatus::running);
  EXPECT_EQ((*r)->logs, "[]");
  EXPECT_EQ((*r)->stdout_text, "");
  EXPECT_EQ((*r)->stderr_text, "");
  EXPECT_EQ((*r)->trigger_type, "cron");
  EXPECT_EQ((*r)->command, "claude -p x");
  EXPECT_EQ((*r)->executor, "claudecode");
  EXPECT_EQ((*r)->task_id, "task");
  EXPECT_FALSE((*r)->result || (*r)->finished_at || (*r)->session_id || (*r)->usage || (*r)->pid ||
               (*r)->resume_message || (*r)->execution_stats || (*r)->todo_progress);
  EXPECT_EQ((*r)->started_at.size(), 24u);

  auto bad = db::create_execution_record(db(), t + 50, "c", "e", "manual", "t", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("FOREIGN KEY constraint failed"), std::string::npos);
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_records"), "1");
}

TEST_F(ExecutionOps, SingleColumnWritesIgnoreTheStatus) {
  auto id = record(todo());
  ASSERT_TRUE(db::force_fail_execution_record(db(), id));
  ASSERT_TRUE(db::update_execution_record_pid(db(), id, 4242));
  ASSERT_TRUE(db::update_execution_record_session_id(db(), id, "sess"));
  ASSERT_TRUE(db::update_execution_record_todo_progress(db(), id, R"([{"id":"1","content":"a","status":"pending"}])"));
  ASSERT_TRUE(
      db::update_execution_record_stats(db(), id, R"({"tool_calls":3,"conversation_turns":2,"thinking_count":1})"));
  auto r = **db::get_execution_record(db(), id);
  EXPECT_EQ(r.pid, 4242);
  EXPECT_EQ(r.session_id, "sess");
  EXPECT_EQ(r.todo_progress, R"([{"id":"1","content":"a","status":"pending"}])");
  EXPECT_EQ(r.execution_stats, (ExecutionStats{3, 2, 1}));
  EXPECT_EQ(r.status, ExecutionStatus::failed);
  ASSERT_TRUE(db::update_execution_record_pid(db(), id, std::nullopt));
  EXPECT_EQ(raw().one("SELECT pid FROM execution_records WHERE id = " + std::to_string(id)), "NULL");

  const std::string not_updated = "None of the records are updated";
  EXPECT_EQ(outcome(db::update_execution_record_pid(db(), id + 9, 1)), not_updated);
  EXPECT_EQ(outcome(db::update_execution_record_session_id(db(), id + 9, "s")), not_updated);
  EXPECT_EQ(outcome(db::update_execution_record_todo_progress(db(), id + 9, "[]")), not_updated);
  EXPECT_EQ(outcome(db::update_execution_record_stats(db(), id + 9, "{}")), not_updated);
  EXPECT_EQ(outcome(db::append_execution_record_logs(db(), id + 9, R"([{"a":1}])")), not_updated);
  EXPECT_EQ(outcome(db::force_fail_execution_record(db(), id + 9)), not_updated);
}

TEST_F(ExecutionOps, LogBatchesAreMerged) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // SQL literal put into logs first; none: a new record
    std::string batch;
    std::string expected;
    std::string warning;  // part of the expected log line, "" for none
  } cases[] = {
      {"first batch kept byte for byte", std::nullopt, R"([ {"type":"a", "z":1} ])", R"([ {"type":"a", "z":1} ])", ""},
      {"NULL counts as empty", "NULL", R"([{"type":"a"}])", R"([{"type":"a"}])", ""},
      {"empty text counts as empty", "''", "not json", "not json", ""},
      {"merge re-writes compactly with sorted keys", R"('[ {"type":"a"} ]')",
       R"([{"type":"b","content":"x","timestamp":"t","usage":{"output_tokens":2,"input_tokens":1}}])",
       R"([{"type":"a"},{"content":"x","timestamp":"t","type":"b","usage":{"input_tokens":1,"output_tokens":2}}])", ""},
      {"stored text not JSON", "'garbage'", R"([{"b":1}])", R"([{"b":1}])",
       "Failed to parse existing logs JSON for record"},
      {"stored text not an array", R"('{"a":1}')", R"([{"b":1}])", R"([{"b":1}])",
       "Failed to parse existing logs JSON for record"},
      {"batch not JSON", R"('[{"b":1, "a":2}]')", "oops", R"([{"a":2,"b":1}])",
       "Failed to parse new logs JSON for record"},
      {"empty batch keeps the entries", R"('[{"a":1}]')", "[]", R"([{"a":1}])", ""},
      {"non-ASCII stays raw", R"('[{"c":"é"}]')", R"([{"c":"\u4e2d\n"}])", "[{\"c\":\"é\"},{\"c\":\"中\\n\"}]", ""},
  };
  auto t = todo();
  for (const auto& c : cases) {
    auto id = record(t);
    if (c.stored) set_logs(id, *c.stored);
    CaptureStdout();
    auto r = db::append_execution_record_logs(db(), id, c.batch);
    std::string out = GetCapturedStdout();
    EXPECT_TRUE(r) << c.name << ": " << outcome(r);
    EXPECT_EQ(logs_of(id), c.expected) << c.name;
    if (c.warning.empty())
      EXPECT_EQ(out.find("WARN"), std::string::npos) << c.name << ": " << out;
    else
      EXPECT_NE(out.find(c.warning + " " + std::to_string(id) + ": "), std::string::npos) << c.name << ": " << out;
  }
}

// Many batches through the handle give the same text as merging them one after another from
// scratch, whichever way each append was made.
TEST_F(ExecutionOps, RepeatedAppendsMatchTheMergeRule) {
  auto id = record(todo());
  std::optional<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    std::string batch = "[";
    for (int k = 0; k < 3; ++k) {
      if (k) batch += ",";
      batch += R"({"timestamp":"2026-12-14T00:00:00.)" + std::to_string(100 + i) + R"(Z","type":"text","content":"é)" +
               std::to_string(i * 3 + k) + R"(\"x","usage":{"output_tokens":1,"input_tokens":2.5e-7}})";
    }
    batch += "]";
    if (i % 7 == 3) batch = "[]";
    if (i == 11) batch = "broken";
    ASSERT_TRUE(db::append_execution_record_logs(db(), id, batch)) << i;
    expected = db::merge_logs(expected, batch).text;
    ASSERT_EQ(logs_of(id), *expected) << "after batch " << i;
  }
  auto parsed = nlohmann::json::parse(*expected);
  EXPECT_EQ(parsed.size(), 3u * 33u);

  // Ended and folded, the record holds the whole log in its row; a text changed there by hand
  // afterwards is what later batches are merged onto.
  ASSERT_TRUE(db::force_fail_execution_record(db(), id));
  fold(id);
  ASSERT_EQ(stored_logs_of(id), *expected);
  set_logs(id, R"('[{"z":1,"a":[1, 2]}]')");
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":1}])"));
  EXPECT_EQ(logs_of(id), R"([{"a":[1,2],"z":1},{"n":1}])");
  // The same size as the text the handle wrote, with the members of one entry out of order.
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":2}])"));
  ASSERT_EQ(logs_of(id), R"([{"a":[1,2],"z":1},{"n":1},{"n":2}])");
  set_logs(id, R"('[{"z":1,"a":[1,2]},{"n":1},{"n":2}]')");
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":3}])"));
  EXPECT_EQ(logs_of(id), R"([{"a":[1,2],"z":1},{"n":1},{"n":2},{"n":3}])");
}

// While a record runs, an append leaves its row alone (its cost does not grow with the log so
// far); every reader sees the whole log all the same, and the fold after the finish stores it in
// the row once.
TEST_F(ExecutionOps, RunningLogIsKeptApartAndFoldedOnceAfterTheFinish) {
  auto t = todo();
  auto id = record(t, "task-live", std::string("sess-live"));
  const std::string batches[] = {R"([{"type":"text","content":"a","timestamp":"t1"}])", "[]", "broken",
                                 R"([{"type":"text","content":"é\"b","timestamp":"t2"},{"z":1,"a":2}])"};
  std::optional<std::string> expected;
  for (const auto& b : batches) {
    ASSERT_TRUE(db::append_execution_record_logs(db(), id, b));
    expected = db::merge_logs(expected, b).text;
    EXPECT_EQ(stored_logs_of(id), "[]");
    // Every read of the record gives the log as merged so far.
    struct Read {
      const char* name;
      std::function<std::optional<std::string>()> logs;
    } reads[] = {
        {"by id", [&]() -> std::optional<std::string> { return (**db::get_execution_record(db(), id)).logs; }},
        {"by task",
         [&]() -> std::optional<std::string> {
           return (**db::get_execution_record_by_task_id(db(), "task-live")).logs;
         }},
        {"page",
         [&]() -> std::optional<std::string> { return db::get_execution_records(db(), t, 1, 10)->first.at(0).logs; }},
        {"session",
         [&]() -> std::optional<std::string> {
           return db::get_execution_records_by_session(db(), "sess-live")->at(0).logs;
         }},
        {"running",
         [&]() -> std::optional<std::string> { return db::get_running_execution_records(db())->at(0).logs; }},
    };
    for (const auto& r : reads) EXPECT_EQ(r.logs(), expected) << r.name << " after " << b;
  }
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = " + std::to_string(id)), "4");

  auto done = db::update_execution_record(db(), id, ExecutionStatus::success, R"([{"type":"result","content":"ok"}])",
                                          std::string("ok"), std::nullopt, std::nullopt);
  ASSERT_TRUE(done && *done);
  expected = db::merge_logs(expected, R"([{"type":"result","content":"ok"}])").text;
  // The finish leaves the live log as it is; the fold moves it.
  EXPECT_EQ(stored_logs_of(id), "[]");
  EXPECT_EQ(logs_of(id), *expected);
  EXPECT_EQ(fold(id), 1);
  EXPECT_EQ(stored_logs_of(id), *expected);
  EXPECT_EQ(logs_of(id), *expected);
  EXPECT_EQ(raw().one("SELECT typeof(logs) FROM execution_records WHERE id = " + std::to_string(id)), "text");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_log_chunks"), "0");

  // One batch onto an empty log is stored as given, as before.
  auto single = record(t);
  ASSERT_TRUE(db::append_execution_record_logs(db(), single, R"([ {"type":"a", "z":1} ])"));
  EXPECT_EQ(logs_of(single), R"([ {"type":"a", "z":1} ])");
  // Deleting the todo takes the record's live log with it.
  ASSERT_TRUE(db::append_execution_record_logs(db(), single, R"([{"n":2}])"));
  raw().exec("PRAGMA foreign_keys = ON");
  raw().exec("DELETE FROM todos WHERE id = " + std::to_string(t));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_log_chunks"), "0");
}

// A run cut short by a crash keeps every batch it stored: the start-up folds them into the record.
// A long log is written into its row in place; where an index over an expression (made by hand)
// forbids that, the fold writes the same text the usual way.
TEST_F(ExecutionOps, FoldGivesTheSameTextWhetherWrittenInPlaceOrNot) {
  auto t = todo();
  std::string folded[2];
  for (int by_hand = 0; by_hand < 2; ++by_hand) {
    if (by_hand) raw().exec("CREATE INDEX idx_by_hand ON execution_records(lower(command))");
    auto id = record(t);
    for (const char* b : {R"([{"type":"text","content":"a\u0000b","timestamp":"t1"}])", "[]",
                          R"([{"type":"text","content":"\u4e2d","timestamp":"t2"},{"n":1}])", "[]"})
      ASSERT_TRUE(db::append_execution_record_logs(db(), id, b));
    auto done =
        db::update_execution_record(db(), id, ExecutionStatus::success, "[]", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(done && *done);
    fold(id);
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_log_chunks"), "0");
    EXPECT_EQ(raw().one("SELECT typeof(logs) FROM execution_records WHERE id = " + std::to_string(id)), "text");
    folded[by_hand] = stored_logs_of(id);
  }
  EXPECT_EQ(folded[0], folded[1]);
  EXPECT_EQ(
      folded[0],
      R"([{"content":"a\u0000b","timestamp":"t1","type":"text"},{"content":"中","timestamp":"t2","type":"text"},{"n":1}])");
}

// A run cut short by a crash keeps every batch it stored. The start-up's clean-up only fails the
// records (it never reads a log); their live logs are listed for the fold, which moves them.
TEST_F(ExecutionOps, StartUpLeavesTheLiveLogsOfInterruptedRunsToTheFold) {
  auto t = todo();
  auto crashed = record(t), stopped = record(t), running = record(t);
  ASSERT_TRUE(db::append_execution_record_logs(db(), crashed, R"([{"n":1}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), crashed, R"([{"n":2}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), stopped, R"([{"n":3}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), stopped, R"([{"n":4}])"));
  // A record marked failed by other means while its chunks were still there.
  raw().exec("UPDATE execution_records SET status = 'failed' WHERE id = " + std::to_string(stopped));
  db_.reset();  // the process ends

  auto reopened = db::Database::open(dir_.file("data.db"));
  ASSERT_TRUE(reopened) << reopened.error();
  db_ = std::move(*reopened);
  CaptureStdout();
  auto n = db::cleanup_orphan_execution_records(db());
  GetCapturedStdout();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(stored_logs_of(crashed), "[]");
  EXPECT_EQ(logs_of(crashed), R"([{"n":1},{"n":2}])");
  // A run started after the clean-up is live: never listed, never folded.
  raw().exec("UPDATE execution_records SET status = 'running' WHERE id = " + std::to_string(running));
  ASSERT_TRUE(db::append_execution_record_logs(db(), running, R"([{"n":5}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), running, R"([{"n":6}])"));
  auto listed = db::records_to_fold(db());
  ASSERT_TRUE(listed) << outcome(listed);
  EXPECT_EQ(*listed, (std::vector<std::int64_t>{crashed, stopped}));
  for (auto id : {crashed, stopped, running}) fold(id);
  EXPECT_EQ(stored_logs_of(crashed), R"([{"n":1},{"n":2}])");
  EXPECT_EQ(stored_logs_of(stopped), R"([{"n":3},{"n":4}])");
  EXPECT_EQ(stored_logs_of(running), "[]");
  EXPECT_EQ(chunk_count(running), "2");
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM execution_log_chunks"), "2");
}

// A log larger than one slice is never written whole: each slice joins a run of small chunks into
// one of at most a slice's size, in a transaction of its own, and every reader's text is the same
// before, between and after the slices (a crash at any point leaves one of those states).
TEST_F(ExecutionOps, LargeLogFoldsInBoundedSlicesWithTheSameTextThroughout) {
  auto id = record(todo());
  const std::string filler(300, 'x');
  std::size_t total = 0;
  for (int b = 0; b < 150; ++b) {
    std::string batch = "[";
    for (int i = 0; i < 200; ++i) {
      if (i) batch += ',';
      batch += R"({"type":"text","content":")" + std::to_string(b) + "-" + std::to_string(i) + filler +
               R"(","timestamp":"t"})";
    }
    batch += ']';
    total += batch.size();
    ASSERT_TRUE(db::append_execution_record_logs(db(), id, batch));
  }
  ASSERT_GT(total, 2 * db::kFoldSliceBytes);
  // A running record's live log is not folded.
  EXPECT_EQ(fold(id), 1);
  EXPECT_EQ(chunk_count(id), "150");
  ASSERT_TRUE(
      db::update_execution_record(db(), id, ExecutionStatus::success, "[]", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_GE(fold(id), 3);
  EXPECT_EQ(stored_logs_of(id), "[]");
  EXPECT_EQ(chunk_count(id), "3");
  EXPECT_EQ(raw().one("SELECT MAX(length(CAST(entries AS BLOB))) <= " + std::to_string(db::kFoldSliceBytes) +
                      " FROM execution_log_chunks"),
            "1");
  // A batch stored after the end (the rest of a stopped run) joins the same way.
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":"late"}])"));
  const std::string whole = logs_of(id);
  EXPECT_TRUE(whole.ends_with(R"(,{"n":"late"}])"));
  fold(id);
  EXPECT_EQ(logs_of(id), whole);
}

// Entries given as values are stored exactly as their JSON text would be, whatever they hold.
TEST_F(ExecutionOps, EntriesGivenAsValuesAreStoredAsTheirText) {
  std::vector<ParsedLogEntry> entries = {
      {"2026-12-14T10:00:00.000Z", "text", "plain", std::nullopt, std::nullopt, std::nullopt},
      {"t", "tool_use",
       "quote \" backslash \\ slash / tab\t nl\n cr\r bs\b ff\f nul" + std::string(1, '\0') +
           " \x01\x1f del\x7f é 中 😀",
       std::nullopt, "Bash", R"({"command":"ls \"-la\""})"},
      {"t", "", "", std::nullopt, std::nullopt, std::string()},
  };
  const std::string text = json::encode(entries);
  auto fast = db::merged_elements(entries);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, db::log_piece(text).elements);

  // Entries the general writer must take: usage figures, text that is not UTF-8.
  auto with_usage = entries;
  with_usage[0].usage = ExecutionUsage{1, 2, std::nullopt, 3, 0.1, 5};
  EXPECT_FALSE(db::merged_elements(with_usage));
  auto bad_text = entries;
  bad_text[1].content = "\xff\xfe";
  EXPECT_FALSE(db::merged_elements(bad_text));
}

// A live log's appends (already in merged form) store what the other paths store, and leave
// every connection of the pool waiting for the disk again, whether they committed or failed.
TEST_F(ExecutionOps, LiveLogAppendsStoreTheSameAndRestoreTheDiskWait) {
  const std::vector<ParsedLogEntry> entries = {{"t1", "text", "a\"b", std::nullopt, std::nullopt, std::nullopt},
                                               {"t2", "tool_use", "c", std::nullopt, "Bash", "{}"}};
  const std::string text = json::encode(entries);
  const std::string elements = *db::merged_elements(entries);
  const std::string written = text.substr(1, text.size() - 2);
  auto t = todo();
  auto as_text = record(t), as_elements = record(t), merged_first = record(t);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db::append_execution_record_logs(db(), as_text, text));
    ASSERT_TRUE(db::append_execution_record_elements(db(), as_elements, elements,
                                                     i == 0 ? std::optional(written) : std::nullopt));
  }
  EXPECT_EQ(logs_of(as_elements), logs_of(as_text));
  // A log of one batch keeps the text as written, or the merged form when that was not kept.
  auto single = record(t);
  ASSERT_TRUE(db::append_execution_record_elements(db(), single, elements, written));
  EXPECT_EQ(logs_of(single), text);
  ASSERT_TRUE(db::append_execution_record_elements(db(), merged_first, elements, std::nullopt));
  EXPECT_EQ(logs_of(merged_first), "[" + elements + "]");
  // The entry count given with the elements is the one stored; without one, they are counted.
  auto counted = record(t);
  ASSERT_TRUE(db::append_execution_record_elements(db(), counted, elements, std::nullopt));
  ASSERT_TRUE(db::append_execution_record_elements(db(), counted, elements, std::nullopt, 2));
  EXPECT_EQ(raw().rows("SELECT entry_count FROM execution_log_chunks WHERE record_id = " + std::to_string(counted) +
                       " ORDER BY id"),
            (std::vector<std::string>{"2", "2"}));
  // A record that is gone fails inside the transaction.
  EXPECT_FALSE(db::append_execution_record_elements(db(), 999999, elements, std::nullopt));

  std::vector<db::PooledConnection> held;
  const std::size_t open = db().open_connections(current_work_lane());
  for (std::size_t i = 0; i < open; ++i) held.push_back(*db().acquire());
  for (auto& c : held) {
    EXPECT_FALSE(c->in_transaction());
    auto st = c->prepare("PRAGMA synchronous", db::DbErrorKind::query);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step(db::DbErrorKind::query).value());
    EXPECT_EQ(st->row().template get<std::int64_t>(0).value(), 2) << "FULL";
  }
}

TEST_F(ExecutionOps, FinishIsConditionalOnRunning) {
  auto id = record(todo());
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"timestamp":"t1","type":"text","content":"a"}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"timestamp":"t2","type":"text","content":"b"}])"));
  ExecutionUsage usage{10, 20, std::nullopt, 5, 0.05, 1200};
  auto done = db::update_execution_record(db(), id, ExecutionStatus::success, "[]", std::string("done"), usage,
                                          std::string("m1"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  auto r = **db::get_execution_record(db(), id);
  EXPECT_EQ(r.status, ExecutionStatus::success);
  EXPECT_EQ(r.result, "done");
  EXPECT_EQ(r.model, "m1");
  EXPECT_EQ(r.usage, usage);
  ASSERT_TRUE(r.finished_at);
  EXPECT_EQ(r.logs,
            R"([{"content":"a","timestamp":"t1","type":"text"},{"content":"b","timestamp":"t2","type":"text"}])");
  EXPECT_EQ(
      raw().one("SELECT usage FROM execution_records WHERE id = " + std::to_string(id)),
      R"({"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":null,"cache_creation_input_tokens":5,"total_cost_usd":0.05,"duration_ms":1200})");

  // A second finish changes nothing.
  auto before = raw().one("SELECT * FROM execution_records WHERE id = " + std::to_string(id));
  auto again = db::update_execution_record(db(), id, ExecutionStatus::failed, R"([{"x":1}])", std::string("other"),
                                           std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(raw().one("SELECT * FROM execution_records WHERE id = " + std::to_string(id)), before);

  auto missing = db::update_execution_record(db(), id + 5, ExecutionStatus::failed, "[]", std::string("x"),
                                             std::nullopt, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A record stopped by hand while its run still appends: the spliced finish leaves it as the stop
// made it, and appends still land whatever the status.
TEST_F(ExecutionOps, SplicedFinishOfAStoppedRecordChangesNothing) {
  auto id = record(todo());
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"c":"é1"}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"c":"é2"}])"));  // spliced from here on
  ASSERT_TRUE(db::force_fail_execution_record(db(), id));
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"c":"é3"}])"));
  auto before = raw().one("SELECT * FROM execution_records WHERE id = " + std::to_string(id));
  auto done = db::update_execution_record(db(), id, ExecutionStatus::success, R"([{"c":"é4"}])", std::string("ok"),
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(raw().one("SELECT * FROM execution_records WHERE id = " + std::to_string(id)), before);
  EXPECT_EQ(logs_of(id), R"([{"c":"é1"},{"c":"é2"},{"c":"é3"}])");
}

TEST_F(ExecutionOps, FinishAppendsRemainingEntriesAndStoresNoUsageAsNull) {
  auto t = todo();
  struct Case {
    std::optional<std::string> stored;  // batches appended first
    std::string last;
    std::string expected;
  } cases[] = {
      {std::nullopt, R"([{"b":1,"a":0}])", R"([{"b":1,"a":0}])"},
      {R"([{"y":1}])", R"([{"b":1,"a":0}])", R"([{"y":1},{"a":0,"b":1}])"},
      {R"([{"y":1}])", "not json", R"([{"y":1}])"},
  };
  for (const auto& c : cases) {
    auto id = record(t);
    if (c.stored) {
      ASSERT_TRUE(db::append_execution_record_logs(db(), id, *c.stored));
      ASSERT_TRUE(db::append_execution_record_logs(db(), id, "[]"));  // now in merged form
    }
    auto done = db::update_execution_record(db(), id, ExecutionStatus::failed, c.last, std::nullopt, std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(done && *done);
    fold(id);
    EXPECT_EQ(
        raw().one("SELECT logs, usage, model, result, status FROM execution_records WHERE id = " + std::to_string(id)),
        c.expected + "|NULL|NULL|NULL|failed");
    EXPECT_FALSE((**db::get_execution_record(db(), id)).usage);
  }
}

TEST_F(ExecutionOps, ForceFailWinsOverALaterFinish) {
  auto id = record(todo());
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"a":1}])"));
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"a":2}])"));
  ASSERT_TRUE(db::force_fail_execution_record(db(), id));
  auto stored =
      raw().one("SELECT status, result, finished_at, logs FROM execution_records WHERE id = " + std::to_string(id));
  EXPECT_EQ(stored.substr(0, stored.find('|', stored.find('|') + 1)), "failed|手动终止");
  auto done = db::update_execution_record(db(), id, ExecutionStatus::success, R"([{"a":3}])", std::string("ok"),
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  EXPECT_EQ(
      raw().one("SELECT status, result, finished_at, logs FROM execution_records WHERE id = " + std::to_string(id)),
      stored);
  // A batch arriving after the end is still stored.
  ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"a":4}])"));
  EXPECT_EQ(logs_of(id), R"([{"a":1},{"a":2},{"a":4}])");
}

TEST_F(ExecutionOps, StartUpCleanUpFailsEveryRunningRecordAndTodo) {
  auto live_with_task = todo("live with task"), live_without_task = todo("live"), deleted = todo("deleted"),
       idle = todo("idle");
  auto r1 = record(live_with_task), r2 = record(live_without_task), r3 = record(deleted), r4 = record(idle);
  ASSERT_TRUE(db::start_todo_execution(db(), live_with_task, "task-1"));
  ASSERT_TRUE(db::start_todo_execution(db(), deleted, "task-3"));
  ASSERT_TRUE(db::delete_todo(db(), deleted));
  ASSERT_TRUE(db::update_todo_status(db(), live_without_task, TodoStatus::running));
  ASSERT_TRUE(db::update_execution_record(db(), r4, ExecutionStatus::success, "[]", std::string("fine"), std::nullopt,
                                          std::nullopt));
  raw().exec("INSERT INTO execution_records (todo_id, status) VALUES (NULL, 'running')");
  auto r5 = std::stoll(raw().one("SELECT MAX(id) FROM execution_records"));
  raw().exec("INSERT INTO execution_records (todo_id, status) VALUES (9999, 'running')");  // FK off here
  auto r6 = r5 + 1;

  CaptureStdout();
  auto n = db::cleanup_orphan_execution_records(db());
  std::string out = GetCapturedStdout();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5u);
  EXPECT_NE(out.find("INFO zub::db::execution: Cleaned up 5 orphan execution records"), std::string::npos) << out;

  struct Expect {
    std::int64_t id;
    const char* result;
  } expected[] = {{r1, "程序崩溃，任务被中断"},
                  {r2, "程序崩溃，任务被中断"},
                  {r3, "任务已被删除"},
                  {r5, "任务已被删除"},
                  {r6, "任务已被删除"}};
  for (const auto& e : expected) {
    EXPECT_EQ(raw().one("SELECT status, result, finished_at IS NOT NULL FROM execution_records WHERE id = " +
                        std::to_string(e.id)),
              std::string("failed|") + e.result + "|1")
        << e.id;
  }
  EXPECT_EQ(raw().one("SELECT status, result FROM execution_records WHERE id = " + std::to_string(r4)), "success|fine");
  for (auto t : {live_with_task, live_without_task, deleted})
    EXPECT_EQ(raw().one("SELECT status, task_id, updated_at > '2020' FROM todos WHERE id = " + std::to_string(t)),
              "failed|NULL|1")
        << t;
  EXPECT_EQ(raw().one("SELECT status FROM todos WHERE id = " + std::to_string(idle)), "pending");

  CaptureStdout();
  n = db::cleanup_orphan_execution_records(db());
  out = GetCapturedStdout();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(out.find("Cleaned up"), std::string::npos) << out;

  // Its writes did not wait for the disk; the connection they ran on waits again at every commit.
  auto sync = db().query_row("PRAGMA synchronous");
  ASSERT_TRUE(sync && *sync);
  EXPECT_EQ((*sync)->get<std::int64_t>(0).value_or(-1), 2);
}

// One record that cannot be written (here a trigger stands in for the full disk) leaves the
// others cleaned, each todo too.
TEST_F(ExecutionOps, StartUpCleanUpWorksRecordByRecord) {
  auto a = todo("a"), b = todo("b"), c = todo("c");
  auto ra = record(a), rb = record(b), rc = record(c);
  for (auto t : {a, b, c}) ASSERT_TRUE(db::update_todo_status(db(), t, TodoStatus::running));
  raw().exec("CREATE TRIGGER full_disk BEFORE UPDATE ON execution_records WHEN old.id = " + std::to_string(rb) +
             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  raw().exec("CREATE TRIGGER full_disk_todo BEFORE UPDATE ON todos WHEN old.id = " + std::to_string(a) +
             " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  CaptureStdout();
  auto n = db::cleanup_orphan_execution_records(db());
  const std::string out = GetCapturedStdout();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_NE(out.find("Failed to clean up execution record " + std::to_string(rb)), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to clean up todo " + std::to_string(a)), std::string::npos) << out;
  for (auto [id, status] : {std::pair{ra, "failed"}, {rb, "running"}, {rc, "failed"}})
    EXPECT_EQ(raw().one("SELECT status FROM execution_records WHERE id = " + std::to_string(id)), status) << id;
  for (auto [id, status] : {std::pair{a, "running"}, {b, "failed"}, {c, "failed"}})
    EXPECT_EQ(raw().one("SELECT status FROM todos WHERE id = " + std::to_string(id)), status) << id;
}

// The end of a run is one write: the rest of its log, the record and the todo together, or
// nothing when the record is gone.
TEST_F(ExecutionOps, EndOfARunStoresTheRecordAndItsTodoTogether) {
  struct Case {
    const char* name;
    const char* record_before;  // "running", "failed" (finished elsewhere) or "gone"
    TodoStatus todo_status;
    bool found, finished;
    const char* record_after;  // status|result
    const char* todo_after;    // status|task_id
    const char* logs;          // as read
  } cases[] = {
      {"success", "running", TodoStatus::completed, true, true, "success|ok", "completed|NULL",
       R"([{"n":1},{"n":2},{"n":3}])"},
      {"cancelled", "running", TodoStatus::cancelled, true, true, "success|ok", "cancelled|NULL",
       R"([{"n":1},{"n":2},{"n":3}])"},
      {"finished elsewhere", "failed", TodoStatus::failed, true, false, "failed|NULL", "failed|NULL",
       R"([{"n":1},{"n":2},{"n":3}])"},
      {"record gone", "gone", TodoStatus::failed, false, false, "", "running|task", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = todo();
    auto id = record(t);
    ASSERT_TRUE(db::start_todo_execution(db(), t, "task"));
    ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":1}])"));
    ASSERT_TRUE(db::append_execution_record_logs(db(), id, R"([{"n":2}])"));
    const std::string sid = std::to_string(id);
    if (std::string(c.record_before) == "failed")
      raw().exec("UPDATE execution_records SET status = 'failed' WHERE id = " + sid);
    if (std::string(c.record_before) == "gone") raw().exec("DELETE FROM execution_records WHERE id = " + sid);
    auto stored = db::end_execution(db(), db::ExecutionEnd{.record_id = id,
                                                           .todo_id = t,
                                                           .status = ExecutionStatus::success,
                                                           .logs = R"([{"n":3}])",
                                                           .result = std::string("ok"),
                                                           .stats = std::string(R"({"tool_calls":1})"),
                                                           .todo_status = c.todo_status});
    ASSERT_TRUE(stored) << outcome(stored);
    EXPECT_EQ(stored->record_found, c.found);
    EXPECT_EQ(stored->record_finished, c.finished);
    EXPECT_EQ(stored->todo_found, c.found);
    if (c.found) {
      EXPECT_EQ(raw().one("SELECT status, result FROM execution_records WHERE id = " + sid), c.record_after);
      EXPECT_EQ(raw().one("SELECT execution_stats FROM execution_records WHERE id = " + sid), R"({"tool_calls":1})");
      EXPECT_EQ(logs_of(id), c.logs);
    }
    EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(t)), c.todo_after);
  }
}

// Two runs of one todo, "a" started first, "b" after it (the todo names b): each end sets the
// todo, except the end a stopped run stores once its agent has gone when the other run ended
// after the stop (the stop's mark on the record comes first, its run's end later).
TEST_F(ExecutionOps, TodoOfTwoRunsTellsTheEndOfTheLastToEnd) {
  struct Step {
    char run;          // 'a' or 'b'
    bool stop;         // the stop route's mark (record failed at `at`), else the run's end
    const char* at;    // the stop's time
    const char* todo;  // status|task_id after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a ends while b goes, then b", {{'a', false, "", "cancelled|NULL"}, {'b', false, "", "completed|NULL"}}},
      {"b ends while a goes, then a", {{'b', false, "", "completed|NULL"}, {'a', false, "", "cancelled|NULL"}}},
      {"a stopped, b ends, then a's end is stored",
       {{'a', true, "2026-01-01T00:00:01.000Z", "running|tb"},
        {'b', false, "", "completed|NULL"},
        {'a', false, "", "completed|NULL"}}},
      {"a stopped, its end stored while b goes, then b",
       {{'a', true, "2026-01-01T00:00:01.000Z", "running|tb"},
        {'a', false, "", "cancelled|NULL"},
        {'b', false, "", "completed|NULL"}}},
      {"b ends, then a stopped and its end stored",
       {{'b', false, "", "completed|NULL"},
        {'a', true, "2999-01-01T00:00:00.000Z", "completed|NULL"},
        {'a', false, "", "cancelled|NULL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = todo();
    const std::int64_t ids[] = {record(t, "ta"), record(t, "tb")};
    ASSERT_TRUE(db::start_todo_execution(db(), t, "ta"));
    ASSERT_TRUE(db::start_todo_execution(db(), t, "tb"));
    for (const auto& step : c.steps) {
      const std::int64_t id = ids[step.run - 'a'];
      if (step.stop) {
        raw().exec("UPDATE execution_records SET status = 'failed', finished_at = '" + std::string(step.at) +
                   "' WHERE id = " + std::to_string(id));
      } else {
        auto stored = db::end_execution(
            db(), db::ExecutionEnd{.record_id = id,
                                   .todo_id = t,
                                   .status = step.run == 'a' ? ExecutionStatus::failed : ExecutionStatus::success,
                                   .todo_status = step.run == 'a' ? TodoStatus::cancelled : TodoStatus::completed});
        ASSERT_TRUE(stored) << outcome(stored);
        EXPECT_TRUE(stored->todo_found);
      }
      EXPECT_EQ(raw().one("SELECT status, task_id FROM todos WHERE id = " + std::to_string(t)), step.todo)
          << "after " << step.run << (step.stop ? " stopped" : " ended");
    }
  }
}

TEST_F(ExecutionOps, OddStoredValuesReadLeniently) {
  auto id = record(todo());
  struct Case {
    const char* set;
    const char* warning;  // "" for none
  } cases[] = {
      {"status = 'weird'", "Failed to parse execution status, defaulting to Running: Some(\"weird\")"},
      {"status = NULL", "Failed to parse execution status, defaulting to Running: None"},
      {"status = 'failed', trigger_type = NULL, usage = 'x', execution_stats = '{\"tool_calls\":1}', logs = NULL, "
       "stdout = NULL",
       ""},
  };
  for (const auto& c : cases) {
    raw().exec(std::string("UPDATE execution_records SET ") + c.set + " WHERE id = " + std::to_string(id));
    CaptureStdout();
    auto r = db::get_execution_record(db(), id);
    std::string out = GetCapturedStdout();
    ASSERT_TRUE(r && *r) << c.set;
    if (*c.warning) {
      EXPECT_EQ((*r)->status, ExecutionStatus::running);
      EXPECT_NE(out.find(std::string("WARN zub::db::execution: ") + c.warning), std::string::npos) << out;
    } else {
      EXPECT_EQ((*r)->status, ExecutionStatus::failed);
      EXPECT_EQ((*r)->trigger_type, "manual");
      EXPECT_FALSE((*r)->usage);
      EXPECT_FALSE((*r)->execution_stats);
      EXPECT_EQ((*r)->logs, "");
      EXPECT_EQ((*r)->stdout_text, "");
      EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
    }
  }
}

TEST_F(ExecutionOps, PagesAreNewestFirstAndSaturate) {
  auto t = todo(), other = todo();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) {
    ids.push_back(record(t));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02d.000Z", i);
    raw().exec("UPDATE execution_records SET started_at = '" + std::string(stamp) +
               "' WHERE id = " + std::to_string(ids.back()));
  }
  record(other);
  auto ids_of = [](const std::vector<ExecutionRecord>& rs) {
    std::vector<std::int64_t> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
  };
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t page, limit;
    std::size_t first_newest;  // index from the newest of the first record, when any
    std::size_t count;
  } cases[] = {
      {1, 10, 0, 10}, {2, 10, 10, 10},  {3, 10, 20, 5}, {4, 10, 0, 0}, {max, 100, 0, 0}, {max, max, 0, 0},
      {2, max, 0, 0}, {min, 10, 0, 10}, {0, 10, 0, 10}, {1, -5, 0, 0}, {1, 0, 0, 0},     {-3, max, 0, 25},
  };
  for (const auto& c : cases) {
    auto page = db::get_execution_records(db(), t, c.page, c.limit);
    ASSERT_TRUE(page) << c.page << "/" << c.limit << ": " << page.error();
    EXPECT_EQ(page->second, 25u);
    ASSERT_EQ(page->first.size(), c.count) << c.page << "/" << c.limit;
    std::vector<std::int64_t> expected;
    for (std::size_t k = 0; k < c.count; ++k) expected.push_back(ids[24 - c.first_newest - k]);
    EXPECT_EQ(ids_of(page->first), expected) << c.page << "/" << c.limit;
  }
}

TEST_F(ExecutionOps, SessionTaskAndRunningReads) {
  auto t = todo();
  auto a = record(t, "ta", "s1"), b = record(t, "tb", "s1"), c = record(t, "tc", "s2");
  raw().exec("UPDATE execution_records SET started_at = '2026-01-03' WHERE id = " + std::to_string(a));
  raw().exec("UPDATE execution_records SET started_at = '2026-01-01' WHERE id = " + std::to_string(b));
  raw().exec("UPDATE execution_records SET started_at = '2026-01-02' WHERE id = " + std::to_string(c));
  auto s1 = db::get_execution_records_by_session(db(), "s1");
  ASSERT_TRUE(s1);
  ASSERT_EQ(s1->size(), 2u);
  EXPECT_EQ((*s1)[0].id, b);
  EXPECT_EQ((*s1)[1].id, a);

  ASSERT_TRUE(db::force_fail_execution_record(db(), c));
  auto by_task = db::get_execution_record_by_task_id(db(), "tc");
  ASSERT_TRUE(by_task && *by_task);
  EXPECT_EQ((*by_task)->id, c);
  EXPECT_FALSE(*db::get_execution_record_by_task_id(db(), "nope"));

  auto running = db::get_running_execution_records(db());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 2u);
  EXPECT_EQ((*running)[0].id, a);
  EXPECT_EQ((*running)[1].id, b);
}

}  // namespace execution_ops_test
}  // namespace zub::db_test
