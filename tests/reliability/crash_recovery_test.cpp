// A server killed with SIGKILL while ten agents write their output, then started again on the
// same data folder: nothing is left "running", every log entry stored before the kill is still
// stored, the database checks out, the port is bound at once and no agent of the killed server
// runs on. Each round kills at another moment. ZUB_CRASH_ROUNDS sets the number of rounds
// (two by default; `make soak` runs twenty).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <map>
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

// One round: ten agents printing steadily, the server killed after `delay`, restarted, checked.
void crash_round(int round, std::chrono::milliseconds delay) {
  SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay.count()) + " ms in");
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<std::int64_t> records;
  for (int i = 0; i < kAgents; ++i) {
    const std::int64_t todo =
        server.add_todo("Steady " + std::to_string(i), "[[fake:scenario=long;lines=1000000;pause=5]]");
    auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
    ASSERT_EQ(started.status, 200) << started.body;
    records.push_back(started.json["data"].value("record_id", std::int64_t{0}));
  }
  const fs::path data = server.home() / ".zub" / "data.db";
  ASSERT_TRUE(eventually(
      [&] {
        auto logs = stored_logs(data);
        for (auto id : records) {
          const Json& entries = logs[std::to_string(id)];
          if (!entries.is_array() || entries.size() < 3) return false;
        }
        return true;
      },
      60s))
      << server.log();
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

  const auto restart_began = std::chrono::steady_clock::now();
  ChildRun next({ZUB_EXE, "server", "start", "--port", std::to_string(server.port())}, env_with_home(server.home()),
                server.home());
  ASSERT_TRUE(wait_until_serving(next, server.port())) << next.out() << next.err();
  const auto restart_took = std::chrono::steady_clock::now() - restart_began;
  EXPECT_LT(restart_took, 10s) << "the restart did not bind its port at once";
  EXPECT_EQ(next.err(), "");

  EXPECT_EQ(query(data, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_EQ(query(data, "SELECT id FROM execution_records WHERE status = 'running'").size(), 0u);
  EXPECT_EQ(query(data, "SELECT id FROM todos WHERE status = 'running'").size(), 0u);

  const auto before = stored_logs(copy);
  const auto after = stored_logs(data);
  std::size_t entries_before = 0;
  for (auto id : records) {
    const std::string key = std::to_string(id);
    ASSERT_TRUE(before.count(key)) << "record " << key << " missing from the copy";
    ASSERT_TRUE(after.count(key)) << "record " << key << " lost";
    const Json& was = before.at(key);
    const Json& now = after.at(key);
    ASSERT_TRUE(was.is_array() && now.is_array()) << key;
    entries_before += was.size();
    ASSERT_GE(now.size(), was.size()) << "record " << key << " lost log entries";
    for (std::size_t i = 0; i < was.size(); ++i) {
      ASSERT_EQ(now[i], was[i]) << "record " << key << " entry " << i << " changed";
    }
  }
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

}  // namespace zub::crash_recovery_test
