// End-to-end tests of the zub executable: the server started as `zub server start --port N`
// under a temporary HOME and talked to over real sockets, and the commands `version` and
// `upgrade` run as child processes.
#include <gtest/gtest.h>

#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/server_process.hpp"

namespace zub::server_test {

namespace fs = std::filesystem;
using test::ChildRun;
using test::Env;
using test::env_with_home;
using test::free_port;
using test::LiveServer;
using test::read_file;
using test::TempDir;
using test::wait_until_serving;

// Runs the real executable as a child process and checks what can be seen from outside: exit
// status, output, files under HOME, HTTP answers and database rows. One fixture shares a single
// server among its tests, so they must leave it running and without tasks, whatever their order.
// The other gives each test a fresh HOME, where it may prepare settings or database rows before it
// starts a process. The request-log test has a separate server because it sets the log level. A
// failed stat becomes mode -1, which equals no real mode, so a missing file fails the comparison.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  // std::getline adds no empty piece after a final line feed, but keeps empty lines in between:
  // "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

// One server for the whole suite: started once, killed at the end.
class ServerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the server gets its path as HOME. Both pointers are set
    // before the assertion, so the teardown can free them even if the server never became ready.
    home_ = new TempDir();
    server_ = new LiveServer(home_->path);
    port_ = server_->port();
    ASSERT_TRUE(server_->ready()) << server_->output();
  }
  static void TearDownTestSuite() {
    // The server goes first, since the folder has to outlive the process that works in it.
    delete server_;
    server_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  static inline TempDir* home_ = nullptr;
  static inline LiveServer* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(ServerProcessTest, StartLineBannerAndPrivateDataFolder) {
  const auto out = server_->out();
  ASSERT_TRUE(out.starts_with("Starting zub server...\n")) << out;
  const std::string rule(43, '=');
  const std::vector<std::string> banner = {
      rule, "  Zubora (zub)", "  Open http://localhost:" + std::to_string(port_) + " in your browser", rule};
  // Log lines: UTC time with six fractional digits, the level, the target, the message.
  const std::regex log_line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) (zub[:\w]*): (.*)$)");
  std::vector<std::string> messages;
  auto lines = lines_of(out);
  // Index 0 is the plain start line, which has no timestamp and would fail the pattern.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, log_line)) << lines[i];
    if (m[1] == "INFO" && m[2] == "zub") messages.push_back(m[3]);
  }
  ASSERT_GE(messages.size(), 4u) << out;
  // Other start-up messages may come earlier, but the banner must be the last thing the target
  // `zub` logged at INFO, as one unbroken block. Lines of targets such as `zub::db::execution` are
  // checked for format and not collected.
  EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()), banner);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR=1 turns colours off";
  EXPECT_EQ(server_->err(), "");

  EXPECT_EQ(mode_of(home_->path / ".zub"), 0700);
  EXPECT_EQ(mode_of(home_->path / ".zub" / "data.db"), 0600);
}

TEST_F(ServerProcessTest, RoutesStatusesAndCompression) {
  test::HttpClient client(port_);
  auto version = client.request("GET", "/xyz/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body,
            R"({"code":0,"data":{"version":"0.0.28","git_sha":"5b31bcfa","git_describe":"v0.0.28"},"message":"ok"})");
  EXPECT_EQ(version.header("Content-Type").value_or(""), "application/json");

  for (const char* path : {"/xyz/unknown", "/xyz/version/"}) {
    // gzip is offered on purpose: the empty 404 answer must stay unencoded, as even an empty body
    // takes up some bytes once it is in gzip format.
    auto missing = client.request("GET", path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "") << path;
    EXPECT_FALSE(missing.header("Content-Encoding").has_value()) << path;
  }

  auto wrong_method = client.request("POST", "/xyz/version", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow").value_or(""), "GET,HEAD");

  auto head = client.request("HEAD", "/xyz/version");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(version.body.size()));

  auto zipped = client.request("GET", "/xyz/version", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.header("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(test::gunzip(zipped.body).value_or("?"), version.body);
  auto brotli_only = client.request("GET", "/xyz/version", {{"Accept-Encoding", "br"}});
  EXPECT_FALSE(brotli_only.header("Content-Encoding").has_value());
  EXPECT_EQ(brotli_only.body, version.body);

  auto page = client.request("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  for (const auto& [name, value] : page.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;
}

// The request log gives each answer's duration as plain milliseconds with one decimal, however
// long it took (never "5e+03 ms", never a count of significant digits).
TEST(RequestLog, DurationsAreMillisecondsWithOneDecimal) {
  running_server::RunningServer server("log_level: debug\n");
  ASSERT_TRUE(server.ready()) << server.log();
  EXPECT_EQ(server.get("/xyz/version").status, 200);
  // Exactly one digit fits between the point and " ms": "12.3 ms" matches, "12 ms" and "12.34 ms"
  // do not. The end anchor works because `lines_of` has removed the line feed.
  const std::regex line(R"(response 200 to GET /xyz/version after \d+\.\d ms$)");
  EXPECT_TRUE(running_server::eventually([&] {
    for (const auto& l : lines_of(server.log())) {
      if (std::regex_search(l, line)) return true;
    }
    return false;
  })) << server.log();
}

TEST_F(ServerProcessTest, ForeignOriginsAreRefused) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  auto same = test::http_request(port_, "GET", "/xyz/version", {{"Origin", own}});
  EXPECT_EQ(same.status, 200);
  // The second origin names the same machine and port under another host name and is still
  // foreign: the name counts, not where it leads. Browsers send "null" for pages without a usable
  // origin, such as sandboxed frames.
  const std::vector<std::string> origins = {"http://evil.example", "http://localhost:" + std::to_string(port_), "null"};
  for (const auto& origin : origins) {
    auto foreign = test::http_request(port_, "GET", "/xyz/version", {{"Origin", origin}});
    EXPECT_EQ(foreign.status, 403) << origin;
    EXPECT_EQ(foreign.body, "Cross-origin request refused") << origin;
  }
  auto preflight = test::http_request(port_, "OPTIONS", "/xyz/version",
                                      {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.status, 403);
  for (const auto& [name, value] : preflight.headers) EXPECT_FALSE(name.starts_with("Access-Control")) << name;

  // Browsers do not hold WebSocket handshakes to the cross-origin rules of ordinary requests, so
  // the server has to check Origin itself and refuse before the upgrade.
  test::WsClient foreign_ws(port_, "/xyz/events", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign_ws.response().status, 403);
  EXPECT_FALSE(foreign_ws.connected());
}

TEST_F(ServerProcessTest, EventStreamStartsWithAnEmptySync) {
  // The exact text relies on the shared server being idle: a test of this fixture that started a
  // task could change this first message.
  test::WsClient ws(port_, "/xyz/events");
  ASSERT_EQ(ws.response().status, 101);
  EXPECT_EQ(ws.read_text().value_or("none"), R"({"type":"Sync","tasks":[]})");
  // Nothing runs, so nothing follows.
  EXPECT_FALSE(ws.read_text(std::chrono::milliseconds(300)).has_value());
  test::WsClient second(port_, "/xyz/events");
  EXPECT_EQ(second.read_text().value_or("none"), R"({"type":"Sync","tasks":[]})");
}

TEST_F(ServerProcessTest, SecondServerOnTheSamePortFails) {
  // With a HOME of its own, the second server competes with the first for the port and not for the
  // data files as well.
  TempDir other_home;
  Env env = env_with_home(other_home.path);
  env.erase("NO_COLOR");  // colours only on a terminal: a file stays plain text
  ChildRun second({ZUB_EXE, "server", "start", "--port", std::to_string(port_)}, env, other_home.path);
  ASSERT_EQ(second.wait(), 1);
  const auto out = second.out();
  EXPECT_TRUE(out.starts_with("Starting zub server...\n")) << out;
  // The banner's invitation comes only from a server that holds its port.
  EXPECT_EQ(out.find("in your browser"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "log lines in a file are plain text";
  EXPECT_EQ(second.err(), "Failed to bind to port " + std::to_string(port_) + ": Address already in use\n");
  // The first server is unharmed.
  EXPECT_EQ(test::http_request(port_, "GET", "/xyz/version").status, 200);
}

// Commands that end at once, each under a HOME of its own.
class CommandTest : public ::testing::Test {
 protected:
  TempDir home;

  struct Result {
    // An empty optional equals no number, so a child without an exit status fails the status
    // comparisons in the tests.
    std::optional<int> status;
    std::string out;
    std::string err;
  };
  Result run(std::vector<std::string> args, Env env) {
    args.insert(args.begin(), ZUB_EXE);
    ChildRun child(args, env, home.path);
    // Not ASSERT_TRUE, because a fatal assertion can only stand in a function that returns void.
    EXPECT_TRUE(child.started());
    auto status = child.wait();
    return {status, child.out(), child.err()};
  }
};

TEST_F(CommandTest, VersionPrintsThreeLinesAndTouchesNothing) {
  auto r = run({"version"}, env_with_home(home.path));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zub 0.1.0\ngit: 5b31bcf\ntag: v0.0.28-dirty\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(home.path / ".zub"));
}

TEST_F(CommandTest, ServerWithoutStartIsAUsageError) {
  auto r = run({"server"}, env_with_home(home.path));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find("Starting zub server"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.path / ".zub" / "data.db"));
}

TEST_F(CommandTest, UpgradeRunsNpmAndReportsItsOutcome) {
  // A fake npm takes the place of the real one: it records its arguments, prints one line and
  // exits with the code the case asks for, so nothing gets installed.
  const fs::path bin = home.path / "bin";
  fs::create_directories(bin);
  const fs::path log = home.path / "npm-args.txt";
  {
    std::ofstream npm(bin / "npm");
    npm << "#!/bin/sh\necho \"$@\" > \"$FAKE_NPM_LOG\"\necho npm says hi\nexit ${FAKE_NPM_EXIT:-0}\n";
  }
  fs::permissions(bin / "npm", fs::perms::owner_all);

  struct Case {
    std::string exit_code;
    int status;
    std::string out;
    std::string err;
  };
  // The exit code of npm is not passed on: 7 ends in status 1 just as 1 does. The line from npm
  // has to appear between the two lines of zub itself, which fixes the order of the output.
  const std::vector<Case> cases = {
      {"0", 0, "Upgrading zub...\nnpm says hi\nUpgrade completed successfully!\n", ""},
      {"1", 1, "Upgrading zub...\nnpm says hi\n", "Upgrade failed.\n"},
      {"7", 1, "Upgrading zub...\nnpm says hi\n", "Upgrade failed.\n"},
  };
  for (const auto& c : cases) {
    Env env = env_with_home(home.path);
    // PATH holds the folder of the fake alone, so an installed npm cannot be picked up. The script
    // itself names its shell by full path.
    env["PATH"] = bin.string();
    env["FAKE_NPM_LOG"] = log.string();
    env["FAKE_NPM_EXIT"] = c.exit_code;
    auto r = run({"upgrade"}, env);
    EXPECT_EQ(r.status, c.status) << c.exit_code;
    EXPECT_EQ(r.out, c.out) << c.exit_code;
    EXPECT_EQ(r.err, c.err) << c.exit_code;
    EXPECT_EQ(read_file(log), "install -g @corvane/zubora@latest\n");
  }

  Env no_npm = env_with_home(home.path);
  // This folder is never created, so the search for npm finds nothing. That ends differently from
  // an npm that ran and failed: status 101 instead of 1.
  no_npm["PATH"] = (home.path / "empty").string();
  auto r = run({"upgrade"}, no_npm);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "Upgrading zub...\n");
  EXPECT_TRUE(r.err.starts_with("Failed to run npm. Is npm installed?: No such file or directory")) << r.err;
}

TEST_F(CommandTest, NoSubcommandServesOnTheConfiguredPort) {
  const auto port = free_port();
  fs::create_directories(home.path / ".zub");
  // The temporary stream is destroyed at the end of this statement, so the file is completely
  // written before the server starts and reads it.
  std::ofstream(home.path / ".zub" / "config.yaml") << "port: " << port << "\nhost: localhost\n";
  ChildRun server({ZUB_EXE}, env_with_home(home.path), home.path);
  // No port is given on the command line, so an answer on this one shows that the settings file
  // was read.
  ASSERT_TRUE(wait_until_serving(server, port)) << server.out() << server.err();
  EXPECT_TRUE(server.out().starts_with("Starting zub server...\n"));
}

TEST_F(CommandTest, StartUpFailsLeftoverRunsAndRegistersExecutors) {
  // An earlier process ended while three executions ran.
  const auto db_path = (home.path / ".zub" / "data.db").string();
  fs::create_directories(home.path / ".zub");
  std::int64_t running_todo = 0;
  {
    // Plays the part of the process that died. The block ends this connection before the server
    // opens the same file.
    auto db = std::move(db::Database::open(db_path)).value();
    running_todo = *db::create_todo(*db, "running", "p");
    ASSERT_TRUE(db::start_todo_execution(*db, running_todo, "t-running"));
    const auto never_started = *db::create_todo(*db, "never started", "p");
    const auto deleted = *db::create_todo(*db, "deleted", "p");
    const std::vector<std::pair<std::int64_t, std::string>> runs = {
        {running_todo, "t-running"}, {never_started, "t-never"}, {deleted, "t-deleted"}};
    for (const auto& [todo, task] : runs) {
      ASSERT_TRUE(
          db::create_execution_record(*db, todo, "claude", "claudecode", "manual", task, std::nullopt, std::nullopt));
    }
    ASSERT_TRUE(db::delete_todo(*db, deleted));
  }

  LiveServer server(home.path);
  ASSERT_TRUE(server.ready()) << server.output();
  const auto out = server.out();
  for (const std::string line :
       {"INFO zub::db::execution: Cleaned up 3 orphan execution records",
        "INFO zub::db::executor_config: Migrated executor paths from config.yaml to database",
        "INFO zub: Registered executor: Claude Code (claude_code)\n", "INFO zub: Available executors: ["}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // One line naming all eight executors, in the registry's order.
  const auto available = out.substr(out.find("Available executors: ["));
  // Cut at the closing bracket, so a name elsewhere in the log cannot satisfy the check.
  const auto listed = available.substr(0, available.find(']'));
  for (const char* name : {"Claudecode", "Joinai", "Codebuddy", "Opencode", "Atomcode", "Hermes", "Kimi", "Codex"}) {
    EXPECT_NE(listed.find(name), std::string::npos) << name << " in " << listed;
  }
  EXPECT_EQ(out.find("Seeded default executors"), std::string::npos);
  // Equal positions mean that the first line of this kind is the one for Claude Code. The loop
  // above has shown that the line exists, so two failed searches cannot pass as equal.
  EXPECT_EQ(out.find("Registered executor: "), out.find("Registered executor: Claude Code")) << "rows in id order";

  auto db = std::move(db::Database::open(db_path)).value();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"t-running", "程序崩溃，任务被中断"}, {"t-never", "程序崩溃，任务被中断"}, {"t-deleted", "任务已被删除"}};
  for (const auto& [task, result] : expected) {
    auto record = db::get_execution_record_by_task_id(*db, task);
    // The outer level says whether the query worked, the inner one whether a row was found.
    ASSERT_TRUE(record && *record) << task;
    EXPECT_EQ((*record)->status, ExecutionStatus::failed) << task;
    EXPECT_EQ((*record)->result.value_or(""), result) << task;
    EXPECT_TRUE((*record)->finished_at.has_value()) << task;
  }
  auto todo = db::get_todo(*db, running_todo);
  ASSERT_TRUE(todo && *todo);
  EXPECT_EQ((*todo)->status, TodoStatus::failed);
  EXPECT_FALSE((*todo)->task_id.has_value());
}

}  // namespace zub::server_test
