// The run task with the fake agent under the name "claude" and an in-memory store: normal ends
// with their exit codes, a group that outlives its leader, cancels, and programs that cannot
// be started.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "adapters/executor_registry.hpp"
#include "engine/engine_fixtures.hpp"
#include "engine/run_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "support/temp_dir.hpp"

namespace zub::run_task_test {

namespace fs = std::filesystem;
using namespace zub::engine_test;

class RunTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FakeStore>();
    temp_.emplace("zub-run-task");
    dir_ = temp_->path;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work");
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_ / "bin" / "claude");
    ::setenv("ZUB_FAKE_RECORD", (dir_ / "record.jsonl").c_str(), 1);
    Todo todo;
    todo.id = 7;
    todo.title = "demo";
    todo.status = TodoStatus::running;
    todo.task_id = "task-1";
    store_->add_todo(todo);
  }
  void TearDown() override {
    // Whatever a failed test left running in the agent's group.
    for (const auto& r : agent_records()) {
      if (r.contains("pgid")) ::kill(-r["pgid"].get<int>(), SIGKILL);
    }
    ::unsetenv("ZUB_FAKE_RECORD");
    temp_.reset();
  }

  // Starts the run task of todo 7 with the prompt (holding the fake's directive).
  void start(const std::string& prompt, std::optional<std::string> workspace = std::nullopt,
             std::optional<std::string> program = std::nullopt, bool cancel_first = false) {
    auto adapter =
        ExecutorRegistry::create_executor("claude_code", program.value_or((dir_ / "bin" / "claude").string()));
    record_ = store_->add_record(7);
    auto [sender, signal] = make_cancel_channel();
    tasks_->register_task("task-1", std::move(sender));
    tasks_->register_info("task-1", TaskInfo{"task-1", 7, "demo", "claudecode", "[]"});
    RunTaskInput in;
    in.task_id = "task-1";
    in.todo_id = 7;
    in.todo_title = "demo";
    in.record_id = record_;
    in.executable_path = adapter->executable_path();
    in.args = adapter->command_args_with_session(prompt, "task-1", false);
    in.workspace = std::move(workspace);
    in.executor = adapter->new_execution();
    in.store = store_;
    in.task_manager = tasks_;
    in.tx = tx_;
    in.cancel = std::move(signal);
    in.runtime = &runtime_;
    in.final_write_retry = {std::chrono::milliseconds(1), std::chrono::milliseconds(8)};
    started_ = std::chrono::steady_clock::now();
    if (cancel_first) tasks_->cancel("task-1");
    spawn_run_task(std::move(in));
  }

  // Waits for Finished and for the task to leave the TaskManager.
  void finish() {
    ASSERT_TRUE(events_.wait_finished());
    ASSERT_TRUE(eventually([&] { return tasks_->get_all_task_infos().empty(); }));
    elapsed_ = std::chrono::steady_clock::now() - started_;
  }

  std::vector<json::ordered_json> agent_records() {
    std::vector<json::ordered_json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto j = json::parse(line)) out.push_back(*j);
    }
    return out;
  }

  std::string closing_entry() {
    auto outputs = events_.outputs();
    return outputs.empty() ? "" : outputs.back().type + ": " + outputs.back().content;
  }

  std::optional<test::TempDir> temp_;  // made by SetUp, removed by TearDown
  fs::path dir_;
  Runtime runtime_{4, 4};
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<EventSender> tx_ = make_event_channel();
  EventCollector events_{runtime_, tx_};
  std::shared_ptr<TaskManager> tasks_ = std::make_shared<TaskManager>();
  std::int64_t record_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(RunTaskTest, NormalEndFinishesRecordAndTodoInOrder) {
  start("[[fake:result=all good]]", (dir_ / "work").string());
  finish();
  auto outputs = describe(events_.outputs());
  ASSERT_GE(outputs.size(), 3u);
  EXPECT_EQ(outputs.front(), "info: Starting claudecode");
  EXPECT_EQ(outputs.back(), "info: Executor finished with exit_code: 0, result: all good");
  auto types = events_.types();
  EXPECT_EQ(types.front(), "Started");
  EXPECT_EQ(types.back(), "Finished");
  EXPECT_EQ(events_.finished()->result, "all good");
  EXPECT_TRUE(events_.finished()->success);

  auto record = store_->record(record_);
  EXPECT_EQ(record->status, "success");
  EXPECT_EQ(record->result, "all good");
  EXPECT_EQ(record->model, "fake-model");
  ASSERT_TRUE(record->usage);
  EXPECT_EQ(record->usage->input_tokens, 120u);
  ASSERT_TRUE(record->usage->duration_ms);  // measured, not the agent's 1500
  EXPECT_LE(*record->usage->duration_ms, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
  EXPECT_EQ(record->stats, R"({"tool_calls":1,"conversation_turns":2,"thinking_count":1})");
  // Every agent entry once, in order; the engine's own entries are only broadcast.
  std::vector<std::string> agent_entries(outputs.begin() + 1, outputs.end() - 1);
  EXPECT_EQ(describe(record->logs), agent_entries);

  auto runs = agent_records();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(record->pid, runs[0]["pid"].get<int>());
  EXPECT_EQ(runs[0]["pgid"], runs[0]["pid"]);  // leader of its own group
  EXPECT_EQ(runs[0]["stdin"], "eof");
  EXPECT_EQ(runs[0]["cwd"], (dir_ / "work").string());

  auto todo = store_->todo(7);
  EXPECT_EQ(todo->status, TodoStatus::completed);
  EXPECT_FALSE(todo->task_id);
}

TEST_F(RunTaskTest, ExitCodeDecidesSuccess) {
  struct Case {
    const char* directive;
    const char* closing;
    bool success;
  };
  const Case cases[] = {
      {"[[fake:exit=3]]", "error: Executor finished with exit_code: 3, result: done", false},
      {"[[fake:signal=15]]", "error: Executor finished with exit_code: -1, result: done", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    RunTaskTest::TearDown();
    RunTaskTest::SetUp();
    events_ = EventCollector(runtime_, tx_);
    start(c.directive);
    finish();
    EXPECT_EQ(closing_entry(), c.closing);
    EXPECT_EQ(events_.finished()->success, c.success);
    EXPECT_EQ(store_->record(record_)->status, c.success ? "success" : "failed");
    EXPECT_EQ(store_->todo(7)->status, c.success ? TodoStatus::completed : TodoStatus::failed);
  }
}

TEST_F(RunTaskTest, ProcessLeftInTheGroupKeepsTheRunOpen) {
  start("[[fake:child=1;child_ms=800;child_stdio=null]]");
  finish();
  EXPECT_GE(elapsed_, std::chrono::milliseconds(700));
  EXPECT_TRUE(events_.finished()->success);
}

TEST_F(RunTaskTest, CancelKillsTheGroupAndStoresPendingEntries) {
  for (bool route_first : {false, true}) {
    SCOPED_TRACE(route_first ? "stop route finished the record first" : "run task finishes the record");
    RunTaskTest::TearDown();
    RunTaskTest::SetUp();
    events_ = EventCollector(runtime_, tx_);
    start("[[fake:scenario=sleep;ms=60000;child=1]]");
    ASSERT_TRUE(eventually([&] {
      auto out = describe(events_.outputs());
      return !out.empty() && out.back() == "assistant: sleeping";
    })) << ::testing::PrintToString(describe(events_.outputs()));
    if (route_first) store_->stop_route_finish(record_);
    EXPECT_TRUE(tasks_->cancel("task-1"));
    finish();

    auto runs = agent_records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(is_alive(runs[0]["pid"].get<int>()));
    EXPECT_FALSE(is_alive(runs[0]["child_pid"].get<int>()));  // the whole group

    EXPECT_EQ(closing_entry(), "error: Execution cancelled by user");
    EXPECT_FALSE(events_.finished()->success);
    EXPECT_EQ(events_.finished()->result, "Task was cancelled by user");
    auto todo = store_->todo(7);
    EXPECT_EQ(todo->status, TodoStatus::cancelled);
    EXPECT_FALSE(todo->task_id);
    auto record = store_->record(record_);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->result, "任务已被手动停止");
    EXPECT_FALSE(record->usage);
    // The two entries still pending when the cancel came are stored either way.
    EXPECT_EQ(describe(record->logs).size(), 2u);
    EXPECT_EQ(describe(record->logs).back(), "assistant: sleeping");
    auto calls = store_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish_todo_execution true") +
                  std::count(calls.begin(), calls.end(), "finish_todo_execution false"),
              0);
  }
}

TEST_F(RunTaskTest, EntriesOfARecordFinishedElsewhereAreStillStored) {
  start("[[fake:scenario=sleep;ms=300]]");
  ASSERT_TRUE(eventually([&] {
    auto out = describe(events_.outputs());
    return !out.empty() && out.back() == "assistant: sleeping";
  }));
  store_->stop_route_finish(record_);  // e.g. a force-fail that found no task to cancel
  finish();
  EXPECT_TRUE(events_.finished()->success);
  auto record = store_->record(record_);
  EXPECT_EQ(record->status, "failed");  // the first finish holds
  EXPECT_EQ(record->finish_calls, 0);
  EXPECT_EQ(describe(record->logs), (std::vector<std::string>{"system: Session init: Some(\"task-1\")",
                                                              "assistant: sleeping", "result: done"}));
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::completed);
}

TEST_F(RunTaskTest, DroppedSenderOrWaitingSignalTakesTheCancelPath) {
  start("[[fake:scenario=sleep;ms=60000]]");
  ASSERT_TRUE(eventually([&] { return store_->record(record_)->pid.has_value(); }));
  tasks_->remove("task-1");  // drops the sender without sending
  finish();
  EXPECT_EQ(events_.finished()->result, "Task was cancelled by user");
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::cancelled);

  // A signal already waiting wins even over an agent that ends at once.
  RunTaskTest::TearDown();
  RunTaskTest::SetUp();
  events_ = EventCollector(runtime_, tx_);
  start("[[fake:scenario=silent]]", std::nullopt, std::nullopt, /*cancel_first=*/true);
  finish();
  EXPECT_EQ(events_.finished()->result, "Task was cancelled by user");
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::cancelled);
}

TEST_F(RunTaskTest, ProgramThatCannotStartFailsTodoAndRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> workspace;
    std::optional<std::string> program;
    std::string message;
  };
  const Case cases[] = {
      // Told apart from a missing agent, and the agent is never started.
      {"missing workspace", "/nonexistent/zub-workspace", std::nullopt,
       "Working directory does not exist: /nonexistent/zub-workspace"},
      {"missing program", std::nullopt, "/nonexistent/claude",
       "Failed to spawn executor: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTaskTest::TearDown();
    RunTaskTest::SetUp();
    events_ = EventCollector(runtime_, tx_);
    start("hello", c.workspace, c.program);
    finish();
    const std::string& message = c.message;
    EXPECT_TRUE(agent_records().empty());
    EXPECT_EQ(events_.types(), (std::vector<std::string>{"Started", "Output", "Output", "Finished"}));
    EXPECT_EQ(closing_entry(), "error: " + message);
    EXPECT_EQ(events_.finished()->result, message);
    auto todo = store_->todo(7);
    EXPECT_EQ(todo->status, TodoStatus::failed);
    EXPECT_FALSE(todo->task_id);
    auto record = store_->record(record_);
    EXPECT_EQ(record->status, "failed");
    EXPECT_EQ(record->result, message);
    EXPECT_TRUE(record->logs.empty());
  }
}

// A final write that fails for a moment is retried; one that keeps failing (a full disk) is
// retried for as long as it fails, with the record and the todo both still "running" and the
// task still listed meanwhile, and goes through once the disk has room again.
TEST_F(RunTaskTest, FinalWritesAreRetriedUntilStoredAndTheTodoNeverSaysMoreThanTheRecord) {
  store_->fail_finishes(2);
  start("[[fake:result=all good]]");
  finish();
  auto calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update_execution_record success"), 3);
  EXPECT_EQ(store_->record(record_)->status, "success");
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::completed);
  // The record is written before the todo.
  auto record_write = std::find(calls.rbegin(), calls.rend(), "update_execution_record success");
  auto todo_write = std::find(calls.rbegin(), calls.rend(), "finish_todo_execution true");
  EXPECT_TRUE(todo_write < record_write);

  RunTaskTest::TearDown();
  RunTaskTest::SetUp();
  events_ = EventCollector(runtime_, tx_);
  store_->fail_finishes(1000000);
  start("[[fake:result=all good]]");
  auto attempts = [&] {
    auto c = store_->calls();
    return std::count(c.begin(), c.end(), "update_execution_record success");
  };
  ASSERT_TRUE(eventually([&] { return attempts() >= 12; }));  // well past any fixed number of tries
  EXPECT_EQ(store_->record(record_)->status, "running");
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::running);
  EXPECT_EQ(store_->todo(7)->task_id, std::optional<std::string>("task-1"));
  EXPECT_EQ(tasks_->get_all_task_infos().size(), 1u);
  EXPECT_FALSE(events_.finished());

  store_->fail_finishes(0);  // room again
  finish();
  EXPECT_EQ(store_->record(record_)->status, "success");
  EXPECT_EQ(store_->todo(7)->status, TodoStatus::completed);
  EXPECT_FALSE(store_->todo(7)->task_id);
}

// A run's cancel signal may outlive the io_context its wait ran on (the task list goes after the
// runtime): a fire then must not reach the wait's channel, which went with that io_context.
TEST(WaitForCancel, AFireAfterTheWaitsIoContextIsGoneReachesNothing) {
  auto [sender, signal] = make_cancel_channel();
  {
    boost::asio::io_context io;
    bool ended = false;
    boost::asio::co_spawn(io, run_task_impl::wait_for_cancel(signal), [&](std::exception_ptr) { ended = true; });
    io.poll();
    ASSERT_FALSE(ended);
  }
  sender.reset();  // fires
  EXPECT_TRUE(signal->fired());
}

// The io_context of a wait may go the moment a fire from another thread has ended it: the
// signal then holds nothing of that io_context.
TEST(WaitForCancel, TheWaitsIoContextMayGoTheMomentAFireEndsIt) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto [sender, signal] = make_cancel_channel();
    auto io = std::make_unique<boost::asio::io_context>();
    bool ended = false;
    boost::asio::co_spawn(*io, run_task_impl::wait_for_cancel(signal), [&](std::exception_ptr) { ended = true; });
    io->poll();  // waits
    std::thread firing([&sender] { sender->send(); });
    io->run();
    io.reset();
    firing.join();
    ASSERT_TRUE(ended);
  }
}

}  // namespace zub::run_task_test
