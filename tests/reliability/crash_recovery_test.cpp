// A server killed with SIGKILL while ten agents write their output, then started again on the
// same data folder: nothing is left "running", every log entry stored before the kill is still
// stored, the database checks out, the port is bound at once and no agent of the killed server
// runs on. Each round kills at another moment. ZUB_CRASH_ROUNDS sets the number of rounds
// (two by default; `make soak` runs twenty). Beside it, one round with a full import that fails
// after its deletes (a transaction larger than SQLite's page cache, rolled back) while agents
// write, then another write, then the kill: every committed row is kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/running_server.hpp"
#include "support/child_process.hpp"
#include "support/processes.hpp"

namespace zub::crash_recovery_test {

namespace fs = std::filesystem;
using running_server::eventually;
using running_server::group_alive;
using running_server::Json;
using running_server::RunningServer;
using test::ChildRun;
using test::env_with_home;
using test::process_alive;
using test::wait_until_serving;
using namespace std::chrono_literals;

constexpr int kAgents = 10;

int rounds() {
  const char* text = std::getenv("ZUB_CRASH_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 2;
}

// Rows of one query on the database file at `path`, every column as text (NULL as "").
std::vector<std::vector<std::string>> query(const fs::path& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The stored log entries of every execution record, by id: its logs column followed by the
// batches a running record keeps apart until it is finished.
std::map<std::string, Json> stored_logs(const fs::path& path) {
  std::map<std::string, Json> out;
  for (const auto& row : query(path,
                               "SELECT r.id, r.logs, (SELECT group_concat(entries, ',') FROM (SELECT entries FROM "
                               "execution_log_chunks c WHERE c.record_id = r.id AND entries <> '' ORDER BY c.id)) "
                               "FROM execution_records r")) {
    Json entries = Json::parse(row[1], nullptr, false);
    if (!row[2].empty() && entries.is_array()) {
      for (auto& e : Json::parse("[" + row[2] + "]", nullptr, false)) entries.push_back(std::move(e));
    }
    out[row[0]] = std::move(entries);
  }
  return out;
}

// Starts the server of `server`'s data folder again on its port once it was killed; false when it
// did not answer within the wait, or took 10 s or more to bind its port (a failure is reported).
std::unique_ptr<ChildRun> restarted(RunningServer& server, std::chrono::steady_clock::duration* took = nullptr) {
  const auto began = std::chrono::steady_clock::now();
  auto next = std::make_unique<ChildRun>(
      std::vector<std::string>{ZUB_EXE, "server", "start", "--port", std::to_string(server.port())},
      env_with_home(server.home()), server.home());
  if (!wait_until_serving(*next, server.port())) {
    ADD_FAILURE() << "the restart did not answer: " << next->out() << next->err();
    return nullptr;
  }
  const auto restart_took = std::chrono::steady_clock::now() - began;
  if (took) *took = restart_took;
  EXPECT_LT(restart_took, 10s) << "the restart did not bind its port at once";
  EXPECT_EQ(next->err(), "");
  return next;
}

// Every log entry of `records` in the copy `before` is in `after`, unchanged and in order; the
// number of entries in the copy.
std::size_t expect_entries_kept(const fs::path& before_file, const fs::path& after_file,
                                const std::vector<std::int64_t>& records) {
  const auto before = stored_logs(before_file);
  const auto after = stored_logs(after_file);
  std::size_t entries_before = 0;
  for (auto id : records) {
    const std::string key = std::to_string(id);
    EXPECT_TRUE(before.count(key)) << "record " << key << " missing from the copy";
    EXPECT_TRUE(after.count(key)) << "record " << key << " lost";
    if (!before.count(key) || !after.count(key)) continue;
    const Json& was = before.at(key);
    const Json& now = after.at(key);
    EXPECT_TRUE(was.is_array() && now.is_array()) << key;
    if (!was.is_array() || !now.is_array()) continue;
    entries_before += was.size();
    EXPECT_GE(now.size(), was.size()) << "record " << key << " lost log entries";
    for (std::size_t i = 0; i < std::min(was.size(), now.size()); ++i) {
      if (now[i] != was[i]) {
        ADD_FAILURE() << "record " << key << " entry " << i << " changed";
        break;
      }
    }
  }
  return entries_before;
}

// Starts one run of `prompt` per todo; the records' ids.
std::vector<std::int64_t> start_runs(RunningServer& server, int runs, const std::string& title,
                                     const std::string& prompt) {
  std::vector<std::int64_t> records;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t todo = server.add_todo(title + " " + std::to_string(i), prompt);
    auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
    EXPECT_EQ(started.status, 200) << started.body;
    records.push_back(started.json["data"].value("record_id", std::int64_t{0}));
  }
  return records;
}

// Waits until each record has at least `entries` log entries stored.
bool entries_stored(const fs::path& data, const std::vector<std::int64_t>& records, std::size_t entries) {
  return eventually(
      [&] {
        auto logs = stored_logs(data);
        for (auto id : records) {
          const Json& stored = logs[std::to_string(id)];
          if (!stored.is_array() || stored.size() < entries) return false;
        }
        return true;
      },
      60s);
}

// One round: ten agents printing steadily, the server killed after `delay`, restarted, checked.
void crash_round(int round, std::chrono::milliseconds delay) {
  SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay.count()) + " ms in");
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const auto records = start_runs(server, kAgents, "Steady", "[[fake:scenario=long;lines=1000000;pause=5]]");
  const fs::path data = server.home() / ".zub" / "data.db";
  ASSERT_TRUE(entries_stored(data, records, 3)) << server.log();
  std::this_thread::sleep_for(delay);

  // The state just before the kill, copied with the online backup while the agents write.
  const fs::path copy = server.home() / "before-kill.db";
  ASSERT_TRUE(server.db().backup_into(copy.string()));
  const std::vector<int> children = test::live_children(server.pid());  // the agents and the group guard
  server.kill_server();

  for (const Json& run : server.fake_runs()) {
    const int pgid = run["pgid"].get<int>();
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "agent group " << pgid << " outlived the server";
  }
  for (int child : children) {
    EXPECT_TRUE(eventually([&] { return !process_alive(child); })) << "process " << child << " outlived the server";
  }

  std::chrono::steady_clock::duration restart_took{};
  auto next = restarted(server, &restart_took);
  ASSERT_TRUE(next);

  EXPECT_EQ(query(data, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(query(data, "SELECT id FROM execution_records WHERE status = 'running'").size(), 0u);
  EXPECT_EQ(query(data, "SELECT id FROM todos WHERE status = 'running'").size(), 0u);

  const std::size_t entries_before = expect_entries_kept(copy, data, records);
  std::printf("[crash round %d] killed %lld ms in, %zu entries stored before the kill, 0 lost, restart %lld ms\n",
              round, static_cast<long long>(delay.count()), entries_before,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(restart_took).count()));
  std::fflush(stdout);
}

TEST(CrashRecovery, KilledMidOutputLosesNothingAndRestartsClean) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 3000);
  for (int round = 1; round <= rounds(); ++round) {
    crash_round(round, std::chrono::milliseconds(moment(rng)));
    if (HasFatalFailure()) return;
  }
}

// The todos, tags and links as text, one row each, for comparing what is kept.
std::vector<std::vector<std::string>> committed_rows(const fs::path& data) {
  return query(data,
               "SELECT t.id, t.title, length(t.prompt), (SELECT group_concat(g.name) FROM (SELECT g.name FROM "
               "todo_tags l JOIN tags g ON g.id = l.tag_id WHERE l.todo_id = t.id ORDER BY g.name) g) "
               "FROM todos t WHERE t.deleted_at IS NULL ORDER BY t.id");
}

// Waits until each record's live log holds at least `bytes` more than `from` says (by record).
std::map<std::int64_t, std::int64_t> log_grown(const fs::path& data, const std::vector<std::int64_t>& records,
                                               std::int64_t bytes, std::map<std::int64_t, std::int64_t> from = {}) {
  std::map<std::int64_t, std::int64_t> now;
  EXPECT_TRUE(eventually(
      [&] {
        for (auto id : records) {
          auto rows =
              query(data, "SELECT COALESCE(SUM(length(entries)), 0) FROM execution_log_chunks WHERE record_id = " +
                              std::to_string(id));
          now[id] = rows.empty() ? 0 : std::stoll(rows[0][0]);
          if (now[id] < from[id] + bytes) return false;
        }
        return true;
      },
      60s))
      << "the runs' logs did not grow";
  return now;
}

TEST(CrashRecovery, AFailedFullImportThenAWriteThenAKillKeepsEveryCommittedRow) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const fs::path data = server.home() / ".zub" / "data.db";

  // Todos with long prompts and tags: the import's deletes rewrite 4 MB of freed pages (secure
  // delete), twice what the page cache holds, so its transaction spills to the log (hundreds of
  // pages) before it fails.
  std::vector<std::int64_t> tag_ids;
  for (const char* name : {"home", "work"}) {
    auto tag = server.post("/xyz/tags", std::string(R"({"name":")") + name + R"(","color":"#336699"})");
    ASSERT_EQ(tag.status, 200) << tag.body;
    tag_ids.push_back(tag.json["data"]["id"].get<std::int64_t>());
  }
  constexpr int kTodos = 40;
  for (int i = 0; i < kTodos; ++i) {
    const Json body = {{"title", "kept " + std::to_string(i)},
                       {"prompt", std::string(100000, static_cast<char>('a' + i % 26))},
                       {"tag_ids", i % 3 == 0 ? Json::array({tag_ids[0], tag_ids[1]}) : Json::array({tag_ids[i % 2]})}};
    auto todo = server.post("/xyz/todos", body.dump());
    ASSERT_EQ(todo.status, 200) << todo.body;
  }
  // Chatty agents, their lines stored while the import runs.
  const auto records = start_runs(server, 3, "Chatty", "[[fake:scenario=long;lines=10000000;rate=1000]]");
  auto logged = log_grown(data, records, 100 << 10);

  // The whole backup again with two tags of one name: it passes the document's checks, deletes
  // every todo, tag and link (with the runs' records and logs), then fails at the second tag.
  auto exported = server.get("/xyz/backup/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  std::string duplicate_tags = exported.body;
  for (const std::string home : {"name: home\n", "name: \"home\"\n"}) {
    if (const auto at = duplicate_tags.find(home); at != std::string::npos) {
      duplicate_tags.replace(at, home.size(), "name: work\n");
      break;
    }
  }
  ASSERT_NE(duplicate_tags, exported.body);
  auto refused = server.post("/xyz/backup/import", duplicate_tags);
  ASSERT_EQ(refused.status, 500) << refused.body;
  EXPECT_NE(refused.body.find("Import failed, data unchanged"), std::string::npos) << refused.body;

  // Another write, acknowledged, and the agents' lines go on; then the kill.
  auto after = server.post("/xyz/todos", R"({"title":"after the import","prompt":"p"})");
  ASSERT_EQ(after.status, 200) << after.body;
  log_grown(data, records, 20 << 10, logged);
  const auto committed = committed_rows(data);
  const fs::path copy = server.home() / "before-kill.db";
  ASSERT_TRUE(server.db().backup_into(copy.string()));
  server.kill_server();

  auto next = restarted(server);
  ASSERT_TRUE(next);
  EXPECT_EQ(query(data, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  ASSERT_EQ(committed.size(), kTodos + 4u);  // and the runs' three, and the one written after the import
  EXPECT_EQ(committed.back()[1], "after the import");
  EXPECT_EQ(committed_rows(data), committed);
  EXPECT_EQ(query(data, "SELECT name FROM tags ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"home"}, {"work"}}));
  const std::size_t entries = expect_entries_kept(copy, data, records);
  std::printf("[failed import, then kill] %zu todos and %zu log entries committed before the kill, 0 lost\n",
              committed.size(), entries);
  std::fflush(stdout);
}

}  // namespace zub::crash_recovery_test
