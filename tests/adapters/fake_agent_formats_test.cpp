// Runs the fake agent in the Kimi, Hermes, AtomCode, OpenCode and JoinAI formats through the
// process runner and feeds its lines to the adapters the way the execution engine does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "adapters/entry_matchers.hpp"
#include "adapters/executor_registry.hpp"
#include "common/process.hpp"
#include "support/temp_dir.hpp"

namespace zub::fake_agent_formats_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using adapters_test::entry;
using adapters_test::usage;

// What the engine would have made of one run.
struct Replay {
  std::vector<ParsedLogEntry> out;  // entries of the stdout lines
  std::vector<ParsedLogEntry> err;  // entries of the stderr lines, raw "stderr" entries included
  // Taken from the first stdout line for which the adapter finds an id. Later lines are not asked
  // again.
  std::optional<std::string> session_id;
  // Stays -2 when the spawn fails or the wait gives no status, so neither can pass for an exit
  // code the tests expect.
  int exit_code = -2;

  // Puts the stdout entries before the stderr entries. The two streams are gathered separately, so
  // this is not the order in which the lines arrived.
  std::vector<ParsedLogEntry> all() const {
    std::vector<ParsedLogEntry> entries = out;
    entries.insert(entries.end(), err.begin(), err.end());
    return entries;
  }
};

// The reader is taken by value, so the coroutine frame owns it. `lines` is a reference and must
// outlive the coroutine, which ends when read_line gives no line.
asio::awaitable<void> read_all(LineReader reader, std::vector<std::string>& lines) {
  while (auto line = co_await reader.read_line()) lines.push_back(std::move(*line));
}

// Works on a copy, so a test can still check the time stamps of the same run afterwards.
std::vector<ParsedLogEntry> without_timestamps(std::vector<ParsedLogEntry> entries) {
  for (auto& e : entries) e.timestamp.clear();
  return entries;
}

std::vector<std::string> timestamps(const std::vector<ParsedLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.timestamp);
  return out;
}

// A folder with the fake agent under the five program names, used as HOME while a test runs.
class FakeFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("zub-fake-formats");
    dir_ = temp_->path;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
    // The names match the registry rows, because adapter() uses one name both for the lookup and
    // for the path below bin.
    for (const char* name : {"kimi", "hermes", "atomcode", "opencode", "joinai"}) {
      fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_ / "bin" / name);
    }
    // Copied into a string before setenv, which may make the pointer from getenv invalid. No value
    // means that HOME was unset at the start.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // An unset HOME is unset again, not set to an empty text, which programs can tell apart.
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    temp_.reset();
  }

  // Gives null for a name the registry does not know, so tests assert on the result first. Tests
  // with two runs call this twice, because an adapter's answers can depend on the lines it has
  // parsed.
  std::shared_ptr<CodeExecutor> adapter(const char* row_name) const {
    auto registered = ExecutorRegistry::create_executor(row_name, (dir_ / "bin" / row_name).string());
    return registered ? registered->new_execution() : nullptr;
  }

  // Spawns the adapter's program with `args` in its own process group and parses every line.
  Replay replay(const CodeExecutor& adapter, const std::vector<std::string>& args) const {
    // Declared before `io` and so destroyed after it, because the detached readers hold references
    // to these vectors.
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    Replay result;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          SpawnOptions options{adapter.executable_path(), args, (dir_ / "work").string(), {}};
          auto child = ChildProcess::spawn(ex, options);
          // A failed spawn fails the test but still returns a Replay, with no lines and the exit
          // code -2.
          if (!child) {
            ADD_FAILURE() << child.error();
            co_return;
          }
          // Both readers start before the wait. A child that fills a pipe nobody reads would block
          // and never exit.
          asio::co_spawn(ex, read_all(*child->take_stdout(), out_lines), asio::detached);
          asio::co_spawn(ex, read_all(*child->take_stderr(), err_lines), asio::detached);
          auto status = co_await child->wait();
          if (status) result.exit_code = status->exit_code();
        },
        asio::detached);
    // Returns once the waiting coroutine and both readers have ended, so lines still in the pipes
    // when the child exits are not lost.
    io.run();
    // Parsing starts after the run and keeps the line order of the stream. The adapter passed in
    // sees these lines, so a later check_success must go to the same object.
    for (const auto& line : out_lines) {
      if (!result.session_id) result.session_id = adapter.extract_session_id(line);
      if (auto e = adapter.parse_output_line(line)) result.out.push_back(std::move(*e));
    }
    // A stderr line the adapter does not recognise is kept as a raw "stderr" entry, while such a
    // stdout line is dropped.
    for (const auto& line : err_lines) {
      auto e = adapter.parse_stderr_line(line);
      result.err.push_back(e ? std::move(*e) : ParsedLogEntry::create("stderr", line));
    }
    return result;
  }

  std::optional<test::TempDir> temp_;  // made by SetUp, removed by TearDown
  fs::path dir_;
  std::optional<std::string> old_home_;
};

TEST_F(FakeFormatsTest, KimiRunWithSession) {
  auto kimi = adapter("kimi");
  ASSERT_NE(kimi, nullptr);
  Replay run = replay(*kimi, kimi->command_args_with_session("Fix it [[fake:scenario=ok]]", "task-42", false));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(
      without_timestamps(run.out),
      (std::vector<ParsedLogEntry>{
          entry("thinking", "Planning the change"),
          entry("tool_call", R"(Calling tool: Shell with args: {"command":"ls"})", "Shell", R"({"command":"ls"})"),
          entry("tool_result", "a.txt"),
          entry("text", "Working on it"),
          entry("text", "done"),
      }));
  // The resume hint repeats task-42, which shows that the session id reached the program through
  // its arguments.
  EXPECT_EQ(without_timestamps(run.err), (std::vector<ParsedLogEntry>{
                                             entry("tool", "[tool-streaming] Shell"),
                                             entry("stderr", "To resume this session: kimi -S task-42"),
                                         }));
  EXPECT_TRUE(kimi->check_success(run.exit_code));
  // The two text entries are joined by a blank line. Thinking, tool and stderr entries stay out of
  // the result.
  EXPECT_EQ(kimi->get_final_result(run.all()), "Working on it\n\ndone");
  EXPECT_EQ(kimi->get_usage(run.all()), std::nullopt);
}

TEST_F(FakeFormatsTest, HermesRunWithSessionFile) {
  auto hermes = adapter("hermes");
  ASSERT_NE(hermes, nullptr);
  Replay run = replay(*hermes, hermes->command_args_with_session("Fix it [[fake:scenario=ok]]", "task-1", false));
  EXPECT_EQ(run.exit_code, 0);
  // The "Messages:" summary comes out as an ordinary text entry, so it also ends up in the final
  // result below. The session line becomes "info" and does not.
  EXPECT_EQ(without_timestamps(run.out), (std::vector<ParsedLogEntry>{
                                             entry("text", "Working on it"),
                                             entry("text", "done"),
                                             entry("info", "Session: 20241214_120000_fake"),
                                             entry("text", "Messages: 6, 1 tool calls"),
                                         }));
  EXPECT_TRUE(run.err.empty());
  EXPECT_EQ(run.session_id, std::nullopt);  // the id serves only the todo-list lookup
  EXPECT_TRUE(hermes->check_success(run.exit_code));
  EXPECT_EQ(hermes->get_tool_calls_count(), 1u);
  // The list is looked up after the run by way of the session, so the temporary HOME must still be
  // in place here.
  EXPECT_EQ(hermes->post_execution_todo_progress(),
            (std::vector<TodoItem>{{"1", "Inspect the files", "completed"}, {"2", "Report back", "in_progress"}}));
  EXPECT_EQ(hermes->get_final_result(run.all()), "Working on it\n\ndone\n\nMessages: 6, 1 tool calls");

  // A failed run prints no tool call, so it leaves no file behind; the error goes to stderr.
  fs::remove_all(dir_ / "home" / ".hermes");
  // A new adapter, so that neither the session nor the tool call count of the first run can leak
  // into the failed one.
  auto failed = adapter("hermes");
  Replay failure = replay(*failed, failed->command_args("[[fake:scenario=fail]]"));
  EXPECT_EQ(failure.exit_code, 1);
  EXPECT_FALSE(failed->check_success(failure.exit_code));
  EXPECT_EQ(without_timestamps(failure.err), std::vector<ParsedLogEntry>{entry("stderr", "Error: fake failure")});
  EXPECT_EQ(failed->post_execution_todo_progress(), std::nullopt);
}

TEST_F(FakeFormatsTest, AtomcodeRunWithTrace) {
  auto atomcode = adapter("atomcode");
  ASSERT_NE(atomcode, nullptr);
  Replay run = replay(*atomcode, atomcode->command_args("Fix it [[fake:scenario=ok]]"));
  EXPECT_EQ(run.exit_code, 0);
  // The thinking stays a text entry with its tags, yet the final result below leaves it out.
  EXPECT_EQ(without_timestamps(run.out), (std::vector<ParsedLogEntry>{
                                             entry("text", "<think>Planning the change</think>"),
                                             entry("text", "Working on it"),
                                             entry("text", "done"),
                                         }));
  // "[tool-streaming]" gives a stderr entry here, while Kimi's adapter makes a "tool" entry of the
  // same kind of line.
  EXPECT_EQ(without_timestamps(run.err),
            (std::vector<ParsedLogEntry>{
                entry("stderr", "[headless] model=fake-model"),
                entry("tool", R"([tool→ Bash args={"command":"ls"})", "Bash", R"({"command":"ls"})"),
                entry("stderr", "[tool-streaming] Bash"),
                entry("tool", "[tool← Bash a.txt"),
                entry("tokens", "[tokens] prompt=120 completion=45"),
                entry("step_finish", "Execution finished: 2 turns, 1 tool calls"),
            }));
  EXPECT_TRUE(atomcode->check_success(run.exit_code));
  EXPECT_EQ(atomcode->get_final_result(run.all()), "Working on it\n\ndone");
  // 120 and 45 match the prompt and completion counts of the tokens line, and 1500 is the duration
  // in milliseconds. There are no cache counts and no cost.
  EXPECT_EQ(atomcode->get_usage(run.all()), usage(120, 45, std::nullopt, std::nullopt, std::nullopt, 1500));
}

TEST_F(FakeFormatsTest, OpencodeResumedRunAndStepSuccess) {
  auto opencode = adapter("opencode");
  ASSERT_NE(opencode, nullptr);
  // "scenario=ok" prints a complete run and "exit=1" makes it end with code 1, so the step events
  // and the exit code disagree. The last argument, true, resumes ses_77.
  auto args = opencode->command_args_with_session("Go on [[fake:scenario=ok;exit=1]]", "ses_77", true);
  Replay run = replay(*opencode, args);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.session_id, "ses_77");
  EXPECT_EQ(without_timestamps(run.out),
            (std::vector<ParsedLogEntry>{
                entry("step_start", "Step started"),
                entry("tool", "[completed] Run ls: a.txt", "bash", R"({"command":"ls","description":"Run ls"})"),
                entry("text", "Working on it"),
                entry("text", "done"),
                entry("step_finish", "Step finished"),
            }));
  // Fixed values, so the stamps must come from the printed events and not from the clock at parse
  // time.
  EXPECT_EQ(timestamps(run.out), (std::vector<std::string>{"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:02.000Z",
                                                           "2024-05-01T10:00:03.000Z", "2024-05-01T10:00:04.000Z",
                                                           "2024-05-01T10:00:05.000Z"}));
  // The last step finished, so the non-zero exit still counts as success.
  EXPECT_TRUE(opencode->check_success(run.exit_code));
  EXPECT_EQ(opencode->get_final_result(run.out), "Working on it\n\ndone");
  // The last value given is the cost, 0.0125. The duration stays empty.
  EXPECT_EQ(opencode->get_usage(run.out), usage(120, 45, std::nullopt, std::nullopt, 0.0125));

  // Exit code 1 counted as success for the first adapter because of the steps it had parsed, so
  // the failed run needs an adapter without that state.
  auto failed = adapter("opencode");
  Replay failure = replay(*failed, failed->command_args("[[fake:scenario=fail]]"));
  EXPECT_EQ(failure.exit_code, 1);
  // No session id was passed, so the fake reports its own, and it is found even though the run
  // failed.
  EXPECT_EQ(failure.session_id, "ses_fake");
  EXPECT_FALSE(failed->check_success(failure.exit_code));
  EXPECT_EQ(failed->get_usage(failure.out), std::nullopt);
}

TEST_F(FakeFormatsTest, JoinaiRunWithTimestamps) {
  auto joinai = adapter("joinai");
  ASSERT_NE(joinai, nullptr);
  Replay run = replay(*joinai, joinai->command_args_with_session("Fix [[fake:scenario=ok;exit=1]]", "task-3", false));
  EXPECT_EQ(run.exit_code, 1);
  // task-3 was passed for a new session, but the id reported is the one from the output.
  EXPECT_EQ(run.session_id, "ses_fake");
  EXPECT_EQ(without_timestamps(run.out),
            (std::vector<ParsedLogEntry>{
                entry("step_start", "Step started"),
                entry("tool", "[completed] Run ls: a.txt", "bash", R"({"command":"ls","description":"Run ls"})"),
                entry("text", "Working on it"),
                entry("text", "done"),
                entry("step_finish", "Step finished"),
            }));
  EXPECT_EQ(timestamps(run.out), (std::vector<std::string>{"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:02.000Z",
                                                           "2024-05-01T10:00:03.000Z", "2024-05-01T10:00:04.000Z",
                                                           "2024-05-01T10:00:05.000Z"}));
  // Unlike OpenCode, a non-zero exit fails whatever the step events said.
  EXPECT_FALSE(joinai->check_success(run.exit_code));
  // The text and the usage can still be read from a run that counts as failed.
  EXPECT_EQ(joinai->get_final_result(run.out), "Working on it\n\ndone");
  EXPECT_EQ(joinai->get_usage(run.out), usage(120, 45, std::nullopt, std::nullopt, 0.0125));
}

}  // namespace zub::fake_agent_formats_test
