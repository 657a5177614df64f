// The execution routes' refusals that need control over the server's parts: the route table
// over an in-process state whose registry, database and task manager the test sets up.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "adapters/executor_registry.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "handlers/routes.hpp"
#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "support/eventually.hpp"
#include "support/in_process_app.hpp"

namespace zub::execution_refusals_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The expected text is compared with replies byte for byte. nlohmann::json keeps object keys
// sorted and dump() adds no spaces, so the result reads {"code":40001,"data":null,"message":"Not
// found"} whatever order the keys are given in here.
std::string error_body(int code, const std::string& message) {
  return Json{{"code", code}, {"data", nullptr}, {"message", message}}.dump();
}

// Each test gets its own temp directory, database file and server. The routes and the direct
// database calls work on the same state, so a test can put a record into a chosen condition, post
// to a route and then read back what was stored.
class ExecutionRefusalsTest : public ::testing::Test {
 protected:
  // The link to the fake agent is only created here, not registered: a test that needs a working
  // executor calls register_fake_claude itself.
  void SetUp() override {
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_.path / "claude");
    server_ = std::make_unique<test::TestServer>(app_.routes());
    auto todo = db::create_todo(*state_.db, "t", "the todo's prompt");
    ASSERT_TRUE(todo);
    todo_id_ = *todo;
  }

  void TearDown() override {
    // Runs a test started end before the runtime goes.
    EXPECT_TRUE(test::eventually([&] { return state_.task_manager->get_all_task_infos().empty(); }));
    // The server goes before the runtime, so that no route is still being served over a state
    // whose runtime is gone.
    server_.reset();
    state_.runtime.reset();
  }

  // Registration takes the name claude_code, while records carry claudecode; the "row name" case
  // below depends on that difference.
  void register_fake_claude() {
    ASSERT_TRUE(state_.executor_registry->register_by_name("claude_code", (dir_.path / "claude").string()));
  }

  // A record of the todo with the given columns (SQL values), created running with a task id.
  std::int64_t add_record(const std::string& assignments) {
    // The defaults matter to callers: executor claudecode and a task id are set, so a test
    // overrides just the columns it is about.
    auto id = db::create_execution_record(*state_.db, todo_id_, "claude", "claudecode", "manual", "task-of-record",
                                          std::nullopt, std::nullopt);
    EXPECT_TRUE(id);
    // The assignments go into the statement as they are, so callers quote their own strings. With
    // an empty text no update runs and the record stays running.
    if (!assignments.empty()) sql("UPDATE execution_records SET " + assignments + " WHERE id = " + std::to_string(*id));
    return *id;
  }

  void sql(const std::string& text) { ASSERT_TRUE(state_.db->exec(text)) << text; }

  test::HttpResponse post(const std::string& target, const std::string& body) {
    return test::http_request(server_->port(), "POST", target, {{"Content-Type", "application/json"}}, body);
  }

  // Execution records of every todo.
  std::int64_t record_count() {
    auto row = state_.db->query_row("SELECT COUNT(*) AS n FROM execution_records");
    EXPECT_TRUE(row && *row);
    // The outer check is for a failed query, the inner one for a missing row. Either gives -1,
    // which no expected count equals.
    return row && *row ? (*row)->get<std::int64_t>("n").value_or(-1) : -1;
  }

  test::TempDir dir_;
  test::InProcessApp app_{test::InProcessApp::open_database((dir_.path / "data.db").string())};
  handlers::AppState& state_ = app_.state;
  std::unique_ptr<test::TestServer> server_;
  std::int64_t todo_id_ = 0;
};

// The count shows that the refusal comes without leaving an execution record behind.
TEST_F(ExecutionRefusalsTest, NoExecutorAtAllStartsNothing) {
  auto r = post("/xyz/execute", R"({"todo_id":)" + std::to_string(todo_id_) + R"(,"executor":"codex"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error_body(50001, "Failed to start execution"));
  EXPECT_EQ(record_count(), 0);
}

TEST_F(ExecutionRefusalsTest, ResumeChecksInOrder) {
  register_fake_claude();
  // These two are registered so that their refusal cannot come from a missing registry entry, as
  // it does for kimi. The paths need not exist, since the resume is refused before anything is
  // launched.
  ASSERT_TRUE(state_.executor_registry->register_by_name("codex", "/nonexistent/codex"));
  ASSERT_TRUE(state_.executor_registry->register_by_name("atomcode", "/nonexistent/atomcode"));
  const auto other_todo = *db::create_todo(*state_.db, "gone", "p");

  struct Case {
    std::string name;
    // Applied over the defaults of add_record, so a case that names no executor has claudecode.
    std::string assignments;  // of a new record of the test's todo
    std::string body;
    int status;
    // Left empty when only the status is compared.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"body first", "", R"({"message":5})", 400, ""},
      {"running", "", "{}", 400, error_body(40002, "Cannot resume a running execution")},
      {"no executor", "status = 'failed', executor = NULL", "{}", 400, error_body(40002, "Unknown executor type")},
      {"empty executor", "status = 'failed', executor = ''", "{}", 400, error_body(40002, "Unknown executor type")},
      {"row name", "status = 'success', executor = 'claude_code'", "{}", 400,
       error_body(40002, "Unknown executor type")},
      {"not registered", "status = 'failed', executor = 'kimi'", "{}", 500,
       error_body(50001, "Executor not found in registry")},
      {"codex", "status = 'success', executor = 'codex'", "{}", 400,
       error_body(40002, "This executor does not support resuming conversations")},
      {"atomcode", "status = 'success', executor = 'atomcode'", "[\"go on\"]", 400,
       error_body(40002, "This executor does not support resuming conversations")},
      {"todo gone", "status = 'success', todo_id = " + std::to_string(other_todo), "{}", 404,
       error_body(40001, "Not found")},
      {"no session", "status = 'failed', session_id = NULL, task_id = NULL", "{}", 400,
       error_body(40002, "No session_id found for this execution record")},
  };
  ASSERT_TRUE(db::delete_todo(*state_.db, other_todo));
  for (const auto& c : cases) {
    const auto id = add_record(c.assignments);
    auto r = post("/xyz/execution-records/" + std::to_string(id) + "/resume", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
  }
  // Record 1 belongs to the first case and is still running. An empty body and an empty array are
  // expected to get code 40002, as {} does in the "running" case.
  EXPECT_TRUE(post("/xyz/execution-records/1/resume", "").body.find("40002") != std::string::npos);
  EXPECT_TRUE(post("/xyz/execution-records/1/resume", "[]").body.find("40002") != std::string::npos);
  // The loop adds one record per case, ten in all, so an eleventh would mean a resume had started.
  // This has to be checked before the successful resume below adds its own.
  EXPECT_EQ(record_count(), static_cast<std::int64_t>(cases.size())) << "no refusal starts an execution";

  // A record that never got a session id continues the session named by its task id.
  const auto task_only = add_record("status = 'failed', session_id = NULL, task_id = 'task-only'");
  // An explicit null message counts as no message, so the new record's resume_message has no
  // value.
  auto r = post("/xyz/execution-records/" + std::to_string(task_only) + "/resume", "{\"message\":null}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto resumed_id = Json::parse(r.body)["data"]["record_id"].get<std::int64_t>();
  auto resumed = db::get_execution_record(*state_.db, resumed_id);
  ASSERT_TRUE(resumed && *resumed);
  // The old record's task id must reach both the new record's session_id and the command line the
  // agent is started with.
  EXPECT_EQ((*resumed)->session_id, "task-only");
  EXPECT_FALSE((*resumed)->resume_message.has_value());
  EXPECT_NE((*resumed)->command.find("--resume task-only"), std::string::npos) << (*resumed)->command;
}

TEST_F(ExecutionRefusalsTest, FailedFinalWritesAreInternalErrors) {
  // A running record whose task nobody knows, and a database that refuses to finish records.
  const auto id = add_record("");
  // The trigger fires just for updates that set status, and ABORT undoes the statement, so the
  // record is still running when the second route tries it.
  sql("CREATE TRIGGER refuse_finish BEFORE UPDATE OF status ON execution_records "
      "BEGIN SELECT RAISE(ABORT, 'finish refused'); END");
  const std::string body = R"({"record_id":)" + std::to_string(id) + "}";
  for (const char* route : {"/xyz/execute/stop", "/xyz/execute/force-fail"}) {
    auto r = post(route, body);
    EXPECT_EQ(r.status, 500) << route;
    // With exceptions turned off, a reply that is not JSON gives a discarded value and fails the
    // assertion below with the body shown, instead of throwing.
    auto reply = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << r.body;
    EXPECT_EQ(reply["code"], 50001) << route;
    // The database's own error text has to reach the client in the message.
    EXPECT_NE(reply["message"].get<std::string>().find("finish refused"), std::string::npos) << r.body;
  }
  sql("DROP TRIGGER refuse_finish");
  auto record = db::get_execution_record(*state_.db, id);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->status, ExecutionStatus::running);
}

}  // namespace zub::execution_refusals_test
