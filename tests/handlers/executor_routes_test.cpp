// Tests of the executor routes: end to end against the zub executable (listing, changes, program
// detection and the "--version" trial with small programs on PATH and at configured paths), and
// in process for what the executable does not show: the registry following each change, the
// trial's time limit, and the program lookup rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "adapters/executor_registry.hpp"
#include "config/config.hpp"
#include "db/executor_config.hpp"
#include "handlers/executor_config.hpp"
#include "support/http_client.hpp"
#include "support/in_process_app.hpp"
#include "support/server_process.hpp"
#include "support/test_server.hpp"
#include "support/eventually.hpp"

namespace zub::executor_routes_test {

namespace fs = std::filesystem;
using nlohmann::json;

// A body needs this header: the same PUT without it is answered with 400, as RefusalsChangeNothing
// checks.
const test::HeaderList kJson = {{"Content-Type", "application/json"}};

// The unnamed stream closes at the end of its statement, so the script is complete and closed
// before its mode is set and before anyone runs it. Linux refuses to execute a file that is still
// open for writing.
void write_program(const fs::path& path, const std::string& body, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, perms);
}

// The message goes through json so that quotes inside it are escaped, as in the one that names
// "yes". The rest is plain text, which fixes the key order.
std::string envelope(int code, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"data":null,"message":)" + json(message).dump() + "}";
}

// data is inserted as it is, so the caller must pass finished JSON text with its own quotes and
// escapes.
std::string ok(const std::string& data) { return R"({"code":0,"data":)" + data + R"(,"message":"ok"})"; }

// A server whose PATH starts with $HOME/bin, where the tests put their programs.
class ExecutorRoutesTest : public ::testing::Test {
 protected:
  // The programs and the environment come before the server, which receives its environment when
  // it is started.
  void SetUp() override {
    write_program(bin() / "claude", R"(echo "fake-claude 1.0.0 $*")");
    fs::create_symlink(ZUB_FAKES_DIR "/fake_agent", bin() / "kimi");
    auto env = test::env_with_home(home_.path);
    // The folder goes first, so these programs win over installed ones of the same name; the rest
    // of PATH is kept.
    env["PATH"] = bin().string() + ":" + env["PATH"];
    // The server passes its environment on to the programs it tries, which is how the fake agent
    // learns where to write its record.
    env["ZUB_FAKE_RECORD"] = (home_.path / "record.jsonl").string();
    server_ = std::make_unique<test::LiveServer>(home_.path, env);
    ASSERT_TRUE(server_->ready()) << server_->out() << server_->err();
    client_ = std::make_unique<test::HttpClient>(server_->port(), std::chrono::seconds(30));
  }

  fs::path bin() const { return home_.path / "bin"; }

  // Without a body no content type is sent, so a PUT made through this helper needs a body to be
  // accepted.
  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return client_->request(method, target, body.empty() ? test::HeaderList{} : kJson, body);
  }
  // Checks the HTTP status and the envelope's code before handing out the data, so tests that use
  // it need not repeat either.
  json data_of(const test::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json::parse(r.body);
    EXPECT_EQ(body["code"], 0) << r.body;
    return body["data"];
  }
  // The ASSERT leaves only this helper. The calling test goes on, and the name in the output shows
  // which change failed.
  void set_path(const std::string& name, const std::string& path) {
    ASSERT_EQ(call("PUT", "/xyz/executors/" + name, json{{"path", path}}.dump()).status, 200) << name;
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // home folder they use goes last.
  test::TempDir home_;
  std::unique_ptr<test::LiveServer> server_;
  std::unique_ptr<test::HttpClient> client_;
};

TEST_F(ExecutorRoutesTest, ListsSeededRowsAndChangesOne) {
  auto rows = data_of(call("GET", "/xyz/executors"));
  ASSERT_EQ(rows.size(), 8u);
  const std::vector<std::string> names = {"claude_code", "joinai", "codebuddy", "opencode",
                                          "atomcode",    "hermes", "kimi",      "codex"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Ids run from 1 to 8 in the order of the names, so codex is row 7 here and has id 8.
    EXPECT_EQ(rows[i]["id"], i + 1);
    EXPECT_EQ(rows[i]["name"], names[i]);
    EXPECT_EQ(rows[i]["enabled"], true);
  }
  EXPECT_EQ(rows[0]["path"], "claude");

  const json codex = rows[7];
  // The new updated_at must be strictly later than the old one, so some milliseconds have to pass
  // between the two.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A null leaves the field as it is, an empty string is stored as a value, and an unknown key is
  // ignored.
  auto changed = call("PUT", "/xyz/executors/codex",
                      R"j({"path":"/opt/codex","enabled":null,"display_name":"","session_dir":"/s","extra":1})j");
  json expected = codex;
  expected["path"] = "/opt/codex";
  expected["display_name"] = "";
  expected["session_dir"] = "/s";
  auto data = data_of(changed);
  EXPECT_GT(data["updated_at"].get<std::string>(), codex["updated_at"].get<std::string>());
  // The new time cannot be predicted, so it is taken from the reply. The comparison then shows
  // that no other field changed besides the three that were sent.
  expected["updated_at"] = data["updated_at"];
  EXPECT_EQ(data, expected);
  // Compared as text because the parsed form would not show the key order.
  EXPECT_TRUE(changed.body.starts_with(
      R"({"code":0,"data":{"id":8,"name":"codex","path":"/opt/codex","enabled":true,"display_name":"","session_dir":"/s","created_at":)"))
      << changed.body;
  EXPECT_EQ(data_of(call("GET", "/xyz/executors"))[7], expected);

  // A change with one field keeps the others, so the path from the earlier change must still be
  // there.
  auto disabled = data_of(call("PUT", "/xyz/executors/codex", R"j({"enabled":false})j"));
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(disabled["path"], "/opt/codex");
}

TEST_F(ExecutorRoutesTest, RefusalsChangeNothing) {
  // The raw list is compared again after the refusals, updated_at included, so even a write that
  // changed no other value would show.
  const auto before = call("GET", "/xyz/executors").body;
  // "Codex" is refused like an unknown name: row names are matched with their case.
  for (const char* target : {"/xyz/executors/nope/detect", "/xyz/executors/nope/test", "/xyz/executors/Codex/test"}) {
    auto r = call("POST", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, envelope(40001, "Not found")) << target;
  }
  auto unknown = call("PUT", "/xyz/executors/nope", R"j({"path":"x"})j");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, envelope(40001, "Not found"));

  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // Columns count from 1. The second "path" key closes at column 18 and the string "yes" at column
  // 16. In "not json" the n could begin null, so the error comes at the second character.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"j({"path":"a","path":"b"})j", prefix + "duplicate field `path` at line 1 column 18"},
      {R"j({"enabled":"yes"})j",
       prefix + "enabled: invalid type: string \"yes\", expected a boolean at line 1 column 16"},
      {"not json", "Failed to parse the request body as JSON: expected ident at line 1 column 2"},
  };
  for (const auto& [body, message] : bodies) {
    auto r = call("PUT", "/xyz/executors/codex", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, envelope(40002, message)) << body;
  }
  // The body is valid JSON here, so the missing content type alone causes the refusal.
  EXPECT_EQ(client_->request("PUT", "/xyz/executors/codex", {}, "{}").status, 400) << "no JSON content type";
  EXPECT_EQ(call("GET", "/xyz/executors").body, before);
  EXPECT_EQ(call("GET", "/xyz/executors/codex/test").status, 405);
}

TEST_F(ExecutorRoutesTest, DetectFollowsThePathRules) {
  write_program(home_.path / "tools" / "agent", "echo tool");
  fs::create_directories(home_.path / "folder");
  // Named like the row and not like its default path "claude", so the empty-path case can tell
  // which of the two names was looked up.
  write_program(bin() / "claude_code", "echo by row name");
  struct Case {
    std::string path;
    std::string answer;
  };
  const std::string h = home_.path.string();
  // A bare name is searched on PATH. A path with a slash just has to exist, so even a folder
  // counts as found. "claude --fast" is taken as one name and not split into program and argument.
  const std::vector<Case> cases = {
      {"claude", ok(R"({"binary_found":true,"path_resolved":")" + h + "/bin/claude\"}")},
      {"", ok(R"({"binary_found":true,"path_resolved":")" + h + "/bin/claude_code\"}")},
      {"~/tools/agent", ok(R"({"binary_found":true,"path_resolved":")" + h + "/tools/agent\"}")},
      {h + "/folder", ok(R"({"binary_found":true,"path_resolved":")" + h + "/folder\"}")},
      {"/nonexistent/claude", ok(R"j({"binary_found":false,"path_resolved":null})j")},
      {"claude --fast", ok(R"j({"binary_found":false,"path_resolved":null})j")},
      {"no-such-agent", ok(R"j({"binary_found":false,"path_resolved":null})j")},
  };
  for (const auto& c : cases) {
    set_path("claude_code", c.path);
    EXPECT_EQ(call("POST", "/xyz/executors/claude_code/detect").body, c.answer) << c.path;
  }
}

TEST_F(ExecutorRoutesTest, TestRunsTheProgramWithVersion) {
  // Entries without '@' become a script file of their own; the others are set as the executor's
  // path unchanged.
  struct Case {
    std::string program;  // a script body, or a path when it starts with '@'
    std::string answer;
  };
  const std::string h = home_.path.string();
  // Exists but has no execute bit, so it passes the lookup and fails when it is started.
  write_program(home_.path / "plain.txt", "echo never", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home_.path / "folder");
  write_program(home_.path / "tools" / "agent", "echo tool");
  // Standard error is used only if standard output is empty before trimming: "echo; echo v9 >&2"
  // prints a newline first, so the output is "" and not v9. A bad exit or a signal gives
  // test_passed false with a null error, since error is kept for programs that could not be run.
  // The byte \377 is not valid UTF-8 and becomes U+FFFD.
  const std::vector<Case> cases = {
      {"echo v9", ok(R"j({"test_passed":true,"output":"v9","error":null})j")},
      {"echo \"  $# $1  \"", ok(R"j({"test_passed":true,"output":"1 --version","error":null})j")},
      {"echo v9 >&2", ok(R"j({"test_passed":true,"output":"v9","error":null})j")},
      {"echo; echo v9 >&2", ok(R"j({"test_passed":true,"output":"","error":null})j")},
      {"echo v9; exit 1", ok(R"j({"test_passed":false,"output":"v9","error":null})j")},
      {"kill -9 $$", ok(R"j({"test_passed":false,"output":"","error":null})j")},
      {R"(printf 'v\377\n')", ok(R"({"test_passed":true,"output":"v)"
                                 "\xEF\xBF\xBD"
                                 R"(","error":null})")},
      {"@/nonexistent/codex",
       ok(R"j({"test_passed":false,"output":null,"error":"Binary not found: /nonexistent/codex"})j")},
      {"@claude --fast", ok(R"j({"test_passed":false,"output":null,"error":"Binary not found: claude --fast"})j")},
      {"@" + h + "/plain.txt",
       ok(R"j({"test_passed":false,"output":null,"error":"Failed to execute: Permission denied (os error 13)"})j")},
      {"@" + h + "/folder",
       ok(R"j({"test_passed":false,"output":null,"error":"Failed to execute: Permission denied (os error 13)"})j")},
      // Found after expanding "~", but run as written, which the system cannot find.
      {"@~/tools/agent",
       ok(R"j({"test_passed":false,"output":null,"error":"Failed to execute: No such file or directory (os error 2)"})j")},
      // A bare name is found on PATH by the system.
      {"@claude", ok(R"j({"test_passed":true,"output":"fake-claude 1.0.0 --version","error":null})j")},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path;
    if (c.program.starts_with('@')) {
      path = c.program.substr(1);
    } else {
      // The counter gives each script a new file, so none is written over a program that an
      // earlier trial has run.
      path = h + "/programs/p" + std::to_string(++n);
      write_program(path, c.program);
    }
    set_path("codex", path);
    auto r = call("POST", "/xyz/executors/codex/test");
    // A failed trial is still an answered request, so the status is 200 for all the cases.
    EXPECT_EQ(r.status, 200) << c.program;
    EXPECT_EQ(r.body, c.answer) << c.program;
  }
  // An empty path is tried under the row name.
  write_program(bin() / "codex", "echo by row name");
  set_path("codex", "");
  EXPECT_EQ(call("POST", "/xyz/executors/codex/test").body,
            ok(R"j({"test_passed":true,"output":"by row name","error":null})j"));
}

TEST_F(ExecutorRoutesTest, TestChildStaysInTheServersGroup) {
  // kimi is the fake agent on PATH; it records how it was started.
  auto r = call("POST", "/xyz/executors/kimi/test");
  EXPECT_EQ(json::parse(r.body)["data"]["test_passed"], true) << r.body;
  std::ifstream in(home_.path / "record.jsonl");
  std::string line;
  // The record holds one JSON object on a line, and its presence shows that the program really
  // ran.
  ASSERT_TRUE(std::getline(in, line));
  auto record = json::parse(line);
  EXPECT_EQ(record["argv"], json::array({"--version"}));
  // The server was started in this process's group and did not leave it.
  EXPECT_EQ(record["pgid"], ::getpgrp());
  // The server took over this process's working directory and the trial took over the server's, so
  // neither changed it.
  EXPECT_EQ(record["cwd"], fs::current_path().string());
}

// ---- in process ---------------------------------------------------------------------------

// The route table of these routes over an in-memory database with the default rows, and a
// registry built from them as the start-up builds it.
struct StateFixture : test::InProcessApp {
  // A constructor cannot use ASSERT, so failures are thrown and end the test. The rows are seeded
  // before they are read, and only enabled ones go into the registry.
  StateFixture() {
    if (!db::seed_default_executors(*state.db)) throw std::runtime_error("seed");
    // A named result: the rows must outlive the loop (a temporary's contents would not).
    auto rows = db::get_enabled_executors(*state.db);
    if (!rows) throw std::runtime_error(rows.error().to_string());
    for (const auto& row : *rows) state.executor_registry->register_by_name(row.name, row.path);
  }
  // The limit is a parameter so that tests can wait a second or a few instead of the real limit.
  // In the tests the fixture is declared before the server that uses its routes, so its state is
  // destroyed after the server.
  http::Router routes(std::chrono::seconds limit = handlers::executor_config::kTestTimeLimit) {
    http::Router router;
    handlers::add_executor_config_routes(router, state, limit);
    return router;
  }
};

TEST(ExecutorRoutesInProcessTest, RegistryFollowsEveryChange) {
  StateFixture f;
  test::TestServer server(f.routes());
  test::HttpClient client(server.port());
  auto& registry = *f.state.executor_registry;
  // Only the status is returned; what a change did is then read from the registry, not from the
  // reply.
  const auto put = [&](const std::string& name, const std::string& body) {
    return client.request("PUT", "/xyz/executors/" + name, kJson, body).status;
  };

  auto original = registry.get(ExecutorType::Claudecode);
  ASSERT_TRUE(original);
  ASSERT_EQ(put("claude_code", "{}"), 200);
  auto fresh = registry.get(ExecutorType::Claudecode);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, original) << "an empty change still puts a fresh adapter in place";
  EXPECT_EQ(fresh->executable_path(), "claude");

  ASSERT_EQ(put("claude_code", R"j({"enabled":false})j"), 200);
  EXPECT_FALSE(registry.get(ExecutorType::Claudecode));
  // The new path goes into the row while the registry stays empty for this type. Enabling the row
  // afterwards must bring up an adapter with that stored path.
  ASSERT_EQ(put("claude_code", R"j({"path":"/opt/claude"})j"), 200);
  EXPECT_FALSE(registry.get(ExecutorType::Claudecode)) << "a disabled row stays out";
  ASSERT_EQ(put("claude_code", R"j({"enabled":true})j"), 200);
  ASSERT_TRUE(registry.get(ExecutorType::Claudecode));
  EXPECT_EQ(registry.get(ExecutorType::Claudecode)->executable_path(), "/opt/claude");

  // Each row name reaches its own type.
  ASSERT_EQ(put("atomcode", R"j({"enabled":false})j"), 200);
  EXPECT_FALSE(registry.get(ExecutorType::Atomcode));
  // Disabling one row takes out its own type and no other.
  EXPECT_TRUE(registry.get(ExecutorType::Codex));

  // Refused changes leave the registry alone.
  auto before = registry.get(ExecutorType::Codex);
  // The number 1 is not accepted as a boolean. Comparing with the adapter held from before shows
  // that the refusals did not even replace it with an equal one.
  EXPECT_EQ(put("codex", R"j({"enabled":1})j"), 400);
  EXPECT_EQ(put("nope", R"j({"enabled":false})j"), 404);
  EXPECT_EQ(registry.get(ExecutorType::Codex), before);
}

TEST(ExecutorRoutesInProcessTest, TestThatOutlivesItsLimitIsLeftRunning) {
  test::TempDir dir;
  const fs::path pid_file = dir.path / "pid";
  // exec turns the shell into sleep under the same process id, so the id written to the file is
  // that of the process that is still running when the limit passes.
  write_program(dir.path / "hang", "echo started; echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  StateFixture f;
  // Written straight to the database without telling the registry. The trial still runs this
  // program, so it takes the path from the row.
  ASSERT_TRUE(db::update_executor(*f.state.db, "hermes", (dir.path / "hang").string(), std::nullopt, std::nullopt,
                                  std::nullopt));
  test::TestServer server(f.routes(std::chrono::seconds(1)));
  test::HttpClient client(server.port());

  const auto started = std::chrono::steady_clock::now();
  auto r = client.request("POST", "/xyz/executors/hermes/test");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 200);
  // The program did print "started", but a trial that times out returns no partial output.
  EXPECT_EQ(r.body, ok(R"j({"test_passed":false,"output":null,"error":"Execution timed out (1s)"})j"));
  // A little under the limit of one second, to leave room for timer rounding. It shows that the
  // answer waited for the limit.
  EXPECT_GE(took, std::chrono::milliseconds(900));

  // Not killed: still running after the answer; once it ends it is reaped, not left a zombie.
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Signal 0 is not delivered; it just asks whether the process can be signalled.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Ends the sleep at once instead of waiting out its 30 seconds, so that the reaping can be seen.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // A process that has ended keeps its /proc entry until its parent has waited for it, so the
  // entry goes away only after the reaping.
  const fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(5)))
      << "the timed-out child was not reaped";
}

// Trials wait on their programs without holding a thread: with four times as many trials as
// the server has workers, every program is started at once, and the executor list (database
// work) is answered before any trial has ended.
TEST(ExecutorRoutesInProcessTest, SlowTrialsNeverHoldUpTheOtherRoutes) {
  test::TempDir dir;
  // $0 is the script's path and $$ its process id, so each started program leaves a file of its
  // own, such as slow.started.1234, and exec keeps that id for the sleep.
  write_program(dir.path / "slow", "touch \"$0.started.$$\"; exec sleep 30");
  StateFixture f;
  ASSERT_TRUE(db::update_executor(*f.state.db, "hermes", (dir.path / "slow").string(), std::nullopt, std::nullopt,
                                  std::nullopt));
  http::ServerOptions options;
  options.worker_threads = 2;
  // Five seconds leave time to start the eight programs and fetch the list before the first trial
  // times out.
  test::TestServer server(f.routes(std::chrono::seconds(5)), options);

  constexpr int kTrials = 8;
  // Atomic because the trial threads add to both counters while the test thread reads answered.
  std::atomic<int> answered{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> trials;
  for (int i = 0; i < kTrials; ++i) {
    trials.emplace_back([&] {
      // Each thread has its own connection, so the requests do not queue behind one another in a
      // client. The client's 60 seconds are well above the trial limit, so the server's timeout
      // comes first.
      test::HttpClient client(server.port(), std::chrono::seconds(60));
      auto r = client.request("POST", "/xyz/executors/hermes/test");
      // The comparison adds 1 when the body is the timeout answer and 0 otherwise.
      timed_out += r.body == ok(R"j({"test_passed":false,"output":null,"error":"Execution timed out (5s)"})j");
      ++answered;
    });
  }
  auto started = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path))
      n += e.path().filename().string().starts_with("slow.started.");
    return n;
  };
  // An answered trial ends the wait as well. If trials are held up, the test then reaches the
  // checks below and reports it there.
  ASSERT_TRUE(test::eventually([&] { return started() == kTrials || answered > 0; }));
  test::HttpClient client(server.port(), std::chrono::seconds(60));
  auto listed = client.request("GET", "/xyz/executors");
  // Read right after the list has come and before the joins, as all the trials are answered by the
  // time the threads are joined.
  const int answered_before = answered.load();
  for (auto& t : trials) t.join();
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(answered_before, 0) << "the list or a trial waited for a thread";
  EXPECT_EQ(started(), kTrials);
  EXPECT_EQ(timed_out.load(), kTrials);
  // Timed-out programs are left running, so the test ends them itself. "slow.started." has 13
  // characters, and the process id follows it in the file name.
  for (const auto& e : fs::directory_iterator(dir.path)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("slow.started.")) ::kill(std::stoi(name.substr(13)), SIGKILL);
  }
}

TEST(ExecutorRoutesInProcessTest, VersionCheckGivesTheChildNoInput) {
  // Our own standard input is an open pipe with nothing in it; the child must not share it.
  test::TempDir dir;
  const fs::path record = dir.path / "record.jsonl";
  int fds[2];
  // The write end stays open during the check. A child that shared this input would wait on it,
  // whereas an input of its own lets it read the end at once.
  ASSERT_EQ(::pipe(fds), 0);
  // The real standard input is kept here and put back after the check, because descriptor 0
  // belongs to the whole test process.
  const int saved_stdin = ::dup(0);
  ASSERT_GE(::dup2(fds[0], 0), 0);
  ::setenv("ZUB_FAKE_RECORD", record.c_str(), 1);
  // Called directly, without a server, so that the program is started by the process whose input
  // was just replaced.
  auto result = handlers::run_version_check(ZUB_FAKES_DIR "/fake_agent", std::chrono::seconds(10));
  ::unsetenv("ZUB_FAKE_RECORD");
  ::dup2(saved_stdin, 0);
  for (int fd : {saved_stdin, fds[0], fds[1]}) ::close(fd);

  // The text after << is evaluated only when the check fails, so the empty error is not read on
  // success.
  EXPECT_FALSE(result.error.has_value()) << *result.error;
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(json::parse(line)["stdin"], "eof") << line;
}

// detect_binary with a chosen home folder and PATH; both restored afterwards.
class DetectBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset PATH leaves the optional empty, which TearDown keeps apart from a PATH that is set
    // but empty.
    if (const char* p = std::getenv("PATH")) saved_path_ = p;
    // The lookup reads home_ when it is called, so a test can change the home folder midway.
    set_home_dir_lookup([this] { return home_; });
  }
  void TearDown() override {
    // The lookup holds a pointer to this fixture, so it must be taken out before the fixture is
    // destroyed.
    set_home_dir_lookup({});
    if (saved_path_)
      ::setenv("PATH", saved_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  test::TempDir dir_;
  // Empty means that no home folder is known.
  std::optional<std::string> home_;
  std::optional<std::string> saved_path_;
};

TEST_F(DetectBinaryTest, LookupRules) {
  const std::string d = dir_.path.string();
  write_program(dir_.path / "a" / "agent", "true");
  write_program(dir_.path / "b" / "agent", "true");
  write_program(dir_.path / "first" / "agent", "true", fs::perms::owner_read);  // not executable
  fs::create_directories(dir_.path / "dironly" / "agent");                      // a folder of that name
  write_program(dir_.path / "home" / "bin" / "agent", "true");
  write_program(dir_.path / "homeother" / "x", "true");
  ::setenv("PATH", (":" + d + "/first:" + d + "/dironly:" + d + "/b:" + d + "/a").c_str(), 1);
  // homeother sits beside this folder, and its name is this one with "other" added, which the
  // "~other" check needs.
  home_ = d + "/home";

  using handlers::BinaryLookup;
  using handlers::detect_binary;
  // The search passes over the empty entry, the file without execute permission and the folder
  // called agent. It then stops at b, which comes before a in PATH.
  EXPECT_EQ(detect_binary("agent"), (BinaryLookup{true, d + "/b/agent"}));
  EXPECT_EQ(detect_binary("~/bin/agent"), (BinaryLookup{true, d + "/home/bin/agent"}));
  // Only the "~" is replaced by the home folder's text, so "~other/x" becomes .../home + other/x.
  // It is not read as the home of a user called other.
  EXPECT_EQ(detect_binary("~other/x"), (BinaryLookup{true, d + "/homeother/x"}));
  EXPECT_EQ(detect_binary(d + "/first/agent"), (BinaryLookup{true, d + "/first/agent"})) << "any entry on disk";
  EXPECT_EQ(detect_binary(d + "/nothing"), BinaryLookup{});
  // The blank is part of the name; "agent" alone would have been found.
  EXPECT_EQ(detect_binary("agent x"), BinaryLookup{});
  // The length of 7 keeps the zero byte and the x in the string. Without it the name would end at
  // "agent" and be found.
  EXPECT_EQ(detect_binary(std::string("agent\0x", 7)), BinaryLookup{});

  home_ = std::nullopt;
  EXPECT_EQ(detect_binary("~/bin/agent"), BinaryLookup{}) << "left as a relative path";
  ::unsetenv("PATH");
  // Without PATH a bare name is not found; no default list of folders takes its place.
  EXPECT_EQ(detect_binary("agent"), BinaryLookup{});
}

}  // namespace zub::executor_routes_test
