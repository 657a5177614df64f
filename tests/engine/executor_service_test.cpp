// Starting executions over an in-memory store: executor choice with its fallbacks, the argument
// list and command text, and the three failed starts.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "adapters/executor_registry.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/executor_service.hpp"
#include "engine/task_manager.hpp"
#include "support/temp_dir.hpp"

namespace zub::executor_service_test {

namespace fs = std::filesystem;
using namespace zub::engine_test;

// The fake agent ends at once without output.
constexpr const char* kQuiet = "[[fake:scenario=silent]]";

class ExecutorServiceTest : public ::testing::Test {
 protected:
  // Both program names link to the same fake agent, so only the path in the command tells which
  // executor was chosen.
  void SetUp() override {
    temp_.emplace("zub-start");
    dir_ = temp_->path;
    fs::create_directories(dir_ / "bin");
    for (const char* name : {"claude", "codex"}) {
      fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_ / "bin" / name);
    }
    Todo todo;
    todo.id = 7;
    todo.title = "demo";
    todo.prompt = "todo prompt";
    store_->add_todo(todo);
  }
  void TearDown() override { temp_.reset(); }

  // The row is the registry's name for an executor, which can differ from the name in records: the
  // row claude_code gives claudecode.
  void enable(const char* row, const char* program) {
    ASSERT_TRUE(registry_->register_by_name(row, (dir_ / "bin" / program).string()));
  }

  RunTodoExecutionRequest request(std::string prompt = kQuiet) {
    RunTodoExecutionRequest r;
    r.prompt = std::move(prompt);
    r.trigger_type = "manual";
    r.todo_id = 7;
    return r;
  }

  // The engine over this fixture's registry, channel, task manager and runtime; its database is
  // not used (the starts go to the fake store).
  Engine engine() const { return Engine(Services{nullptr, registry_, tx_, tasks_, runtime_}); }

  // Starts, waits for the run to end, and gives the start's result.
  StartResult start_and_finish(RunTodoExecutionRequest r) {
    // The collector subscribes before the start so that the first event is not missed.
    EventCollector events(*runtime_, tx_);
    auto result = engine().start_on(std::move(r), store_);
    EXPECT_TRUE(events.wait_finished());
    EXPECT_TRUE(eventually([&] { return tasks_->get_all_task_infos().empty(); }));
    // The events are replaced on each call, so started_executor() and the tests see only the
    // latest run.
    events_ = events.events();
    return result;
  }

  // Gives an empty string when the last run sent no Started event, so a comparison with an
  // expected name fails plainly.
  std::string started_executor() {
    for (const auto& e : events_) {
      if (auto* s = std::get_if<events::Started>(&e)) return s->executor;
    }
    return "";
  }

  std::optional<test::TempDir> temp_;  // made by SetUp, removed by TearDown
  fs::path dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2, 2);
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<ExecutorRegistry> registry_ = std::make_shared<ExecutorRegistry>();
  std::shared_ptr<EventSender> tx_ = make_event_channel();
  // Tests may put another manager here; engine() reads the pointer at each call, so the next start
  // uses it.
  std::shared_ptr<TaskManager> tasks_ = std::make_shared<TaskManager>();
  std::vector<ExecEvent> events_;
};

TEST_F(ExecutorServiceTest, ExecutorChoiceAndFallback) {
  struct Case {
    std::optional<std::string> requested;
    std::optional<std::string> todo_executor;
    bool codex_registered;
    const char* expected;
  };
  const Case cases[] = {
      {" CODEX ", std::nullopt, true, "codex"},
      {"claude_code", "codex", true, "codex"},  // not an executor name: the todo's is tried
      {"bogus", "bogus2", true, "claudecode"},
      {"codex", std::nullopt, false, "claudecode"},  // not registered: Claude Code, named so everywhere
      {std::nullopt, std::nullopt, true, "claudecode"},
  };
  enable("claude_code", "claude");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("-") + " / " + c.todo_executor.value_or("-"));
    // The registry is shared by all rounds, so each one sets codex to the state it needs; the
    // fourth removes it and the fifth puts it back.
    if (c.codex_registered) {
      enable("codex", "codex");
    } else {
      registry_->unregister(ExecutorType::Codex);
    }
    auto todo = *store_->todo(7);
    todo.executor = c.todo_executor;
    store_->add_todo(todo);
    auto r = request();
    r.executor = c.requested;
    auto result = start_and_finish(std::move(r));
    ASSERT_TRUE(result.record_id);
    EXPECT_EQ(result.task_id.size(), 36u);
    auto record = store_->record(*result.record_id);
    EXPECT_EQ(record->created.executor, c.expected);
    EXPECT_EQ(store_->todo(7)->executor, c.expected);
    EXPECT_EQ(started_executor(), c.expected);
    // The text up to the first blank is the program path, which works as long as the temporary
    // directory's path contains no blank.
    EXPECT_EQ(record->created.command.substr(0, record->created.command.find(' ')),
              (dir_ / "bin" / (std::string(c.expected) == "codex" ? "codex" : "claude")).string());
  }
}

TEST_F(ExecutorServiceTest, ArgumentsSessionWorktreeAndParams) {
  enable("claude_code", "claude");
  enable("codex", "codex");
  auto todo = *store_->todo(7);
  // Any existing directory will do as the workspace, since a missing one would make the start
  // fail.
  todo.workspace = (dir_ / "bin").string();
  todo.worktree_enabled = true;
  store_->add_todo(todo);
  const std::string claude = (dir_ / "bin" / "claude").string();

  // A new conversation: the task id is the session id; params fill the prompt.
  auto r = request(std::string(kQuiet) + " fix {{issue}} \"now\"\n{{other}}");
  // {{issue}} becomes #12, while {{other}} has no value and stays in the prompt as typed.
  r.params = std::map<std::string, std::string>{{"issue", "#12"}};
  r.trigger_type = "cron";
  auto fresh = start_and_finish(std::move(r));
  auto record = store_->record(*fresh.record_id)->created;
  // The command text joins the arguments with single blanks and without quoting, so the prompt's
  // quotes and line break appear in it unchanged.
  EXPECT_EQ(record.command, claude + " --dangerously-skip-permissions -p --output-format stream-json --session-id " +
                                fresh.task_id + " --verbose " + kQuiet + " fix #12 \"now\"\n{{other}} --worktree " +
                                *todo.workspace);
  EXPECT_EQ(record.session_id, fresh.task_id);
  EXPECT_EQ(record.task_id, fresh.task_id);
  EXPECT_EQ(record.trigger_type, "cron");
  EXPECT_FALSE(record.resume_message);

  // A resumed one.
  r = request();
  r.resume_session_id = "sess-9";
  r.resume_message = "go on";
  auto resumed = start_and_finish(std::move(r));
  record = store_->record(*resumed.record_id)->created;
  // Resuming replaces --session-id with --resume and the given id. The resume message goes into
  // the record only; the command still carries the prompt.
  EXPECT_EQ(record.command, claude +
                                " --dangerously-skip-permissions -p --output-format stream-json --resume sess-9 "
                                "--verbose " +
                                kQuiet + " --worktree " + *todo.workspace);
  EXPECT_EQ(record.session_id, "sess-9");
  EXPECT_EQ(record.resume_message, "go on");

  // No worktree argument for other executors, nor without a workspace or an unreadable todo.
  r = request();
  r.executor = "codex";
  auto codex = start_and_finish(std::move(r));
  EXPECT_EQ(store_->record(*codex.record_id)->created.command.find("--worktree"), std::string::npos);
  todo.workspace.reset();
  store_->add_todo(todo);
  auto bare = start_and_finish(request());
  EXPECT_EQ(store_->record(*bare.record_id)->created.command.find("--worktree"), std::string::npos);
  store_->fail_get_todo = "Query Error: boom";
  auto unread = start_and_finish(request());
  ASSERT_TRUE(unread.record_id);
  EXPECT_EQ(store_->record(*unread.record_id)->created.command.find("--worktree"), std::string::npos);
  auto finished = std::get<events::Finished>(events_.back());
  EXPECT_EQ(finished.todo_title, "");
}

// Nothing is enabled here, so even the fallback to Claude Code finds no program. The start then
// ends before a record is made, and the Finished event names the executor that was asked for.
TEST_F(ExecutorServiceTest, NoExecutorAtAll) {
  EventCollector events(*runtime_, tx_);
  auto r = request();
  r.executor = "codex";
  auto result = engine().start_on(std::move(r), store_);
  EXPECT_FALSE(result.record_id);
  ASSERT_TRUE(events.wait_finished(5s));
  EXPECT_EQ(
      event_json(events.events().at(0)),
      R"({"type":"Finished","task_id":")" + result.task_id +
          R"(","todo_id":7,"todo_title":"demo","executor":"codex","success":false,"result":"No executor available"})");
  auto todo = store_->todo(7);
  EXPECT_EQ(todo->status, TodoStatus::failed);
  EXPECT_FALSE(todo->task_id);
  auto calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_execution_record"), 0);
  EXPECT_TRUE(tasks_->get_all_task_infos().empty());
  EXPECT_FALSE(tasks_->cancel(result.task_id));  // its sender is gone too
}

TEST_F(ExecutorServiceTest, RecordNotCreated) {
  enable("claude_code", "claude");
  store_->fail_create = "Execution Error: FOREIGN KEY constraint failed";
  EventCollector events(*runtime_, tx_);
  auto result = engine().start_on(request(), store_);
  EXPECT_FALSE(result.record_id);
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::failed);
  EXPECT_EQ(store_->todo(7)->executor, "claudecode");
  EXPECT_FALSE(tasks_->cancel(result.task_id));
  // An absent event can only be checked after giving a wrongly sent one time to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(ExecutorServiceTest, TodoNotMarkedRunning) {
  enable("claude_code", "claude");
  store_->fail_start = "Execution Error: database is locked";
  EventCollector events(*runtime_, tx_);
  auto result = engine().start_on(request(), store_);
  ASSERT_TRUE(result.record_id);  // the caller sees a start, of a record already failed
  ASSERT_TRUE(events.wait_finished(5s));
  const std::string message = "Failed to start todo execution: Execution Error: database is locked";
  EXPECT_EQ(events.types(), (std::vector<std::string>{"Output", "Finished"}));
  EXPECT_EQ(describe(events.outputs()), (std::vector<std::string>{"error: " + message}));
  EXPECT_EQ(events.finished()->result, "Failed to start execution");
  auto record = store_->record(*result.record_id);
  EXPECT_EQ(record->status, "failed");
  EXPECT_EQ(record->result, message);
  // The error line is broadcast as an Output but not added to the stored log; the record holds it
  // as its result.
  EXPECT_TRUE(record->logs.empty());
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::failed);
  EXPECT_FALSE(tasks_->cancel(result.task_id));
}

// A start past the bound of running executions spawns nothing: its record is failed at once with
// the reason, and the todo (maybe running another run) is left as it was. A start while the
// server stops writes nothing at all and tells no listener: it is as if it had come after the
// stop.
TEST_F(ExecutorServiceTest, StartsRefusedAtTheBoundOrWhileStopping) {
  enable("claude_code", "claude");
  auto todo = *store_->todo(7);
  todo.status = TodoStatus::running;
  store_->add_todo(todo);
  {
    SCOPED_TRACE("bound");
    const char* reason = "Too many running executions (limit 1)";
    tasks_ = std::make_shared<TaskManager>(1);
    // This takes the only place of a manager with a limit of 1, so the start below is one too
    // many. No agent is needed, as the registration alone counts.
    ASSERT_TRUE(tasks_->register_task("other", make_cancel_channel().first));
    EventCollector events(*runtime_, tx_);
    auto result = engine().start_on(request(), store_);
    ASSERT_TRUE(result.record_id);
    ASSERT_TRUE(events.wait_finished(5s));
    EXPECT_EQ(events.finished()->result, reason);
    EXPECT_EQ(events.types(), (std::vector<std::string>{"Output", "Finished"}));  // no Started: nothing spawned
    auto record = store_->record(*result.record_id);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->result, reason);
    EXPECT_EQ(store_->todo(7)->status, TodoStatus::running);
    EXPECT_FALSE(tasks_->cancel(result.task_id));
  }
  {
    SCOPED_TRACE("stopping");
    // A new manager with its one place free, so the refusal can come only from stop_all() and not
    // from the bound.
    tasks_ = std::make_shared<TaskManager>(1);
    tasks_->stop_all();
    EventCollector events(*runtime_, tx_);
    const std::size_t calls = store_->calls().size();
    auto result = engine().start_on(request(), store_);
    EXPECT_FALSE(result.record_id);
    EXPECT_EQ(store_->calls().size(), calls) << "the store was used";
    // Here false is the expected answer: the call waits out its 200 ms because no Finished event
    // may come.
    EXPECT_FALSE(events.wait_finished(200ms));
    EXPECT_TRUE(events.types().empty());
    EXPECT_EQ(store_->todo(7)->status, TodoStatus::running);
    EXPECT_FALSE(tasks_->cancel(result.task_id));
  }
}

}  // namespace zub::executor_service_test
