// Runs the fake agent under the adapters' program names and feeds what it prints to the adapters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapters/claude_code.hpp"
#include "adapters/codebuddy.hpp"
#include "adapters/codex.hpp"
#include "adapters/entry_matchers.hpp"
#include "adapters/executor_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

// Starts the fake agent directly with posix_spawn, so the tests can check both how the process
// behaves and what the adapters make of its output. A test picks a scenario with a "[[fake:...]]"
// marker in the prompt or with an environment variable, and run() collects stdout, stderr, the way
// the process ended and the record the fake wrote about itself. The stdout lines then go through
// parse_all into an adapter, which must happen before that adapter is asked about success or the
// model. All runs of one test share its temporary folder and reuse the same record and stderr
// files.
extern char** environ;

namespace zub::fake_agent_test {

namespace fs = std::filesystem;
using adapters_test::entry;
using adapters_test::usage;
using adapters_test::without_timestamp;

struct FakeRun {
  std::vector<std::string> out;  // stdout lines without line ends
  std::vector<std::string> err;
  int exit_code = -1;  // -1 when ended by a signal
  int term_signal = 0;
  // Holds one object in the tests that count them, since run() deletes the file before it starts
  // the program.
  std::vector<json::ordered_json> records;  // lines of the record file
};

// A last line without a line end is kept, and a final line end adds no empty line: "a\nb" and
// "a\nb\n" both give two lines. Empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test::read_file;

// Running and not a zombie waiting to be reaped.
bool is_alive(pid_t pid) {
  // Signal 0 sends nothing and just checks that the process exists. A zombie passes this check, so
  // its state is read next.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the one that ends it. In "7 (a b) S 1" it is at index 6 and the state letter at 8.
  std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A temporary folder with symlinks named after the agent programs, pointing at the fake.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("zub-fake-agent");
    dir_ = temp_->path;
    fs::create_directories(dir_ / "bin");
    // The space in the name shows that a path with spaces arrives as one argument and works as the
    // current folder.
    fs::create_directories(dir_ / "work space");
    for (const char* name : {"claude", "codex", "codebuddy", "kimi"}) {
      fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_ / "bin" / name);
    }
  }
  void TearDown() override { temp_.reset(); }

  std::string program(const char* name) const { return (dir_ / "bin" / name).string(); }
  fs::path workspace() const { return dir_ / "work space"; }

  // Spawns `path` with `args` in the workspace, stdin from /dev/null, stdout through a pipe and
  // stderr into a file; waits for it and reads what it wrote.
  FakeRun run(const std::string& path, const std::vector<std::string>& args,
              std::vector<std::string> extra_env = {}) const {
    FakeRun result;
    fs::path record = dir_ / "record.jsonl";
    fs::path err_file = dir_ / "stderr.txt";
    // The record of an earlier run in the same test would otherwise be counted with this one. The
    // stderr file needs no such step, as it is truncated when opened.
    fs::remove(record);
    std::vector<std::string> env_text = {"ZUB_FAKE_RECORD=" + record.string()};
    for (auto& e : extra_env) env_text.push_back(std::move(e));
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      // Fake settings from the surrounding environment are left out, so just those given by the
      // test take effect.
      if (!v.starts_with("ZUB_FAKE_")) env_text.emplace_back(v);
    }
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, which must not grow or change from here
    // until the spawn. The same holds for argv_text below. Both arrays end with a null pointer, as
    // posix_spawn requires.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program path goes first as argv[0], so callers pass just the arguments after it.
    std::vector<std::string> argv_text = {path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    // With O_CLOEXEC the child's copies of both pipe ends close on exec. The copy made by dup2 as
    // descriptor 1 does not inherit the flag and stays open.
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // With stderr in a file there is a single pipe to drain, so the child cannot block on one
    // stream while the parent reads the other.
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, workspace().c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    // posix_spawn returns the error number itself, so the message is made from rc and not from
    // errno.
    EXPECT_EQ(rc, 0) << std::strerror(rc);
    std::string out;
    char buffer[65536];
    // Ends when read gives 0, which needs every write end closed. That is why the parent closes
    // its own first, and why a background child that kept stdout open would hold up this loop.
    for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    // Waits after the pipe is drained, because a child with more output than the pipe holds could
    // not exit before that.
    if (rc == 0) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
    result.out = split_lines(out);
    result.err = split_lines(read_file(err_file));
    // Read after the process has ended, so its lines are complete. A line that is not JSON fails
    // the test and is left out.
    for (const auto& line : split_lines(read_file(record))) {
      auto parsed = json::parse(line);
      EXPECT_TRUE(parsed) << line;
      if (parsed) result.records.push_back(*parsed);
    }
    // The pid is also the group id, thanks to the spawn attributes. The field is mutable because
    // run() is const.
    spawned_pgid_ = pid;
    return result;
  }

  // Every stdout line through the adapter, as the engine does.
  static std::vector<ParsedLogEntry> parse_all(const CodeExecutor& adapter, const FakeRun& run) {
    // Lines for which the adapter gives no entry are skipped, so the result can be shorter than
    // run.out.
    std::vector<ParsedLogEntry> entries;
    for (const auto& line : run.out) {
      if (auto e = adapter.parse_output_line(line)) entries.push_back(*e);
    }
    return entries;
  }

  static std::vector<ParsedLogEntry> stripped(std::vector<ParsedLogEntry> entries) {
    for (auto& e : entries) e.timestamp.clear();
    return entries;
  }

  std::optional<test::TempDir> temp_;  // made by SetUp, removed by TearDown
  fs::path dir_;
  // Group of the latest run, for tests that signal what it left behind.
  mutable pid_t spawned_pgid_ = 0;
};

TEST_F(FakeAgentTest, ClaudeCodeRunWithSessionAndWorktree) {
  auto adapter = ExecutorRegistry::create_executor("claude_code", program("claude"))->new_execution();
  auto args = adapter->command_args_with_session("Fix the bug [[fake:scenario=ok;model=m1]]", "task-42", false);
  // The engine appends the worktree arguments after the adapter's list.
  args.push_back("--worktree");
  args.push_back(workspace().string());
  FakeRun run = this->run(adapter->executable_path(), args);

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.records.size(), 1u);
  const auto& record = run.records[0];
  EXPECT_EQ(record["format"], "claude");
  // The recorded list leaves out the program name, so it can be compared with the arguments as
  // passed, the path with a space included.
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), args);
  // The expected path is made canonical, because a process sees its current folder with symlinks
  // resolved.
  EXPECT_EQ(fs::path(record["cwd"].get<std::string>()), fs::canonical(workspace()));
  EXPECT_EQ(record["pgid"], record["pid"]);  // started in its own process group
  EXPECT_EQ(record["stdin"], "eof");

  auto entries = parse_all(*adapter, run);
  const std::vector<ParsedLogEntry> expected = {
      entry("system", R"(Session init: Some("task-42"))"),
      entry("thinking", "Planning the change"),
      entry("tool_use", R"(调用工具: Bash - {"command":"ls"})", "Bash", R"({"command":"ls"})"),
      entry("tool_result", "a.txt"),
      entry("assistant", "Working on it"),
      entry("result", "done", std::nullopt, std::nullopt, usage(120, 45, std::nullopt, std::nullopt, 0.0125, 1500)),
  };
  EXPECT_EQ(stripped(entries), expected);
  EXPECT_TRUE(adapter->check_success(run.exit_code));
  // The result comes from the "result" entry alone. The assistant text before it is not joined in,
  // unlike with Codex.
  EXPECT_EQ(adapter->get_final_result(entries), "done");
  EXPECT_EQ(adapter->get_usage(entries), usage(120, 45, std::nullopt, std::nullopt, 0.0125, 1500));
  EXPECT_EQ(adapter->get_model(), "m1");
}

TEST_F(FakeAgentTest, ClaudeCodeResumedFailure) {
  auto adapter = ExecutorRegistry::create_executor("claude_code", program("claude"))->new_execution();
  FakeRun run = this->run(adapter->executable_path(),
                          adapter->command_args_with_session("go on [[fake:scenario=fail]]", "sess-7", true));
  EXPECT_EQ(run.exit_code, 1);
  // The failure shows up twice: as this stderr line and as an error entry on stdout.
  EXPECT_EQ(run.err, std::vector<std::string>{"Error: fake failure"});
  EXPECT_EQ(adapter->parse_stderr_line(run.err[0]), std::nullopt);  // the engine stores it raw
  auto entries = parse_all(*adapter, run);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, R"(Session init: Some("sess-7"))");
  EXPECT_EQ(entries[1].type, "error");
  EXPECT_EQ(entries[1].content, "[error] fake failure");
  EXPECT_FALSE(adapter->check_success(run.exit_code));
  // An error entry gives no final result, so the caller gets no value instead of the error text.
  EXPECT_EQ(adapter->get_final_result(entries), std::nullopt);
  EXPECT_EQ(adapter->get_usage(entries), std::nullopt);
}

TEST_F(FakeAgentTest, CodebuddyRun) {
  auto adapter = ExecutorRegistry::create_executor("codebuddy", program("codebuddy"))->new_execution();
  FakeRun run = this->run(adapter->executable_path(),
                          adapter->command_args_with_session("Do it [[fake:scenario=ok;result=all good]]", "t", false));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.records.size(), 1u);
  // The session id "t" does not appear among the arguments, which is why the init entry below
  // names the fake's own session.
  EXPECT_EQ(run.records[0]["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                      "Do it [[fake:scenario=ok;result=all good]]"}));
  auto entries = parse_all(*adapter, run);
  // Thinking and tool calls come out as assistant entries with a prefix, where Claude Code's
  // adapter has types of their own for them.
  const std::vector<ParsedLogEntry> expected = {
      entry("system", R"(Session init: Some("fake-session"))"),
      entry("assistant", "[thinking] Planning the change"),
      entry("assistant", R"([tool] Bash: {"command":"ls"})", "Bash", R"({"command":"ls"})"),
      entry("user", "a.txt"),
      entry("assistant", "Working on it"),
      entry("result", "all good", std::nullopt, std::nullopt, usage(120, 45, std::nullopt, std::nullopt, 0.0125, 1500)),
  };
  EXPECT_EQ(stripped(entries), expected);
  EXPECT_EQ(adapter->get_final_result(entries), "all good");
  EXPECT_EQ(adapter->get_model(), "fake-model");
}

TEST_F(FakeAgentTest, CodexRunWithStderr) {
  auto adapter = ExecutorRegistry::create_executor("codex", program("codex"))->new_execution();
  FakeRun run = this->run(adapter->executable_path(), adapter->command_args("Fix [[fake:scenario=ok;model=gpt-x]]"));
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["format"], "codex");
  auto entries = parse_all(*adapter, run);
  // The tool input is a JSON string, quotes included, and not an object. The cache read count in
  // the usage is a present 0, which differs from no value.
  const std::vector<ParsedLogEntry> expected = {
      entry("system", "Codex thread started"),
      entry("system", "Codex session configured"),
      entry("system", "Codex turn started"),
      entry("thinking", "Planning the change"),
      entry("tool_call", "Executing command: bash -lc ls", "command_execution", R"("bash -lc ls")"),
      entry("tool_result", "[completed] a.txt (exit=0)", "command_execution"),
      entry("text", "Working on it"),
      entry("text", "done"),
      entry("tokens", "Tokens: input=120, output=45", std::nullopt, std::nullopt, usage(120, 45, 0)),
  };
  EXPECT_EQ(stripped(entries), expected);
  EXPECT_EQ(adapter->get_final_result(entries), "Working on it\n\ndone");
  EXPECT_EQ(adapter->get_usage(entries), usage(120, 45, 0));
  EXPECT_EQ(adapter->get_model(), "gpt-x");

  // The marker's exit=3 replaces the usual failure code 1. The first adapter just builds the
  // arguments here; the output goes to a new one, so that the earlier run's state has no part in
  // the checks.
  FakeRun failed = this->run(adapter->executable_path(), adapter->command_args("[[fake:scenario=fail;exit=3]]"));
  EXPECT_EQ(failed.exit_code, 3);
  auto run2 = ExecutorRegistry::create_executor("codex", program("codex"))->new_execution();
  ASSERT_EQ(failed.err.size(), 1u);
  // Codex's adapter makes an entry of this line, while Claude Code's returns none for the same
  // text.
  EXPECT_EQ(without_timestamp(run2->parse_stderr_line(failed.err[0])), entry("stderr", "Error: fake failure"));
  auto failed_entries = parse_all(*run2, failed);
  EXPECT_FALSE(run2->check_success(failed.exit_code));
  ASSERT_FALSE(failed_entries.empty());
  // The error is the next to last entry, as one more entry follows it.
  EXPECT_EQ(without_timestamp(failed_entries[failed_entries.size() - 2]), entry("error", "fake failure"));
}

TEST_F(FakeAgentTest, ManyLinesAtFullSpeedAndBadBytes) {
  auto adapter = ExecutorRegistry::create_executor("codex", program("codex"))->new_execution();
  // The scenario comes from the environment this time, since the prompt "x" holds no marker.
  FakeRun run =
      this->run(adapter->executable_path(), adapter->command_args("x"), {"ZUB_FAKE_SCENARIO=scenario=long;lines=5000"});
  EXPECT_EQ(run.exit_code, 0);
  auto entries = parse_all(*adapter, run);
  std::size_t texts = 0;
  for (const auto& e : entries) texts += e.type == "text";
  EXPECT_EQ(texts, 5001u);  // 5000 lines and the final message
  // Indexes 0 to 2 hold the opening entries, so the first printed line is at 3.
  EXPECT_EQ(entries[3].content, "line 1");

  // A line that is not UTF-8 is dropped by Codex's reader and kept as text by Claude Code's.
  FakeRun bad = this->run(adapter->executable_path(), {"[[fake:scenario=badutf8]]"});
  EXPECT_EQ(bad.exit_code, 0);
  auto bad_line = std::find_if(bad.out.begin(), bad.out.end(),
                               [](const std::string& l) { return l.find("\xFF\xFE") != std::string::npos; });
  ASSERT_NE(bad_line, bad.out.end());
  EXPECT_EQ(adapter->parse_output_line(*bad_line), std::nullopt);
  // Made directly and not through the registry, because it just parses one line and starts no
  // program.
  ClaudeCodeExecutor claude("claude");
  auto as_text = claude.parse_output_line(*bad_line);
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->type, "text");
}

TEST_F(FakeAgentTest, ChildStaysInTheProcessGroup) {
  // The child would live for 60 seconds, far longer than the test, so it can end in time just by
  // the kill below.
  FakeRun run = this->run(program("claude"), {"[[fake:scenario=silent;child=1;child_stdio=null;child_ms=60000]]"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.records.size(), 1u);
  pid_t child = run.records[0]["child_pid"].get<pid_t>();
  // Must hold before the next calls, as getpgid(0) would ask about the test process itself.
  ASSERT_GT(child, 0);
  EXPECT_EQ(::getpgid(child), spawned_pgid_);
  EXPECT_TRUE(is_alive(child));
  // A negative pid signals the whole group. The leader has already been reaped, but the group
  // lives on while the child is in it.
  EXPECT_EQ(::kill(-spawned_pgid_, SIGKILL), 0);
  // The child is not the test's own to wait for, so its state is polled. A zombie already counts
  // as gone.
  EXPECT_TRUE(test::eventually([&] { return !is_alive(child); }, std::chrono::seconds(2)));
}

// A run that goes on until the test says so: "until" holds the finish, a script's "wait" step the
// steps after it, until the file exists; "text" makes every line of "long" the same.
TEST_F(FakeAgentTest, RunsUntilTheTestSaysSo) {
  const fs::path go = dir_ / "go";
  const fs::path step = dir_ / "step";
  std::atomic<bool> made{false};
  std::thread test([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set before the files are created, so a run that really waited for its file cannot return
    // while this is still false.
    made = true;
    std::ofstream{go};
    std::ofstream{step};
  });
  // run() blocks this thread until the program ends, so the file has to come from the other
  // thread.
  FakeRun held = this->run(program("codex"), {"[[fake:scenario=long;lines=3;text=same;until=" + go.string() + "]]"});
  EXPECT_TRUE(made);
  test.join();
  EXPECT_EQ(held.exit_code, 0);
  auto adapter = ExecutorRegistry::create_executor("codex", program("codex"))->new_execution();
  std::vector<std::string> texts;
  for (const auto& e : parse_all(*adapter, held)) {
    if (e.type == "text") texts.push_back(e.content);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"same", "same", "same", "done"}));

  // The first thread created this file too. If it stayed, the wait step of the script would be
  // over at once.
  fs::remove(step);
  fs::path script = dir_ / "wait.txt";
  std::ofstream(script) << "1 before\nwait " << step.string() << "\n1 after\n";
  made = false;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    made = true;
    std::ofstream{step};
  });
  FakeRun waited = this->run(program("codex"), {"[[fake:scenario=script;file=" + script.string() + "]]"});
  EXPECT_TRUE(made);
  later.join();
  EXPECT_EQ(waited.out, (std::vector<std::string>{"before", "after"}));
}

TEST_F(FakeAgentTest, ScriptSignalAndUnbuiltFormat) {
  fs::path script = dir_ / "script.txt";
  // A leading 1 or 2 picks stdout or stderr. The steps run in order, and "exit 4" ends the run
  // before "1 never" is printed.
  std::ofstream(script) << "1 first\n2 to stderr\nraw1 6e6f2d6c66\nsleep 10\nexit 4\n1 never\n";
  FakeRun run = this->run(program("codex"), {"[[fake:scenario=script;file=" + script.string() + "]]"});
  EXPECT_EQ(run.exit_code, 4);
  // The last line may lack a line end and still counts, because split_lines keeps such a rest.
  EXPECT_EQ(run.out, (std::vector<std::string>{"first", "no-lf"}));
  EXPECT_EQ(run.err, std::vector<std::string>{"to stderr"});

  FakeRun killed = this->run(program("codex"), {"[[fake:scenario=ok;signal=9]]"});
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // Output written before the signal still arrives, because the pipe is read to its end whatever
  // ended the process.
  EXPECT_FALSE(killed.out.empty());

  // The flag wins over the program name: started as kimi, the fake still records the codex format.
  FakeRun flagged = this->run(program("kimi"), {"--fake-format=codex", "[[fake:scenario=silent;exit=5]]"});
  EXPECT_EQ(flagged.exit_code, 5);
  EXPECT_EQ(flagged.records.at(0)["format"], "codex");

  FakeRun unbuilt = this->run(program("kimi"), {"--fake-format=nosuch", "hello"});
  // An unknown format gives its own exit code and a message on stderr, so it cannot be taken for
  // an agent's failure with code 1.
  EXPECT_EQ(unbuilt.exit_code, 97);
  EXPECT_EQ(unbuilt.err, std::vector<std::string>{"fake_agent: no output format for 'nosuch'"});
}

}  // namespace zub::fake_agent_test
