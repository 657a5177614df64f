// Runs whose execution record or todo disappears while their agents go on (a YAML import
// replaces every todo, a todo row is deleted by another program): the agent is ended, its place
// among the running executions freed, and the server says so once per run. Each test runs a
// real `zub` under a temporary HOME with the fake agent.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/execution.hpp"
#include "support/running_server.hpp"

namespace zub::gone_runs_test {

using namespace std::chrono_literals;
using running_server::eventually;
using running_server::group_alive;
using running_server::Json;
using running_server::RunningServer;

struct LiveRun {
  std::int64_t todo = 0;
  std::int64_t record = 0;
  int pgid = 0;
};

// Starts a run of `prompt` on a new todo and waits for its agent.
LiveRun start_run(RunningServer& server, const std::string& prompt) {
  LiveRun run;
  run.todo = server.add_todo("LiveRun", prompt);
  const std::size_t agents = server.fake_runs().size();
  auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(run.todo) + "}");
  EXPECT_EQ(started.status, 200) << started.body;
  run.record = started.json["data"].value("record_id", std::int64_t{0});
  EXPECT_TRUE(eventually([&] { return server.fake_runs().size() == agents + 1; })) << server.log();
  const auto runs = server.fake_runs();
  if (runs.size() > agents) run.pgid = runs.back().value("pgid", 0);
  return run;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server's WARN lines about runs whose rows are gone.
std::size_t gone_warnings(const std::string& log) { return occurrences(log, "no longer exists"); }

// An import during live runs ends their agents at once, silent ones included (no batch of theirs
// would ever find the record gone), and frees their places: the running lists are empty, and as
// many new runs as the bound allows start at once.
TEST(GoneRuns, AnImportEndsTheLiveRunsOfTheTodosItRemovesAndFreesTheirPlaces) {
  constexpr int kBound = 3;
  RunningServer server(std::string("max_running_executions: ") + std::to_string(kBound) + "\n");
  ASSERT_TRUE(server.ready()) << server.log();
  server.add_todo("Kept", "p");
  const std::string backup = server.get("/xyz/backup/export").body;
  std::vector<LiveRun> runs;
  runs.push_back(start_run(server, "[[fake:scenario=sleep;ms=120000]]"));
  runs.push_back(start_run(server, "[[fake:scenario=sleep;ms=120000]]"));
  runs.push_back(start_run(server, "[[fake:scenario=long;lines=1000000;rate=200]]"));
  for (const LiveRun& run : runs) ASSERT_GT(run.pgid, 0);

  auto imported = server.request("POST", "/xyz/backup/import", backup);
  ASSERT_EQ(imported.status, 200) << imported.body;
  for (const LiveRun& run : runs) {
    EXPECT_TRUE(eventually([&] { return !group_alive(run.pgid); }, 10s))
        << "the agent of record " << run.record << " outlived its record";
    EXPECT_EQ(server.post("/xyz/execute/stop", R"({"record_id":)" + std::to_string(run.record) + "}").status, 400);
  }
  EXPECT_EQ(server.get("/xyz/execution-records/running").json["data"], Json::array());
  EXPECT_EQ(server.get("/xyz/running-todos").json["data"], Json::array());

  std::vector<LiveRun> next;
  ASSERT_TRUE(eventually(
      [&] {
        // A place is freed once its run task has ended; a refused start fails its record at once.
        if (next.size() == kBound) return true;
        const std::int64_t todo = server.add_todo("Next", "[[fake:scenario=sleep;ms=120000]]");
        auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
        const std::int64_t record = started.json["data"].value("record_id", std::int64_t{0});
        if (server.record(record)["status"] == "running") next.push_back(LiveRun{todo, record, 0});
        return next.size() == kBound;
      },
      10s))
      << server.log();

  const std::string log = server.log();
  EXPECT_EQ(gone_warnings(log), runs.size()) << log;  // one line per run
  for (const LiveRun& run : runs) EXPECT_NE(log.find("record " + std::to_string(run.record)), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to store the end"), std::string::npos) << log;
}

// A todo row deleted by another program while its run prints: the run's next batch finds it gone
// and the agent is ended. Deleted with foreign keys on, its record goes with it; with them off
// (as the sqlite3 shell leaves them), the record stays and is failed.
TEST(GoneRuns, ARunWhoseTodoRowIsDeletedEndsAtItsNextBatch) {
  for (const bool foreign_keys : {true, false}) {
    SCOPED_TRACE(foreign_keys ? "foreign keys on" : "foreign keys off");
    RunningServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const LiveRun run = start_run(server, "[[fake:scenario=long;lines=1000000;rate=200]]");
    ASSERT_GT(run.pgid, 0);
    {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open((server.home() / ".zub" / "data.db").c_str(), &other), SQLITE_OK);
      sqlite3_busy_timeout(other, 10000);
      const std::string sql = std::string(foreign_keys ? "PRAGMA foreign_keys = ON;" : "") +
                              "DELETE FROM todos WHERE id = " + std::to_string(run.todo);
      EXPECT_EQ(sqlite3_exec(other, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    }
    EXPECT_TRUE(eventually([&] { return !group_alive(run.pgid); }, 10s)) << server.log();
    auto record = db::get_execution_record(server.db(), run.record);
    ASSERT_TRUE(record) << record.error();
    if (foreign_keys) {
      EXPECT_FALSE(*record);
    } else {
      ASSERT_TRUE(*record);
      EXPECT_TRUE(eventually([&] { return server.record(run.record)["status"] == "failed"; }));
      EXPECT_EQ(server.record(run.record)["result"], "任务已被删除");
    }
    EXPECT_TRUE(eventually([&] { return gone_warnings(server.log()) >= 1; }));
    EXPECT_EQ(gone_warnings(server.log()), 1u) << server.log();
  }
}

}  // namespace zub::gone_runs_test
