// The engine's start end to end: the fake agent under the name "claude", a temporary database
// file, the real runtime, registry and event channel.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "adapters/executor_registry.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/executor_service.hpp"
#include "engine/task_manager.hpp"
#include "support/temp_dir.hpp"

namespace zub::engine_integration_test {

namespace fs = std::filesystem;
using namespace zub::engine_test;

class EngineIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("zub-engine");
    dir_ = temp_->path;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_ / "bin" / "claude");
    ::setenv("ZUB_FAKE_RECORD", (dir_ / "record.jsonl").c_str(), 1);
    auto opened = db::Database::open((dir_ / "data.db").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = *opened;
    ASSERT_TRUE(registry_->register_by_name("claude_code", (dir_ / "bin" / "claude").string()));
    auto id = db::create_todo(*db_, "demo", "the todo's prompt");
    ASSERT_TRUE(id);
    todo_id_ = *id;
    set_todo((dir_ / "work").string(), std::nullopt);
  }
  // The record file must be read before temp_ is reset, since that removes the directory holding
  // it. Lines that do not parse or have no pgid are skipped.
  void TearDown() override {
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A negative number addresses a whole process group: pgid 4321 becomes kill(-4321), which
      // also reaches a child the agent left behind. For a group already gone the call just fails,
      // and the result is ignored.
      if (auto j = json::parse(line); j && j->contains("pgid")) ::kill(-(*j)["pgid"].get<int>(), SIGKILL);
    }
    ::unsetenv("ZUB_FAKE_RECORD");
    // The order matters: the runtime may still use the database, and the database's file lies in
    // the temporary directory.
    runtime_.reset();
    db_.reset();
    temp_.reset();
  }

  void set_todo(std::optional<std::string> workspace, std::optional<std::string> executor) {
    // An empty workspace is stored as none.
    ASSERT_TRUE(db::update_todo_full(*db_, todo_id_, "demo", "the todo's prompt", TodoStatus::pending, executor,
                                     std::nullopt, std::nullopt, workspace.value_or(""), std::nullopt));
  }

  // Each call builds a temporary Engine over the shared services. It is destroyed at the end of
  // the calling statement, while the run it started is still going on, so a run must not depend on
  // its Engine object.
  Engine engine() const { return Engine(Services{db_, registry_, tx_, tasks_, runtime_}); }

  RunTodoExecutionRequest request(std::string prompt) {
    RunTodoExecutionRequest r;
    r.prompt = std::move(prompt);
    r.trigger_type = "manual";
    r.todo_id = todo_id_;
    return r;
  }

  // Writes one step per line to a new numbered file and returns the prompt that makes the fake
  // agent play it. A leading 1 or 2 selects standard output or standard error. The stream is
  // closed on return, so the file is complete before the caller can start an agent.
  std::string script(const std::vector<std::string>& steps) {
    fs::path path = dir_ / ("script" + std::to_string(++scripts_) + ".txt");
    std::ofstream out(path);
    for (const auto& s : steps) out << s << "\n";
    return "[[fake:scenario=script;file=" + path.string() + "]]";
  }

  // The result has two layers: the outer one says whether the query worked, the inner one whether
  // the row exists. When either is missing the failure is noted and an empty record returned, so
  // the caller's further checks still run.
  ExecutionRecord record(std::int64_t id) {
    auto r = db::get_execution_record(*db_, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : ExecutionRecord{};
  }
  Todo todo() {
    auto t = db::get_todo(*db_, todo_id_);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : Todo{};
  }
  // Decodes the stored JSON array; text that does not decode counts as a failure and gives an
  // empty list.
  std::vector<ParsedLogEntry> stored_entries(std::int64_t record_id) {
    auto entries = json::decode<std::vector<ParsedLogEntry>>(record(record_id).logs);
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<ParsedLogEntry>{};
  }
  // The Finished event does not show that the run has been taken off the task list, so this is
  // waited for separately before the database is read or the next run started.
  void wait_gone() {
    EXPECT_TRUE(eventually([&] { return tasks_->get_all_task_infos().empty(); }));
  }

  std::optional<test::TempDir> temp_;  // made by SetUp, removed by TearDown
  fs::path dir_;
  int scripts_ = 0;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(4, 4);
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<ExecutorRegistry> registry_ = std::make_shared<ExecutorRegistry>();
  // Receivers get only what is sent after they subscribe, so collectors have to be made before the
  // start.
  std::shared_ptr<EventSender> tx_ = make_event_channel();
  std::shared_ptr<TaskManager> tasks_ = std::make_shared<TaskManager>();
  std::int64_t todo_id_ = 0;
};

TEST_F(EngineIntegrationTest, RunToSuccess) {
  const std::string prompt = script({
      R"(1 {"type":"system","subtype":"init","session_id":"s-1","model":"fake-model"})",
      R"(1 {"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"}]}})",
      R"(1 {"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[{"id":"1","content":"step one","status":"in_progress"}]}}]}})",
      R"(1 {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
      R"(1 {"type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})",
      // The two streams are read apart: the pauses keep their lines in order on a busy machine.
      "sleep 600",
      "2 warning: disk almost full",
      "sleep 600",
      R"(1 {"type":"result","subtype":"success","is_error":false,"result":"FINAL","usage":{"input_tokens":10,"output_tokens":5},"total_cost_usd":0.01,"duration_ms":1})",
  });
  EventCollector events(*runtime_, tx_);
  const auto begin = std::chrono::steady_clock::now();
  auto started = engine().start(request(prompt));
  ASSERT_TRUE(started.record_id);
  ASSERT_TRUE(events.wait_finished());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  wait_gone();

  EXPECT_EQ(events.types(),
            (std::vector<std::string>{"Started", "Output", "Output", "Output", "TodoProgress", "ExecutionStats",
                                      "Output", "Output", "Output", "Output", "Output", "Output", "Finished"}));
  auto all = events.events();
  EXPECT_EQ(event_json(all[0]), R"({"type":"Started","task_id":")" + started.task_id + R"(","todo_id":)" +
                                    std::to_string(todo_id_) + R"(,"todo_title":"demo","executor":"claudecode"})");
  EXPECT_EQ(event_json(all[4]), R"({"type":"TodoProgress","task_id":")" + started.task_id +
                                    R"(","progress":[{"id":"1","content":"step one","status":"in_progress"}]})");
  // One tool call, no conversation turn and one thinking entry: these are the figures at the
  // moment of the tool call, before the assistant's text has been read.
  EXPECT_EQ(std::get<events::Stats>(all[5]).stats, (ExecutionStats{1, 0, 1}));
  EXPECT_EQ(event_json(all.back()),
            R"({"type":"Finished","task_id":")" + started.task_id + R"(","todo_id":)" + std::to_string(todo_id_) +
                R"(,"todo_title":"demo","executor":"claudecode","success":true,"result":"FINAL"})");

  auto outputs = events.outputs();
  // The tool input appears with its keys in alphabetical order although the agent sent id first;
  // the progress text above has an order of its own.
  EXPECT_EQ(describe(outputs), (std::vector<std::string>{
                                   "info: Starting claudecode", "system: Session init: Some(\"s-1\")", "thinking: hmm",
                                   "tool_use: 调用工具: TodoWrite - "
                                   R"({"todos":[{"content":"step one","id":"1","status":"in_progress"}]})",
                                   "tool_result: ok", "assistant: done", "stderr: warning: disk almost full",
                                   "result: FINAL", "info: Executor finished with exit_code: 0, result: FINAL"}));
  // Stored: every agent entry once, in order, exactly as broadcast; not the engine's own.
  EXPECT_EQ(stored_entries(*started.record_id), std::vector<ParsedLogEntry>(outputs.begin() + 1, outputs.end() - 1));

  auto rec = record(*started.record_id);
  EXPECT_EQ(rec.status, ExecutionStatus::success);
  EXPECT_EQ(rec.result, "FINAL");
  EXPECT_EQ(rec.model, "fake-model");
  EXPECT_EQ(rec.executor, "claudecode");
  EXPECT_EQ(rec.task_id, started.task_id);
  // The session id stays the task id, even though the agent's init line reported s-1.
  EXPECT_EQ(rec.session_id, started.task_id);
  EXPECT_TRUE(rec.finished_at);
  EXPECT_TRUE(rec.pid);
  ASSERT_TRUE(rec.usage);
  EXPECT_EQ(rec.usage->input_tokens, 10u);
  EXPECT_EQ(rec.usage->output_tokens, 5u);
  EXPECT_EQ(rec.usage->total_cost_usd, 0.01);
  ASSERT_TRUE(rec.usage->duration_ms);
  EXPECT_GE(*rec.usage->duration_ms, 300u);  // the agent's own "1" is replaced by the measured time
  EXPECT_LE(*rec.usage->duration_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The final count has two turns where the event had none: the assistant text and the result
  // entry each count as one.
  EXPECT_EQ(rec.execution_stats, (ExecutionStats{1, 2, 1}));
  EXPECT_EQ(rec.todo_progress, R"([{"id":"1","content":"step one","status":"in_progress"}])");

  auto t = todo();
  EXPECT_EQ(t.status, TodoStatus::completed);
  EXPECT_FALSE(t.task_id);
  EXPECT_EQ(t.executor, "claudecode");
}

// The agent gives only two entries before it sleeps, fewer than the five that trigger a batch
// write, so the end of a cancelled run has to store what is still waiting.
TEST_F(EngineIntegrationTest, StopKillsTheGroupAndKeepsPendingEntries) {
  EventCollector events(*runtime_, tx_);
  auto started = engine().start(request("[[fake:scenario=sleep;ms=60000;child=1]]"));
  ASSERT_TRUE(started.record_id);
  // Cancelling waits for the agent's last line before its sleep, so that a live agent is stopped
  // and both entries have been read.
  ASSERT_TRUE(eventually([&] {
    auto out = describe(events.outputs());
    return !out.empty() && out.back() == "assistant: sleeping";
  }));
  EXPECT_EQ(todo().status, TodoStatus::running);
  EXPECT_EQ(todo().task_id, started.task_id);
  // What the stop route does: cancel, then finish the record itself.
  EXPECT_TRUE(tasks_->cancel(started.task_id));
  // The logs argument is an empty array, yet the entries checked at the end are there: this update
  // must not wipe the run's log.
  ASSERT_TRUE(db::update_execution_record(*db_, *started.record_id, ExecutionStatus::failed, "[]",
                                          std::string("任务已被手动停止"), std::nullopt, std::nullopt));
  ASSERT_TRUE(events.wait_finished());
  wait_gone();

  std::ifstream in(dir_ / "record.jsonl");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto agent = json::parse(line);
  ASSERT_TRUE(agent);
  // The child is checked as well as the agent, because killing the agent alone would leave the
  // child sleeping.
  EXPECT_FALSE(is_alive((*agent)["pid"].get<int>()));
  EXPECT_FALSE(is_alive((*agent)["child_pid"].get<int>()));

  auto outputs = describe(events.outputs());
  EXPECT_EQ(outputs.back(), "error: Execution cancelled by user");
  EXPECT_EQ(events.finished()->result, "Task was cancelled by user");
  EXPECT_FALSE(events.finished()->success);
  auto t = todo();
  EXPECT_EQ(t.status, TodoStatus::cancelled);
  EXPECT_FALSE(t.task_id);
  auto rec = record(*started.record_id);
  EXPECT_EQ(rec.status, ExecutionStatus::failed);
  EXPECT_EQ(rec.result, "任务已被手动停止");
  EXPECT_FALSE(rec.usage);
  EXPECT_EQ(
      describe(stored_entries(*started.record_id)),
      (std::vector<std::string>{"system: Session init: Some(\"" + started.task_id + "\")", "assistant: sleeping"}));
}

TEST_F(EngineIntegrationTest, FailedStartsAndFallback) {
  struct Case {
    const char* name;
    std::optional<std::string> workspace;
    const char* program;  // the claude_code row's path
    std::optional<std::string> requested;
    std::optional<std::string> todo_executor;
    bool success;
    std::string error;  // the result of a failed start
  };
  const std::string spawn_error = "Failed to spawn executor: No such file or directory (os error 2)";
  // In the last row bogus is no executor name, and codex is a known name that this registry lacks,
  // so the run goes to Claude Code and succeeds.
  const Case cases[] = {
      {"missing workspace", "/nonexistent/zub-work", "claude", std::nullopt, std::nullopt, false,
       "Working directory does not exist: /nonexistent/zub-work"},
      {"missing program", std::nullopt, "no-such-agent", std::nullopt, std::nullopt, false, spawn_error},
      {"unknown and unregistered executors", std::nullopt, "claude", "bogus", "codex", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same row again replaces its program path, which lets one registry serve all
    // rounds.
    ASSERT_TRUE(registry_->register_by_name("claude_code", (dir_ / "bin" / c.program).string()));
    set_todo(c.workspace, c.todo_executor);
    EventCollector events(*runtime_, tx_);
    auto r = request("[[fake:scenario=silent]]");
    r.executor = c.requested;
    auto started = engine().start(std::move(r));
    ASSERT_TRUE(started.record_id);
    ASSERT_TRUE(events.wait_finished());
    wait_gone();
    auto rec = record(*started.record_id);
    auto t = todo();
    EXPECT_FALSE(t.task_id);
    EXPECT_EQ(events.finished()->executor, "claudecode");
    EXPECT_EQ(rec.executor, "claudecode");
    EXPECT_EQ(t.executor, "claudecode");
    if (c.success) {
      EXPECT_EQ(rec.status, ExecutionStatus::success);
      EXPECT_EQ(t.status, TodoStatus::completed);
    } else {
      EXPECT_EQ(events.finished()->result, c.error);
      EXPECT_EQ(rec.status, ExecutionStatus::failed);
      EXPECT_EQ(rec.result, c.error);
      // The error of a failed start is kept in the record's result only; its log stays empty.
      EXPECT_EQ(rec.logs, "[]");
      EXPECT_EQ(t.status, TodoStatus::failed);
    }
  }
}

TEST_F(EngineIntegrationTest, ReceiverFarBehindIsToldItLagged) {
  auto idle = tx_->subscribe();  // never read during the run
  EventCollector events(*runtime_, tx_);
  // More lines than the channel keeps: the run goes on at its own pace, and the idle receiver lags.
  const std::size_t lines = kEventChannelCapacity + 50;
  auto started = engine().start(request("[[fake:scenario=long;lines=" + std::to_string(lines) + "]]"));
  ASSERT_TRUE(started.record_id);
  ASSERT_TRUE(events.wait_finished());
  wait_gone();
  auto first = idle.try_receive();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, RecvError::Kind::lagged);
  EXPECT_GT(first.error().missed, 0u);
  EXPECT_EQ(stored_entries(*started.record_id).size(), lines + 2);  // session start, the lines, result
}

}  // namespace zub::engine_integration_test
