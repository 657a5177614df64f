// The execution routes against a running zub server whose Claude Code program is the fake
// agent: start with the event stream followed to the end, stop and force-fail, resume, and the
// record queries with their paging.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "db/execution.hpp"
#include "db/todo.hpp"
#include "support/running_server.hpp"

namespace zub::execution_routes_test {

using running_server::group_alive;
using running_server::Json;
using running_server::Reply;
using running_server::RunningServer;
using test::eventually;

// Only lower-case hex passes. The third group must start with 4 (the version) and the fourth with
// 8, 9, a or b (the variant), so a random id of another UUID version does not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Exactly three fraction digits and a closing Z are required, so a time in whole seconds or with a
// numeric offset does not match.
const std::regex kTimestamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");

// Replies are compared with this as raw text, so key order and spacing count as well as the
// values.
std::string ok_null() { return R"({"code":0,"data":null,"message":"ok"})"; }

// dump() escapes the message and writes no spaces. The keys code, data, message are already in
// alphabetical order, so the text comes out the same whether the object sorts its keys or keeps
// them as inserted.
std::string error_body(int code, const std::string& message) {
  return Json{{"code", code}, {"data", nullptr}, {"message", message}}.dump();
}

// Each test gets a new fixture object and with it a server of its own. The exact checks depend on
// that: an empty Sync at connect, running lists with no or one entry, and counts of agent runs.
class ExecutionRoutesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on against a server
  // that did not come up; the server's log explains why.
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.log(); }

  // POST /xyz/execute; the record id and task id of a started execution.
  std::pair<std::int64_t, std::string> execute(const std::string& body) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. A
    // refused start therefore returns id 0, and callers assert that record_id is above 0 before
    // they go on.
    Reply r = server.post("/xyz/execute", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Matched against the raw text, which a parsed reply could not show: record_id is a bare
    // number, task_id a non-empty string, and nothing follows them in data.
    const std::regex shape(R"(^\{"code":0,"data":\{"record_id":\d+,"task_id":"[^"]+"\},"message":"ok"\}$)");
    EXPECT_TRUE(std::regex_match(r.body, shape)) << r.body;
    if (r.status != 200) return {0, ""};
    return {r.json["data"]["record_id"].get<std::int64_t>(), r.json["data"]["task_id"].get<std::string>()};
  }

  // The fake agent's run whose arguments carry the task id (as new or resumed session).
  Json run_with_session(const std::string& session, const std::string& flag) {
    // The reply to a start can arrive before the agent has written down its arguments, so the runs
    // are polled. On a timeout the expectation fails and the result stays null.
    Json found;
    EXPECT_TRUE(eventually([&] {
      for (const Json& run : server.fake_runs()) {
        const auto& argv = run["argv"];
        // Comparing i + 1 with the size keeps argv[i + 1] in range when the flag is the last
        // argument, and avoids the wrap-around that size() - 1 would give for an empty list.
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
          if (argv[i] == flag && argv[i + 1] == session) found = run;
        }
      }
      return !found.is_null();
    })) << flag
        << " " << session;
    return found;
  }

  Todo todo(std::int64_t id) {
    auto t = db::get_todo(server.db(), id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : Todo{};
  }

  RunningServer server;
};

TEST_F(ExecutionRoutesTest, ExecuteFollowsTheEventStreamToFinishedAndStoresTheRecord) {
  const auto workspace = server.home() / "ws";
  std::filesystem::create_directories(workspace);
  const auto todo_id = server.add_todo("Fix build", "the todo's own prompt");
  // add_todo takes just a title and a prompt, so the workspace is set by a full update that
  // repeats both. The run's cwd is compared with this folder further down.
  ASSERT_TRUE(db::update_todo_full(server.db(), todo_id, "Fix build", "the todo's own prompt", TodoStatus::pending,
                                   std::nullopt, std::nullopt, std::nullopt, workspace.string(), std::nullopt));

  // The socket is opened before the execution starts. A client that connects later gets the
  // running task in its Sync message, as the stop test shows, and could not check for Started as
  // the first event.
  test::WsClient ws(server.port(), "/xyz/events");
  ASSERT_EQ(ws.response().status, 101);
  // Reading the Sync message here also takes it off the stream, so the loop below sees task events
  // alone.
  ASSERT_EQ(ws.read_text().value_or(""), R"({"type":"Sync","tasks":[]})");

  // In the raw string \n is a JSON escape that the server decodes to a line break. The message is
  // thus two blanks, "hi", two blanks and a newline, and the agent must get just "hi".
  const auto [record_id, task_id] = execute(R"({"todo_id":)" + std::to_string(todo_id) + R"(,"message":"  hi  \n"})");
  ASSERT_GT(record_id, 0);
  EXPECT_TRUE(std::regex_match(task_id, kUuidV4)) << task_id;

  // Started first, then the run's output, then Finished; every event of this task.
  std::vector<Json> events;
  // The loop ends at Finished, or when no more text comes. In the second case the last event is of
  // another type and the check on events.back() fails.
  while (auto text = ws.read_text()) {
    Json event = Json::parse(*text);
    ASSERT_EQ(event["task_id"], task_id) << *text;
    events.push_back(event);
    if (event["type"] == "Finished") break;
  }
  // Three is the smallest full sequence: Started, one Output, Finished. The assertion also guards
  // front() and back() below, which are undefined on an empty vector.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"type", "Started"},
                                  {"task_id", task_id},
                                  {"todo_id", todo_id},
                                  {"todo_title", "Fix build"},
                                  {"executor", "claudecode"}}));
  const Json& finished = events.back();
  EXPECT_EQ(finished["type"], "Finished");
  EXPECT_EQ(finished["success"], true);
  EXPECT_EQ(finished["result"], "done");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) { return e["type"] == "Output"; }));

  // This copy is kept for the whole-object comparison with the session listing at the end of the
  // test.
  const Json record = server.finished_record(record_id);
  EXPECT_EQ(record["id"], record_id);
  EXPECT_EQ(record["todo_id"], todo_id);
  EXPECT_EQ(record["status"], "success");
  EXPECT_EQ(record["result"], "done");
  EXPECT_EQ(record["model"], "fake-model");
  EXPECT_EQ(record["usage"]["input_tokens"], 120);
  EXPECT_EQ(record["usage"]["output_tokens"], 45);
  EXPECT_DOUBLE_EQ(record["usage"]["total_cost_usd"].get<double>(), 0.0125);
  EXPECT_EQ(record["executor"], "claudecode");
  EXPECT_EQ(record["trigger_type"], "manual");
  EXPECT_EQ(record["task_id"], task_id);
  // A first run uses its task id as session id. A resumed run has a task id of its own but keeps
  // the first run's session, as the resume test checks.
  EXPECT_EQ(record["session_id"], task_id);
  // The key is absent, not null, when the run was not a resume.
  EXPECT_FALSE(record.contains("resume_message"));
  EXPECT_TRUE(std::regex_match(record["finished_at"].get<std::string>(), kTimestamp));
  // The logs field is a string that itself holds JSON, so it needs a second parse.
  const Json logs = Json::parse(record["logs"].get<std::string>());
  ASSERT_TRUE(logs.is_array());
  EXPECT_GE(logs.size(), 4u) << logs.dump();

  // The agent ran in the workspace on the trimmed message, as a new session named by the task.
  const Json run = run_with_session(task_id, "--session-id");
  EXPECT_EQ(run["cwd"], workspace.string());
  EXPECT_EQ(run["argv"].back(), "hi");

  EXPECT_TRUE(eventually([&] { return todo(todo_id).status == TodoStatus::completed; }));
  EXPECT_FALSE(todo(todo_id).task_id.has_value());
  EXPECT_EQ(server.get("/xyz/execution-records/running").body, R"({"code":0,"data":[],"message":"ok"})");
  EXPECT_EQ(server.get("/xyz/running-todos").body, R"({"code":0,"data":[],"message":"ok"})");
  Reply by_session = server.get("/xyz/execution-records/session/" + task_id);
  ASSERT_EQ(by_session.json["data"].size(), 1u) << by_session.body;
  // Whole-object equality: the session listing returns a record in the same form as the
  // single-record route.
  EXPECT_EQ(by_session.json["data"][0], record);
  EXPECT_EQ(server.get("/xyz/execution-records/session/nope").body, R"({"code":0,"data":[],"message":"ok"})");
}

TEST_F(ExecutionRoutesTest, ReaderGetsEveryEntryOfABurstAndTheFinishedEvent) {
  // The agent prints its lines as fast as it can: far more than the event channel keeps.
  constexpr int kLines = 3000;
  // The prompt carries the fake agent's instructions, here the long scenario with 3000 lines.
  const auto todo_id = server.add_todo("burst", "[[fake:scenario=long;lines=" + std::to_string(kLines) + "]]");
  // Connected before the start, so that the run's first entry, "Starting claudecode", is among the
  // contents compared below.
  test::WsClient ws(server.port(), "/xyz/events");
  ASSERT_EQ(ws.response().status, 101);
  ASSERT_TRUE(ws.read_text());  // Sync

  const auto [record_id, task_id] = execute(R"({"todo_id":)" + std::to_string(todo_id) + "}");
  ASSERT_GT(record_id, 0);
  std::vector<std::string> contents;
  bool finished = false;
  // Each read may wait up to 60 seconds. An empty result means the stream ended early, which
  // leaves finished false and makes the check below report how far it got.
  while (auto text = ws.read_text(std::chrono::seconds(60))) {
    const Json event = Json::parse(*text);
    if (event["type"] == "Output") contents.push_back(event["entry"]["content"]);
    if (event["type"] == "Finished") {
      finished = true;
      break;
    }
  }
  EXPECT_TRUE(finished) << "connection ended after " << contents.size() << " entries";
  const Json logs = Json::parse(server.finished_record(record_id)["logs"].get<std::string>());
  // The stored entries, between the run's own first and last lines (which are not stored).
  ASSERT_EQ(contents.size(), logs.size() + 2);
  // The two entries that the log lacks frame the stream: the start line comes first and the
  // "Executor finished" line last.
  EXPECT_EQ(contents.front(), "Starting claudecode");
  EXPECT_TRUE(contents.back().starts_with("Executor finished")) << contents.back();
  // The start line shifts the stream by one, so logs[0] pairs with contents[1] and the last stored
  // entry with the one before "Executor finished". ASSERT stops at the first difference instead of
  // reporting thousands of shifted lines.
  for (std::size_t i = 0; i < logs.size(); ++i) ASSERT_EQ(contents[i + 1], logs[i]["content"]) << i;
  EXPECT_EQ(std::count(contents.begin(), contents.end(), "line " + std::to_string(kLines)), 1);
}

TEST_F(ExecutionRoutesTest, ExecutePromptIsTheTrimmedMessageOrElseTheTodosPrompt) {
  const auto todo_id = server.add_todo("t", "own prompt");
  const std::string id = std::to_string(todo_id);
  struct Case {
    std::string body;
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {R"({"todo_id":)" + id + R"(,"message":" \t "})", "own prompt"},
      {R"({"todo_id":)" + id + R"(,"message":""})", "own prompt"},
      {R"({"todo_id":)" + id + R"(,"message":null})", "own prompt"},
      {R"({"todo_id":)" + id + "}", "own prompt"},
      {R"({"todo_id":)" + id + R"(,"message":"\u3000use {{name}} as is\n"})", "use {{name}} as is"},
  };
  // Each run is waited for before the next begins, so the runs do not overlap and the count of
  // runs taken after the loop is stable.
  for (const auto& c : cases) {
    const auto [record_id, task_id] = execute(c.body);
    ASSERT_GT(record_id, 0) << c.body;
    EXPECT_EQ(run_with_session(task_id, "--session-id")["argv"].back(), c.prompt) << c.body;
    EXPECT_EQ(server.finished_record(record_id)["status"], "success") << c.body;
  }

  // Refusals start nothing.
  struct Refusal {
    std::string body;
    int status;
    std::string message_start;
  };
  const std::vector<Refusal> refusals = {
      {R"({"message":"x"})", 400, "Failed to deserialize the JSON body into the target type: missing field `todo_id`"},
      {R"({"todo_id":")" + id + R"("})", 400, "Failed to deserialize the JSON body into the target type: todo_id: "},
      {R"({"todo_id":999999})", 400, "Todo 999999 not found"},
  };
  // The count is taken once the accepted runs have ended and compared again at the end of the
  // test, so any agent started by a refused request would show.
  const auto runs = server.fake_runs().size();
  for (const auto& r : refusals) {
    Reply reply = server.post("/xyz/execute", r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.json["code"], 40002) << r.body;
    EXPECT_TRUE(reply.json["message"].get<std::string>().starts_with(r.message_start)) << reply.body;
  }
  ASSERT_TRUE(db::delete_todo(server.db(), todo_id));
  Reply deleted = server.post("/xyz/execute", R"({"todo_id":)" + id + "}");
  EXPECT_EQ(deleted.body, error_body(40002, "Todo " + id + " not found"));
  auto page = db::get_execution_records(server.db(), todo_id, 1, 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->second, cases.size());
  EXPECT_EQ(server.fake_runs().size(), runs);
}

TEST_F(ExecutionRoutesTest, StopKillsTheWholeProcessGroupAndFailsTheRecord) {
  // The agent sleeps for a minute, far longer than the test needs, and starts a child, so that
  // stopping has more than one process to end.
  const auto todo_id = server.add_todo("long", "[[fake:scenario=sleep;ms=60000;child=1]]");
  const auto [record_id, task_id] = execute(R"({"todo_id":)" + std::to_string(todo_id) + "}");
  ASSERT_GT(record_id, 0);
  // Waiting for the run's own notes gives the process group id, which the start reply does not
  // carry.
  const Json run = run_with_session(task_id, "--session-id");
  ASSERT_TRUE(run.contains("child_pid")) << run.dump();
  const int pgid = run["pgid"].get<int>();
  // Checked while the run is alive; without it, the later check that the group is gone could pass
  // for a group that never existed.
  ASSERT_TRUE(group_alive(pgid));
  // The agent's first lines are stored before the stop.
  ASSERT_TRUE(eventually(
      [&] { return server.record(record_id)["logs"].get<std::string>().find("sleeping") != std::string::npos; }));

  // This client connects during the run, so the task reaches it in the Sync list and not as a
  // Started event.
  test::WsClient ws(server.port(), "/xyz/events");
  ASSERT_EQ(ws.response().status, 101);
  const Json sync = Json::parse(ws.read_text().value_or("{}"));
  ASSERT_EQ(sync["tasks"].size(), 1u) << sync.dump();
  EXPECT_EQ(sync["tasks"][0]["task_id"], task_id);

  // Both running lists show it; a running record cannot be resumed.
  Reply running = server.get("/xyz/execution-records/running");
  ASSERT_EQ(running.json["data"].size(), 1u) << running.body;
  EXPECT_EQ(running.json["data"][0]["id"], record_id);
  Reply running_todos = server.get("/xyz/running-todos");
  ASSERT_EQ(running_todos.json["data"].size(), 1u) << running_todos.body;
  EXPECT_EQ(running_todos.json["data"][0]["task_id"], task_id);
  EXPECT_EQ(server.post("/xyz/execution-records/" + std::to_string(record_id) + "/resume", "{}").body,
            error_body(40002, "Cannot resume a running execution"));

  // The record is read straight after this reply without polling, so the route must have written
  // the failed state before it answers.
  Reply stopped = server.post("/xyz/execute/stop", R"({"record_id":)" + std::to_string(record_id) + "}");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, ok_null());

  const Json record = server.record(record_id);
  EXPECT_EQ(record["status"], "failed");
  // The record keeps the stop route's own text, while the Finished event below carries the run
  // task's "Task was cancelled by user".
  EXPECT_EQ(record["result"], "任务已被手动停止");
  EXPECT_TRUE(record["usage"].is_null());
  EXPECT_TRUE(record["model"].is_null());
  EXPECT_TRUE(std::regex_match(record["finished_at"].get<std::string>(), kTimestamp)) << record.dump();

  // The run task kills the group, cancels the todo and reports the end.
  std::vector<Json> events;
  // The socket was open before the stop, so the cancel message and Finished are both on this
  // stream, perhaps after output that was still on its way.
  while (auto text = ws.read_text()) {
    events.push_back(Json::parse(*text));
    if (events.back()["type"] == "Finished") break;
  }
  // Guards the back() calls below, which are undefined on an empty vector.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["success"], false);
  EXPECT_EQ(events.back()["result"], "Task was cancelled by user");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Json& e) {
    return e["type"] == "Output" && e["entry"]["content"] == "Execution cancelled by user";
  }));
  EXPECT_TRUE(eventually([&] { return !group_alive(pgid); }));
  EXPECT_TRUE(eventually([&] { return todo(todo_id).status == TodoStatus::cancelled; }));
  EXPECT_FALSE(todo(todo_id).task_id.has_value());

  // The stored entries stay, each once; the stop wrote none of its own.
  const Json logs = Json::parse(server.record(record_id)["logs"].get<std::string>());
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const Json& e) { return e["content"] == "sleeping"; }), 1)
      << logs.dump();

  // Only a running record can be stopped or force-failed.
  const std::string id = std::to_string(record_id);
  EXPECT_EQ(server.post("/xyz/execute/stop", R"({"record_id":)" + id + "}").body,
            error_body(40002, "Execution record is not running"));
  // The id is sent as a one-element array, a form both routes take besides the object. The answer
  // is about the record's state, which shows that the body was understood.
  EXPECT_EQ(server.post("/xyz/execute/force-fail", "[" + id + "]").body,
            error_body(40002, "Execution record is not running"));
  // Both routes refuse alike. An unknown record gives code 40002 here, unlike the resume and
  // single-record routes, which answer 40001.
  for (const char* route : {"/xyz/execute/stop", "/xyz/execute/force-fail"}) {
    EXPECT_EQ(server.post(route, R"({"record_id":999999})").body, error_body(40002, "Execution record not found"))
        << route;
    // The array form needs an element; an empty one is a bad request.
    Reply empty = server.post(route, "[]");
    EXPECT_EQ(empty.status, 400) << route;
    EXPECT_EQ(empty.json["code"], 40002) << route;
  }
}

TEST_F(ExecutionRoutesTest, RunningRecordsWithoutALiveTask) {
  const auto todo_id = server.add_todo("orphan", "p");
  // Makes a record that has a task id but no run behind it. Logs, usage and model are filled by
  // SQL so that the checks can tell a field that was kept from one that was cleared.
  auto record_with_task = [&](const std::string& task_id) {
    auto id = db::create_execution_record(server.db(), todo_id, "claude", "claudecode", "manual", task_id, std::nullopt,
                                          std::nullopt);
    EXPECT_TRUE(id);
    server.sql(
        "UPDATE execution_records SET logs = '[{\"timestamp\":\"t\",\"type\":\"text\",\"content\":\"kept\"}]', "
        "usage = '{\"input_tokens\":1}', model = 'm' WHERE id = " +
        std::to_string(*id));
    return *id;
  };

  // Without a task id only force-fail clears the record; it signals nothing.
  const auto taskless = record_with_task("x");
  // The record is created with a task id, so the null has to be set afterwards.
  server.sql("UPDATE execution_records SET task_id = NULL WHERE id = " + std::to_string(taskless));
  const std::string taskless_body = R"({"record_id":)" + std::to_string(taskless) + "}";
  // The refused stop must leave the record running, or the force-fail that follows would be
  // refused too.
  EXPECT_EQ(server.post("/xyz/execute/stop", taskless_body).body,
            error_body(40002, "No task_id found for this execution record"));
  Reply forced = server.post("/xyz/execute/force-fail", taskless_body);
  EXPECT_EQ(forced.status, 200);
  EXPECT_EQ(forced.body, ok_null());
  Json record = server.record(taskless);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["result"], "手动终止");
  EXPECT_TRUE(std::regex_match(record["finished_at"].get<std::string>(), kTimestamp));
  // The planted model "m" survives here, whereas the stop further down clears both model and
  // usage.
  EXPECT_EQ(record["model"], "m") << "force-fail writes status, result and finished_at only";

  // A task id the server does not know: stop logs it and still fails the record; the todo keeps
  // its status and task id.
  ASSERT_TRUE(db::start_todo_execution(server.db(), todo_id, "no-such-task"));
  const auto unknown = record_with_task("no-such-task");
  // The array form again, this time on a stop that succeeds.
  Reply stopped = server.post("/xyz/execute/stop", "[" + std::to_string(unknown) + "]");
  EXPECT_EQ(stopped.body, ok_null());
  record = server.record(unknown);
  EXPECT_EQ(record["status"], "failed");
  EXPECT_EQ(record["result"], "任务已被手动停止");
  EXPECT_TRUE(record["usage"].is_null());
  EXPECT_TRUE(record["model"].is_null());
  // The planted entry is still there and the stop added none.
  EXPECT_EQ(Json::parse(record["logs"].get<std::string>()).size(), 1u);
  EXPECT_EQ(todo(todo_id).status, TodoStatus::running);
  EXPECT_EQ(todo(todo_id).task_id, "no-such-task");
  const std::string log = server.log();
  // Each text is searched for as a part of the log, so whatever precedes the level on a log line
  // does not matter.
  for (const std::string& line : std::vector<std::string>{
           "INFO zub::handlers::execution: Stopping execution record: " + std::to_string(unknown),
           "INFO zub::handlers::execution: Stopping execution record " + std::to_string(unknown) +
               " with task_id: no-such-task",
           "WARN zub::handlers::execution: Task no-such-task was not found in task manager (may have already finished)",
           "INFO zub::handlers::execution: Successfully stopped execution record " + std::to_string(unknown)}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ExecutionRoutesTest, ResumeContinuesTheSessionWithTheNewMessage) {
  const auto todo_id = server.add_todo("chat", "first prompt");
  const auto [first, first_task] = execute(R"({"todo_id":)" + std::to_string(todo_id) + "}");
  ASSERT_GT(first, 0);
  // A full copy, compared at the end of the resume to show that the old record was left untouched.
  const Json before = server.finished_record(first);
  ASSERT_EQ(before["status"], "success");
  ASSERT_TRUE(eventually([&] { return todo(todo_id).status == TodoStatus::completed; }));

  // The blanks around the message are trimmed for the agent as well as for the stored
  // resume_message.
  Reply resumed = server.post("/xyz/execution-records/" + std::to_string(first) + "/resume", R"({"message":" more "})");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  const auto second = resumed.json["data"]["record_id"].get<std::int64_t>();
  const auto second_task = resumed.json["data"]["task_id"].get<std::string>();
  // A resume is an execution of its own, with a new record and a new task id; what ties the two
  // together is the session.
  EXPECT_NE(second, first);
  EXPECT_NE(second_task, first_task);

  // The agent gets the first run's task id after --resume, since that id named the session, and
  // not the new task id.
  const Json run = run_with_session(first_task, "--resume");
  EXPECT_EQ(run["argv"].back(), "more");
  const Json record = server.finished_record(second);
  EXPECT_EQ(record["status"], "success");
  EXPECT_EQ(record["resume_message"], "more");
  EXPECT_EQ(record["session_id"], first_task);
  EXPECT_EQ(record["task_id"], second_task);
  EXPECT_EQ(record["trigger_type"], "manual");
  EXPECT_EQ(server.record(first), before) << "the resumed record is not changed";

  // Both belong to the session, oldest first.
  Reply session = server.get("/xyz/execution-records/session/" + first_task);
  ASSERT_EQ(session.json["data"].size(), 2u) << session.body;
  EXPECT_EQ(session.json["data"][0]["id"], first);
  EXPECT_EQ(session.json["data"][1]["id"], second);

  // Without a message: the todo's own prompt, no resume message.
  Reply plain = server.post("/xyz/execution-records/" + std::to_string(second) + "/resume", "{}");
  // This resumes the second record, itself a resume. The session is still the first task's, so a
  // chain of resumes stays in one session.
  ASSERT_EQ(plain.status, 200) << plain.body;
  const Json third = server.finished_record(plain.json["data"]["record_id"].get<std::int64_t>());
  EXPECT_FALSE(third.contains("resume_message")) << third.dump();
  const auto runs = server.fake_runs();
  EXPECT_EQ(runs.back()["argv"].back(), "first prompt");
  // Index 5 is the place of the session id in the agent's argument list; adding or moving an
  // argument before it changes this number.
  EXPECT_EQ(runs.back()["argv"][5], first_task);

  EXPECT_EQ(server.post("/xyz/execution-records/999999/resume", "{}").body, error_body(40001, "Not found"));
  // A path that is not a number is refused in plain text, before any envelope is built, so body is
  // checked and not json.
  Reply not_a_number = server.post("/xyz/execution-records/abc/resume", "{}");
  EXPECT_EQ(not_a_number.status, 400);
  EXPECT_TRUE(not_a_number.body.starts_with("Invalid URL: ")) << not_a_number.body;
}

TEST_F(ExecutionRoutesTest, PagesThroughTwentyFiveRecords) {
  const auto todo_id = server.add_todo("many", "p");
  const auto other = server.add_todo("other", "p");
  std::vector<std::int64_t> newest_first;
  // Record i is started 25 - i minutes ago: the first 25 minutes, the last 1 minute. Distinct
  // times leave no ties, so the newest-first order is fixed.
  for (int i = 0; i < 25; ++i) {
    auto id = db::create_execution_record(server.db(), todo_id, "claude", "claudecode", "manual",
                                          "t" + std::to_string(i), std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    // Started one minute apart, in insertion order; finished so nothing looks running.
    server.sql(
        "UPDATE execution_records SET status = 'success', started_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
        "'-" +
        std::to_string(25 - i) + " minutes') WHERE id = " + std::to_string(*id));
    newest_first.insert(newest_first.begin(), *id);
  }
  ASSERT_TRUE(db::create_execution_record(server.db(), other, "claude", "claudecode", "manual", "o", std::nullopt,
                                          std::nullopt));

  const std::string base = "/xyz/execution-records?todo_id=" + std::to_string(todo_id);
  std::vector<std::int64_t> walked;
  // Pages of 10 over 25 records bring 10, 10 and 5.
  for (int page = 1; page <= 3; ++page) {
    Reply r = server.get(base + "&page=" + std::to_string(page) + "&limit=10");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json& data = r.json["data"];
    EXPECT_EQ(data["total"], 25);
    EXPECT_EQ(data["page"], page);
    EXPECT_EQ(data["limit"], 10);
    for (const Json& record : data["records"]) walked.push_back(record["id"].get<std::int64_t>());
  }
  // Equal lists mean that no record was skipped, repeated or out of order where one page meets the
  // next.
  EXPECT_EQ(walked, newest_first);

  // Page and limit as the reply reports them, and how many records come.
  struct Case {
    std::string query;
    std::int64_t page;
    std::int64_t limit;
    std::size_t count;
  };
  // A page below 1 becomes 1 and a limit is held between 1 and 100. Page 4 of 10 would start at
  // record 31 of 25, so it is empty. The largest 64-bit page must give an empty page too, although
  // (page - 1) * 100 does not fit in 64 bits. Unknown parameters are ignored.
  const std::vector<Case> cases = {
      {"", 1, 10, 10},
      {"&page=0", 1, 10, 10},
      {"&page=-3", 1, 10, 10},
      {"&limit=0", 1, 1, 1},
      {"&limit=-5", 1, 1, 1},
      {"&limit=500", 1, 100, 25},
      {"&page=4&limit=10", 4, 10, 0},
      {"&page=9223372036854775807&limit=100", 9223372036854775807, 100, 0},
      {"&page=2&limit=24&unknown=1", 2, 24, 1},
  };
  for (const auto& c : cases) {
    Reply r = server.get(base + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    const Json& data = r.json["data"];
    EXPECT_EQ(data["page"], c.page) << c.query;
    EXPECT_EQ(data["limit"], c.limit) << c.query;
    EXPECT_EQ(data["total"], 25) << c.query;
    EXPECT_EQ(data["records"].size(), c.count) << c.query;
  }
  // Page 2 of 24 skips 24 records and leaves the oldest one.
  EXPECT_EQ(server.get(base + "&page=2&limit=24").json["data"]["records"][0]["id"], newest_first.back());
  EXPECT_EQ(server.get("/xyz/execution-records?todo_id=999999").body,
            R"({"code":0,"data":{"records":[],"total":0,"page":1,"limit":10},"message":"ok"})");

  // Query and path refusals are plain text; an unknown record is the envelope's 404.
  for (const std::string& target : std::vector<std::string>{"/xyz/execution-records", "/xyz/execution-records?page=1",
                                                            base + "&page=abc", base + "&todo_id=1"}) {
    Reply r = server.get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << target << " " << r.body;
  }
  Reply abc = server.get("/xyz/execution-records/abc");
  EXPECT_EQ(abc.status, 400);
  EXPECT_TRUE(abc.body.starts_with("Invalid URL: ")) << abc.body;
  Reply missing = server.get("/xyz/execution-records/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error_body(40001, "Not found"));
}

// With a status, the server pages and counts only the records of that status, so total, page and
// records agree (a filter on one page alone would show an empty page beside a total of all).
TEST_F(ExecutionRoutesTest, StatusFilterPagesAndCountsOnlyThatStatus) {
  const auto todo_id = server.add_todo("mixed", "p");
  const auto other = server.add_todo("other", "p");
  // Newest first: failed, success, success, failed, success.
  const char* statuses[] = {"success", "failed", "success", "success", "failed"};
  // The loop goes from oldest to newest, so inserting at the front gives the order in which the
  // server should list them.
  std::vector<std::int64_t> failed_newest_first;
  for (int i = 0; i < 5; ++i) {
    auto id = db::create_execution_record(server.db(), todo_id, "claude", "claudecode", "manual",
                                          "s" + std::to_string(i), std::nullopt, std::nullopt);
    ASSERT_TRUE(id);
    // Record i started 10 - i minutes ago: the first 10 minutes, the last 6.
    server.sql(std::string("UPDATE execution_records SET status = '") + statuses[i] +
               "', started_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(10 - i) +
               " minutes') WHERE id = " + std::to_string(*id));
    if (std::string(statuses[i]) == "failed") failed_newest_first.insert(failed_newest_first.begin(), *id);
  }
  auto foreign = db::create_execution_record(server.db(), other, "claude", "claudecode", "manual", "o", std::nullopt,
                                             std::nullopt);
  ASSERT_TRUE(foreign);
  server.sql("UPDATE execution_records SET status = 'failed' WHERE id = " + std::to_string(*foreign));

  const std::string base = "/xyz/execution-records?todo_id=" + std::to_string(todo_id);
  struct Case {
    std::string query;
    std::int64_t total;
    std::vector<std::int64_t> ids;
  };
  // With two failed records and a limit of 1, pages 1 and 2 hold one each, and page 3 is empty
  // while the total stays 2. An unknown status is not refused; it matches nothing.
  const std::vector<Case> cases = {
      {"&status=failed&limit=1", 2, {failed_newest_first[0]}},
      {"&status=failed&limit=1&page=2", 2, {failed_newest_first[1]}},
      {"&status=failed&limit=1&page=3", 2, {}},
      {"&status=failed", 2, failed_newest_first},
      {"&status=running", 0, {}},
      {"&status=nonsense", 0, {}},
  };
  for (const auto& c : cases) {
    Reply r = server.get(base + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    const Json& data = r.json["data"];
    EXPECT_EQ(data["total"], c.total) << c.query;
    std::vector<std::int64_t> ids;
    for (const Json& record : data["records"]) {
      // One fixed status is enough, because the cases for other statuses return no records.
      EXPECT_EQ(record["status"], "failed") << c.query;
      ids.push_back(record["id"].get<std::int64_t>());
    }
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  // The unfiltered total of 5 is these 3 successes plus the 2 failures.
  EXPECT_EQ(server.get(base + "&status=success&limit=100").json["data"]["total"], 3);
  EXPECT_EQ(server.get(base + "&limit=100").json["data"]["total"], 5);
  // A repeated status is refused rather than letting the first or last one win.
  Reply twice = server.get(base + "&status=failed&status=success");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `status`");
}

}  // namespace zub::execution_routes_test
