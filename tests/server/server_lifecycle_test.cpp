// The server's life around its runs, as a process: the stop signals end it in order with every
// line of its runs stored, a dead group guard is replaced, and starts past the bound of running
// executions are refused with their reason. Each test runs a real `zub` under a temporary HOME.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/execution.hpp"
#include "db/todo.hpp"
#include "support/running_server.hpp"
#include "support/processes.hpp"
#include "support/server_process.hpp"

namespace zub::server_lifecycle_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using running_server::eventually;
using running_server::group_alive;
using running_server::Json;
using running_server::RunningServer;

constexpr const char* kStoppedResult = "服务已停止，任务被中断";

// Starts a run of `prompt` on a new todo; the todo id and the record id.
std::pair<std::int64_t, std::int64_t> start_run(RunningServer& server, const std::string& prompt) {
  const std::int64_t todo = server.add_todo("Run", prompt);
  auto started = server.post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo) + "}");
  EXPECT_EQ(started.status, 200) << started.body;
  return {todo, started.json["data"].value("record_id", std::int64_t{0})};
}

// The one number a query on the server's database file gives (-1 when it cannot be read).
std::int64_t count_rows(RunningServer& server, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2((server.home() / ".zub" / "data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return n;
}

// Starts a run of `prompt` (by default an agent that sleeps), then takes the server's database
// lock from this process with `begin` ("BEGIN EXCLUSIVE" or "BEGIN IMMEDIATE"); the connection
// holding it, null on a failure. The run's record id in `record` when given.
sqlite3* lock_database_under_a_run(RunningServer& server, const char* begin, std::int64_t* record = nullptr,
                                   const std::string& prompt = "[[fake:scenario=sleep;ms=60000]]") {
  const auto started = start_run(server, prompt);
  if (record) *record = started.second;
  if (!eventually([&] { return !server.fake_runs().empty(); })) return nullptr;
  sqlite3* lock = nullptr;
  if (sqlite3_open((server.home() / ".zub" / "data.db").c_str(), &lock) == SQLITE_OK) {
    sqlite3_busy_timeout(lock, 5000);  // the server may be writing at that moment
    if (sqlite3_exec(lock, begin, nullptr, nullptr, nullptr) == SQLITE_OK) return lock;
  }
  sqlite3_close(lock);
  return nullptr;
}

void unlock_database(sqlite3* lock) {
  sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(lock);
}

// The process name of `pid` ("" when it is gone).
std::string process_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The live group guard of the server, if there is one.
std::optional<int> guard_of(int server_pid) {
  for (int pid : test::live_children(server_pid)) {
    if (process_name(pid) == "zub-guard") return pid;
  }
  return std::nullopt;
}

// The signals that stop the server in order: SIGTERM (a service manager, kill), SIGINT (Ctrl-C)
// and SIGHUP (the terminal it was started in was closed).
constexpr std::pair<int, const char*> kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Every stop signal alike: the server stops accepting, ends the agent, stores every line the
// agent printed (still buffered when the signal came), fails the record with the stop's reason
// and the todo, and exits with status 0.
TEST(OrderlyStop, EachStopSignalStoresEveryLineAndFailsTheRun) {
  for (const auto& [sig, name] : kStopSignals) {
    SCOPED_TRACE(name);
    RunningServer server;
    ASSERT_TRUE(server.ready()) << server.log();
    const fs::path script = server.home() / "script.txt";
    {
      std::ofstream out(script);
      for (int i = 1; i <= 55; ++i) out << "1 out-line-" << i << "\n";
      out << "spawn-child\nsleep 60000\n";  // a second process in the group: every line is out
    }
    auto [todo, record] = start_run(server, "[[fake:scenario=script;file=" + script.string() + "]]");
    ASSERT_TRUE(eventually([&] { return !server.fake_runs().empty(); }));
    const int pgid = server.fake_runs()[0]["pgid"].get<int>();
    ASSERT_TRUE(eventually([&] {
      int members = 0;
      for (const auto& p : test::live_processes()) members += p.pgrp == pgid;
      return members == 2;
    }));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.signal_server(sig, 10s), std::optional<int>(0)) << server.log();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_FALSE(group_alive(pgid));
    EXPECT_NE(server.log().find(std::string("Received ") + name + ", stopping the server"), std::string::npos)
        << server.log();

    auto stored = db::get_execution_record(server.db(), record);
    ASSERT_TRUE(stored && *stored);
    const ExecutionRecord& r = **stored;
    EXPECT_EQ(r.status, ExecutionStatus::failed);
    EXPECT_EQ(r.result, std::optional<std::string>(kStoppedResult));
    int stored_lines = 0;
    for (int i = 1; i <= 55; ++i)
      stored_lines += r.logs.find("out-line-" + std::to_string(i) + "\"") != std::string::npos;
    EXPECT_EQ(stored_lines, 55);
    auto t = db::get_todo(server.db(), todo);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->status, TodoStatus::failed);
    EXPECT_EQ((*t)->task_id, std::nullopt);
  }
}

// A second stop signal while the first stop waits (here on a database another process holds
// locked) ends the server at once, with status 1 (not by the signal, which a service manager
// would take for a clean end) and the run it could not store named.
TEST(OrderlyStop, ASecondSignalEndsTheServerAtOnceAndSaysWhatIsLost) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  std::int64_t record = 0;
  sqlite3* lock = lock_database_under_a_run(server, "BEGIN EXCLUSIVE", &record);
  ASSERT_TRUE(lock);
  EXPECT_EQ(server.signal_server(SIGTERM, 500ms), std::nullopt) << "the stop did not wait for the database";
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server.signal_server(SIGINT, 5s), std::optional<int>(1)) << server.log();
  // At once: well before the 5 s a write waits for the lock, after which the first stop could end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  unlock_database(lock);
  EXPECT_NE(server.log().find("ERROR zub: Execution record " + std::to_string(record) + " of todo "), std::string::npos)
      << server.log();
}

// Two stop signals back to back at an idle server (a Ctrl-C pressed twice, a terminal's hangup
// and then a Ctrl-C, a service manager that repeats itself), started from a shell or leading its
// own session: nothing accepted is left to store wherever the second meets the stop, so the exit
// status is 0, never a failure a service manager would restart the server for.
TEST(OrderlyStop, TwoSignalsBackToBackAtAnIdleServerExitZero) {
  constexpr std::pair<int, int> kPairs[] = {{SIGTERM, SIGTERM}, {SIGHUP, SIGINT}, {SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  for (const test::StartMode mode : {test::StartMode::from_shell, test::StartMode::session_leader}) {
    for (int round = 0; round < 3; ++round) {
      for (const auto& [first, second] : kPairs) {
        SCOPED_TRACE(std::string(mode == test::StartMode::from_shell ? "from a shell: " : "with setsid: ") +
                     strsignal(first) + ", then " + strsignal(second));
        RunningServer server(std::nullopt, {}, mode);
        ASSERT_TRUE(server.ready()) << server.log();
        ::kill(server.pid(), first);
        EXPECT_EQ(server.signal_server(second, 20s), std::optional<int>(0)) << server.log();
        EXPECT_EQ(server.log().find(" ERROR "), std::string::npos) << server.log();
      }
    }
  }
}

// Started with SIGHUP ignored (`nohup zub server start &`), the server keeps it ignored: a closed
// terminal's hangups leave it serving, and SIGTERM then stops it in order.
TEST(OrderlyStop, ASighupIgnoredAtStartLeavesTheServerServing) {
  RunningServer server(std::nullopt, {}, test::StartMode::hangup_ignored);
  ASSERT_TRUE(server.ready()) << server.log();
  EXPECT_NE(server.log().find("SIGHUP was ignored when the server started"), std::string::npos) << server.log();
  ::kill(server.pid(), SIGHUP);
  ::kill(server.pid(), SIGHUP);
  const auto created = server.post("/xyz/todos", R"({"title":"After the hangup","prompt":"p"})");
  EXPECT_EQ(created.status, 200) << created.body << server.log();
  EXPECT_EQ(server.signal_server(SIGTERM, 20s), std::optional<int>(0)) << server.log();
  EXPECT_EQ(server.log().find("Received SIGHUP"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("Received SIGTERM, stopping the server"), std::string::npos) << server.log();
}

// A group guard killed by anyone is noticed at once: an ERROR line, and a new guard told the
// groups still running, so that a later crash of the server still takes its agents with it.
TEST(GroupGuard, ADeadGuardIsReplacedAndStillEndsTheAgentsOfACrashedServer) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const std::int64_t first_record = start_run(server, "[[fake:scenario=sleep;ms=60000;child=1]]").second;
  ASSERT_TRUE(
      eventually([&] { return server.fake_runs().size() == 1 && server.fake_runs()[0].contains("child_pid"); }));

  const std::optional<int> first = guard_of(server.pid());
  ASSERT_TRUE(first) << "no group guard under the server";
  ::kill(*first, SIGKILL);
  std::optional<int> second;
  EXPECT_TRUE(eventually([&] {
    second = guard_of(server.pid());
    return second && *second != *first;
  })) << "no new guard";
  EXPECT_TRUE(eventually([&] {
    return server.log().find("The group guard (pid " + std::to_string(*first) + ") ended") != std::string::npos;
  })) << server.log();
  EXPECT_NE(server.log().find("ERROR"), std::string::npos);

  // A run started after the change of guard is registered with the new one.
  const std::int64_t second_record = start_run(server, "[[fake:scenario=sleep;ms=60000]]").second;
  ASSERT_TRUE(eventually([&] { return server.fake_runs().size() == 2; }));
  // The agent may print before the server has handed its group to the guard; the process id
  // stored in the record comes after that hand-over.
  ASSERT_TRUE(eventually([&] {
    for (std::int64_t id : {first_record, second_record}) {
      auto record = db::get_execution_record(server.db(), id);
      if (!record || !*record || !(*record)->pid) return false;
    }
    return true;
  }));
  std::vector<int> groups;
  for (const Json& run : server.fake_runs()) groups.push_back(run["pgid"].get<int>());

  server.kill_server();
  for (int pgid : groups) {
    EXPECT_TRUE(eventually([&] { return !group_alive(pgid); })) << "group " << pgid << " outlived the server";
  }
}

// With `max_running_executions` set, a start past the bound never spawns an agent: its record is
// failed at once with the reason, its todo left as it was; once a run ends, starts go on.
TEST(RunningBound, StartsPastTheBoundFailAtOnceWithTheReason) {
  RunningServer server(std::string("max_running_executions: 2\n"));
  ASSERT_TRUE(server.ready()) << server.log();
  std::vector<std::int64_t> records;
  for (int i = 0; i < 2; ++i) records.push_back(start_run(server, "[[fake:scenario=sleep;ms=60000]]").second);
  ASSERT_TRUE(eventually([&] { return server.fake_runs().size() == 2; }));

  auto [refused_todo, refused] = start_run(server, "[[fake:scenario=sleep;ms=60000]]");
  Json record = server.record(refused);
  EXPECT_EQ(record["status"], "failed") << record.dump();
  EXPECT_EQ(record["result"], "Too many running executions (limit 2)");
  EXPECT_EQ(server.get("/xyz/todos/" + std::to_string(refused_todo)).json["data"]["status"], "pending");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.fake_runs().size(), 2u) << "an agent was started past the bound";

  auto stopped = server.post("/xyz/execute/stop", R"({"record_id":)" + std::to_string(records[0]) + "}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  server.finished_record(records[0]);
  ASSERT_TRUE(eventually([&] {
    auto [todo, next] = start_run(server, "[[fake:scenario=sleep;ms=60000]]");
    return server.record(next)["status"] == "running";
  }));
  EXPECT_TRUE(eventually([&] { return server.fake_runs().size() == 3; }));
}

// Every entry of a stored log whose content is "line <i>", as numbers in the order stored.
std::vector<long long> stored_line_numbers(const std::string& logs) {
  std::vector<long long> out;
  const Json entries = Json::parse(logs, nullptr, false);
  if (!entries.is_array()) return out;
  for (const Json& e : entries) {
    const std::string content = e.value("content", "");
    if (content.starts_with("line ")) out.push_back(std::stoll(content.substr(5)));
  }
  return out;
}

long long progress_of(const fs::path& file) {
  std::ifstream in(file);
  long long n = 0;
  in >> n;
  return n;
}

// A stop while agents print at a steady pace stores every line each agent had written before its
// group was ended (the agents count them in a file as they go), fails every record with the
// stop's reason and every todo, and leaves nothing running. A closed terminal sends SIGHUP twice
// (to the foreground group, then from its shell to each job): the second changes nothing.
class PacedStop : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(OrderlyStop, PacedStop, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGHUP ? "SIGHUP" : "SIGTERM");
                         });

TEST_P(PacedStop, PacedOutputIsStoredToTheLastFlushedLine) {
  const int sig = GetParam();
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  constexpr int kRuns = 6;
  std::vector<std::pair<std::int64_t, std::int64_t>> runs;
  std::vector<fs::path> progress;
  for (int i = 0; i < kRuns; ++i) {
    progress.push_back(server.home() / ("progress-" + std::to_string(i)));
    runs.push_back(start_run(
        server, "[[fake:scenario=long;lines=1000000;rate=2000;progress_file=" + progress.back().string() + "]]"));
  }
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : progress)
      if (progress_of(p) < 3000) return false;
    return true;
  }));
  if (sig == SIGHUP) ::kill(server.pid(), SIGHUP);
  EXPECT_EQ(server.signal_server(sig, 30s), std::optional<int>(0)) << server.log();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    auto stored = db::get_execution_record(server.db(), runs[i].second);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->status, ExecutionStatus::failed);
    EXPECT_EQ((*stored)->result, std::optional<std::string>(kStoppedResult));
    const std::vector<long long> lines = stored_line_numbers((*stored)->logs);
    const long long flushed = progress_of(progress[i]);
    // Lines 1..n in order, n at least what the agent had counted (it may be one line past the
    // count when the group ended between the write and the count).
    ASSERT_GE(static_cast<long long>(lines.size()), flushed);
    for (std::size_t k = 0; k < lines.size(); ++k) ASSERT_EQ(lines[k], static_cast<long long>(k) + 1);
    auto t = db::get_todo(server.db(), runs[i].first);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->status, TodoStatus::failed);
  }
  auto running = db::get_running_execution_records(server.db());
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
}

// A stop while every todo fires each second: the scheduler fires nothing after the signal (a
// fire writes its record only once its agent is started), the starts under way are stopped like
// any run, and nothing is left running.
TEST(OrderlyStop, SchedulesFiringEverySecondStopFirstAndLeaveNothingRunning) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  constexpr int kTodos = 30;
  for (int i = 0; i < kTodos; ++i) {
    const std::int64_t todo = server.add_todo("Tick", "[[fake:scenario=sleep;ms=1500]]");
    // The schedules already on fire meanwhile; on a busy machine their writes may hold the
    // database when the setting is written, so it is tried again until it is stored.
    std::string last;
    const bool on = eventually([&] {
      auto put = server.request("PUT", "/xyz/todos/" + std::to_string(todo) + "/scheduler",
                                R"({"scheduler_enabled":true,"scheduler_config":"* * * * * *"})");
      last = put.body;
      return put.status == 200;
    });
    ASSERT_TRUE(on) << last;
  }
  auto records = [&] { return count_rows(server, "SELECT COUNT(*) FROM execution_records"); };
  ASSERT_TRUE(eventually([&] { return records() >= 2 * kTodos; }, 30s)) << server.log();
  // The signal just before a second begins, so that a round of fires comes while the server stops.
  using namespace std::chrono;
  const auto in_second = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000;
  std::this_thread::sleep_for(milliseconds(1970) - in_second);

  EXPECT_EQ(server.signal_server(SIGTERM, 30s), std::optional<int>(0)) << server.log();
  // A group that ended on its own just before its run was stopped is no failure: an orderly stop
  // writes no WARN.
  const std::string log = server.log();
  const std::string stop = log.substr(std::min(log.find("Received SIGTERM"), log.size()));
  EXPECT_EQ(stop.find(" WARN "), std::string::npos) << stop;
  auto running = get_running_execution_records(server.db());
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
  auto todos = get_running_todos(server.db());
  ASSERT_TRUE(todos);
  EXPECT_TRUE(todos->empty());
  // Every record is of an agent that was started (its pid stored): none of a fire refused by the stop.
  EXPECT_EQ(count_rows(server, "SELECT COUNT(*) FROM execution_records WHERE pid IS NULL"), 0) << server.log();
}

// Refusals at the bound counted within their minute are written with their count at the stop.
TEST(OrderlyStop, RefusalsCountedAtTheBoundAreWrittenAtTheStop) {
  RunningServer server(std::string("max_running_executions: 1\n"));
  ASSERT_TRUE(server.ready()) << server.log();
  start_run(server, "[[fake:scenario=sleep;ms=60000]]");
  ASSERT_TRUE(eventually([&] { return server.fake_runs().size() == 1; }));
  for (int i = 0; i < 6; ++i) start_run(server, "[[fake:scenario=sleep;ms=60000]]");
  EXPECT_EQ(server.signal_server(SIGTERM, 30s), std::optional<int>(0)) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("(1 start(s) refused at the bound since the last such line)"), std::string::npos) << log;
  EXPECT_NE(log.find("(5 start(s) refused at the bound since the last such line)"), std::string::npos) << log;
}

// A stop that cannot store within its bound (another process holds the database's write lock
// throughout) exits with status 1 once the bound, counted from the signal, has passed, naming the
// record left unstored and the lines its agent printed that are lost.
TEST(OrderlyStop, AStopThatCannotStoreWithinItsBoundExitsWithStatusOne) {
  RunningServer server;
  ASSERT_TRUE(server.ready()) << server.log();
  const fs::path script = server.home() / "script.txt";
  {
    std::ofstream out(script);
    out << "sleep 3000\n";  // the lines come once the database is locked
    for (int i = 1; i <= 40; ++i) out << "1 late-line-" << i << "\n";
    out << "sleep 60000\n";
  }
  std::int64_t record = 0;
  sqlite3* lock = lock_database_under_a_run(server, "BEGIN IMMEDIATE", &record,
                                            "[[fake:scenario=script;file=" + script.string() + "]]");
  ASSERT_TRUE(lock);
  std::this_thread::sleep_for(4s);  // the agent has printed its lines, which the server cannot store
  const auto before = std::chrono::steady_clock::now();
  const std::optional<int> status = server.signal_server(SIGTERM, 45s);
  const auto took = std::chrono::steady_clock::now() - before;
  unlock_database(lock);

  const std::string log = server.log();
  EXPECT_EQ(status, std::optional<int>(1)) << log;
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 35s);
  const std::string named = "ERROR zub: Execution record " + std::to_string(record) + " of todo ";
  const std::size_t at = log.find(named);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.substr(at, log.find('\n', at) - at)
                .find(" was not stored: its end and 40 line(s) read from its agent are lost"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("1 executions did not end in time"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR zub: The stop could not store everything it had accepted; exiting with status 1"),
            std::string::npos)
      << log;
}

// A run whose todo is replaced by a YAML import while it runs (its record goes with the todo)
// ends with one WARN line, no retries, and frees its place at once.
TEST(RunEnd, ARunWhoseTodoAnImportReplacedEndsAtOnceWithOneWarning) {
  RunningServer server(std::string("max_running_executions: 1\n"));
  ASSERT_TRUE(server.ready()) << server.log();
  server.add_todo("Kept", "p");
  const std::string backup = server.get("/xyz/backup/export").body;
  auto [todo, record] = start_run(server, "[[fake:scenario=long;lines=400;rate=200]]");
  ASSERT_TRUE(eventually([&] { return server.fake_runs().size() == 1; }));
  auto imported = server.request("POST", "/xyz/backup/import", backup);
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_FALSE(db::get_execution_record(server.db(), record).value());

  // Once the agent is done, the place is free again: a new run is admitted.
  ASSERT_TRUE(eventually(
      [&] {
        auto [next_todo, next] = start_run(server, "[[fake:scenario=sleep;ms=10]]");
        return server.record(next)["status"] != "failed";
      },
      15s));
  const std::string log = server.log();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("no longer exists"); at != std::string::npos;
       at = log.find("no longer exists", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
  EXPECT_EQ(log.find("Failed to store the end"), std::string::npos) << log;
}

// A server killed while a run printed leaves its live log as chunks; the next start answers at
// once, fails the record, and folds the log in the background, every read the same throughout.
TEST(StartUp, AnInterruptedRunIsCleanedAndItsLogFoldedAfterTheServerListens) {
  std::optional<RunningServer> first;
  first.emplace();
  ASSERT_TRUE(first->ready()) << first->log();
  const fs::path progress = first->home() / "progress";
  auto [todo, record] =
      start_run(*first, "[[fake:scenario=long;lines=1000000;rate=20000;progress_file=" + progress.string() + "]]");
  ASSERT_TRUE(eventually([&] { return progress_of(progress) >= 40000; }, 30s));
  first->kill_server();
  for (const Json& run : first->fake_runs()) ::kill(-run["pgid"].get<int>(), SIGKILL);
  const std::string before = (**db::get_execution_record(first->db(), record)).logs;
  ASSERT_GE(stored_line_numbers(before).size(), 10000u);

  test::Env env = test::env_with_home(first->home());
  test::LiveServer second(first->home(), env);
  ASSERT_TRUE(second.ready()) << second.out();
  auto after = db::get_execution_record(first->db(), record);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->status, ExecutionStatus::failed);
  EXPECT_EQ((*after)->result, std::optional<std::string>("程序崩溃，任务被中断"));
  EXPECT_TRUE((*after)->logs == before);
  ASSERT_TRUE(eventually([&] {
    auto left = db::records_to_fold(first->db());
    return left && left->empty();
  }));
  EXPECT_TRUE((**db::get_execution_record(first->db(), record)).logs == before);
}

}  // namespace zub::server_lifecycle_test
