#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/thread_priority.hpp"
#include "common/utf8.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zub::process_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

SpawnOptions shell(std::string script) { return SpawnOptions{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

// Runs `body` as a coroutine on a fresh io_context until everything spawned on it has ended.
template <class F>
void run_coroutine(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run();
  ASSERT_TRUE(done);
}

asio::awaitable<void> read_all(LineReader reader, std::vector<std::string>& lines,
                               std::chrono::steady_clock::time_point* ended = nullptr) {
  while (auto line = co_await reader.read_line()) lines.push_back(std::move(*line));
  if (ended) *ended = std::chrono::steady_clock::now();
}

struct Outcome {
  Expected<ExitStatus> status;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Spawns, reads both streams while waiting for the group, and returns what came out.
Outcome run_to_end(const SpawnOptions& options) {
  Outcome result{unexpected(std::string("not run")), {}, {}};
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = ChildProcess::spawn(ex, options);
    if (!child) {
      result.status = unexpected(child.error());
      co_return;
    }
    // The readers start at once, next to the wait.
    asio::co_spawn(ex, read_all(*child->take_stdout(), result.out), asio::detached);
    asio::co_spawn(ex, read_all(*child->take_stderr(), result.err), asio::detached);
    result.status = co_await child->wait();
  });
  return result;
}

bool group_exists(int pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }
bool pid_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ProcessTest, ExitStatusTellsCodesFromSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
    int exit_code;
  };
  const Case cases[] = {
      {"exit 0", {0, {}}, 0},
      {"exit 3", {3, {}}, 3},
      {"exit 255", {255, {}}, 255},
      {"kill -TERM $$", {{}, SIGTERM}, -1},
      {"kill -KILL $$", {{}, SIGKILL}, -1},
  };
  for (const auto& c : cases) {
    auto outcome = run_to_end(shell(c.script));
    ASSERT_TRUE(outcome.status) << c.script << ": " << outcome.status.error();
    EXPECT_EQ(*outcome.status, c.expected) << c.script;
    EXPECT_EQ(outcome.status->exit_code(), c.exit_code) << c.script;
  }
}

TEST(ProcessTest, EveryLineOfBothStreamsArrivesWithThePartialLastLine) {
  // Both streams are written at the same time, far beyond a pipe's capacity.
  auto outcome = run_to_end(shell("seq 1 20000 & seq 20001 40000 >&2; wait; printf tail"));
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  EXPECT_EQ(outcome.status->exit_code(), 0);
  ASSERT_EQ(outcome.out.size(), 20001u);
  ASSERT_EQ(outcome.err.size(), 20000u);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(outcome.out[i], std::to_string(i + 1));
    ASSERT_EQ(outcome.err[i], std::to_string(i + 20001));
  }
  EXPECT_EQ(outcome.out.back(), "tail");
}

TEST(ProcessTest, LineEndings) {
  struct Case {
    const char* printf_arg;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\\r\\nb\\n", {"a", "b"}},
      {"one cr\\r\\r\\n", {"one cr\\r"}},  // only the carriage return right before the line feed goes
      {"\\n\\nx", {"", "", "x"}},
      {"partial\\r", {"partial\\r"}},  // no line feed: nothing is removed
      {"", {}},
  };
  for (const auto& c : cases) {
    auto outcome = run_to_end(shell(std::string("printf '") + c.printf_arg + "'"));
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      for (auto pos = line.find("\\r"); pos != std::string::npos; pos = line.find("\\r")) line.replace(pos, 2, "\r");
      expected.push_back(line);
    }
    EXPECT_EQ(outcome.out, expected) << c.printf_arg;
  }
}

// A batch is every whole line one read brought: a line cut between two writes comes whole in the
// next batch, a line longer than one read is gathered over several, the order is kept and the
// last line without a line feed comes at the end of input.
TEST(ProcessTest, BatchesHoldTheWholeLinesOfOneReadInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto put = [](int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  const std::string longest(150000, 'x');  // longer than a read and than the pipe holds
  std::vector<std::vector<std::string>> batches;
  std::thread rest_writer;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LineReader reader(ex, fds[0]);
    std::vector<std::string_view> lines;
    auto next = [&]() -> asio::awaitable<bool> {
      const bool more = co_await reader.read_lines(lines);
      batches.emplace_back(lines.begin(), lines.end());
      co_return more;
    };
    put(fds[1], "a\nb");
    EXPECT_TRUE(co_await next());
    put(fds[1], "c\r\nd\n");
    EXPECT_TRUE(co_await next());
    rest_writer = std::thread([&] {
      put(fds[1], longest + "\nlast\r\ntail");
      ::close(fds[1]);
    });
    while (co_await next()) {
    }
  });
  rest_writer.join();

  ASSERT_GE(batches.size(), 4u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"a"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"bc", "d"}));
  EXPECT_TRUE(batches.back().empty());  // the end of input
  std::vector<std::string> rest;
  for (std::size_t i = 2; i + 1 < batches.size(); ++i) {
    EXPECT_FALSE(batches[i].empty());
    rest.insert(rest.end(), batches[i].begin(), batches[i].end());
  }
  EXPECT_EQ(rest, (std::vector<std::string>{longest, "last", "tail"}));
}

// The pipe wakes the reader's thread only while the reader waits for it: what the writer sends
// while the reader gathers or works costs that thread nothing. Each wake-up is one more handler
// run by the io_context, so the handlers stay within a few per batch however many writes there
// were (a watched pipe would add one for nearly every write).
TEST(ProcessTest, WritesWhileTheReaderGathersWakeNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kWrites = 400;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      if (::write(fds[1], "line\n", 5) != 5) break;
      std::this_thread::sleep_for(20us);
    }
    ::close(fds[1]);
  });
  asio::io_context io(1);
  std::size_t lines_read = 0;
  std::size_t batches = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(io.get_executor(), fds[0]);
        std::vector<std::string_view> lines;
        while (co_await reader.read_lines(lines)) {
          lines_read += lines.size();
          ++batches;
        }
      },
      asio::detached);
  const std::size_t handlers = io.run();
  writer.join();
  EXPECT_EQ(lines_read, static_cast<std::size_t>(kWrites));
  EXPECT_LE(handlers, 4 * batches + 10) << batches << " batches";
}

TEST(ProcessTest, InvalidUtf8LinesAreDeliveredAndReadingGoesOn) {
  auto outcome = run_to_end(shell("printf 'ok\\n\\377bad \\303\\n\\303\\251t\\303\\251\\nafter\\n'"));
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  ASSERT_EQ(outcome.out.size(), 4u);
  EXPECT_EQ(outcome.out[1],
            "\xFF"
            "bad \xC3");
  EXPECT_EQ(decode_utf8_lossy(outcome.out[1]),
            "\xEF\xBF\xBD"
            "bad \xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy(outcome.out[2]), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(outcome.out[3], "after");
}

TEST(ProcessTest, StandardInputIsDevNull) {
  // `cat` ends at once because its input is at end; readlink shows what fd 0 is.
  auto outcome = run_to_end(shell("cat; echo cat=$?; readlink /proc/self/fd/0"));
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  EXPECT_EQ(outcome.out, (std::vector<std::string>{"cat=0", "/dev/null"}));
}

TEST(ProcessTest, WorkingDirectoryAndEnvironmentApply) {
  auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  ::setenv("ZUB_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("ZUB_PROCESS_TEST_REPLACED", "old", 1);
  SpawnOptions options = shell("pwd; echo \"$ZUB_PROCESS_TEST_KEPT $ZUB_PROCESS_TEST_REPLACED $ZUB_PROCESS_TEST_NEW\"");
  options.working_dir = dir.string();
  options.extra_env = {{"ZUB_PROCESS_TEST_REPLACED", "new value"}, {"ZUB_PROCESS_TEST_NEW", "added"}};
  auto outcome = run_to_end(options);
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  EXPECT_EQ(outcome.out, (std::vector<std::string>{dir.string(), "kept new value added"}));

  // Without a working directory the child starts in ours.
  outcome = run_to_end(shell("pwd"));
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  EXPECT_EQ(outcome.out, std::vector<std::string>{std::filesystem::current_path().string()});
}

TEST(ProcessTest, ChildLeadsItsGroupWithDefaultSignalsAndNoMask) {
  // Leave SIGPIPE ignored and SIGUSR1 blocked here; the child must get neither.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  int pid = 0;
  std::vector<std::string> out;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child =
        ChildProcess::spawn(ex, shell("cut -d' ' -f5 /proc/$$/stat; grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    EXPECT_TRUE(child) << child.error();
    if (!child) co_return;
    pid = child->pid();
    asio::co_spawn(ex, read_all(*child->take_stdout(), out), asio::detached);
    co_await child->wait();
  });
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], std::to_string(pid));  // group id = the leader's pid
  EXPECT_EQ(out[1], "SigBlk:\t0000000000000000");
  ASSERT_EQ(out[2].rfind("SigIgn:\t", 0), 0u);
  unsigned long long ignored = std::stoull(out[2].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ProcessTest, ProgramThatCannotStartFailsAtOnce) {
  struct Case {
    SpawnOptions options;
    const char* error;
  };
  SpawnOptions missing_dir = shell("true");
  missing_dir.working_dir = "/nonexistent/zub-process-test";
  const Case cases[] = {
      {{"/nonexistent/zub-agent", {}, {}, {}}, "No such file or directory (os error 2)"},
      {{"zub-no-such-program-in-path", {}, {}, {}}, "No such file or directory (os error 2)"},
      {missing_dir, "No such file or directory (os error 2)"},
      {{"/etc/passwd", {}, {}, {}}, "Permission denied (os error 13)"},
      {{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, {}, {}}, "nul byte found in provided data"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(io.get_executor(), c.options);
    ASSERT_FALSE(child) << c.options.program;
    EXPECT_EQ(child.error(), c.error) << c.options.program;
  }
}

TEST(ProcessTest, KillGroupEndsEveryProcessOfTheGroup) {
  // This machine's init does not reap orphans; as a subreaper this process receives the
  // killed grandchildren, and the wait reaps those of the group.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pgid = 0;
  std::vector<std::string> out;
  Expected<ExitStatus> status = unexpected(std::string("not run"));
  Expected<void> second_kill;
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = ChildProcess::spawn(ex, shell("echo start; sleep 100 & sleep 100"));
    EXPECT_TRUE(child) << child.error();
    if (!child) co_return;
    pgid = child->pid();
    auto reader = *child->take_stdout();
    auto first = co_await reader.read_line();
    EXPECT_EQ(first, std::optional<std::string>("start"));
    asio::co_spawn(ex, read_all(std::move(reader), out), asio::detached);
    EXPECT_TRUE(child->kill_group());
    status = co_await child->wait();
    second_kill = child->kill_group();
  });
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, std::optional<int>(SIGKILL));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(group_exists(pgid));
  EXPECT_TRUE(second_kill) << "a group that has ended needs no kill";
}

TEST(ProcessTest, WaitStaysOpenWhileTheGroupOutlivesItsLeader) {
  // The leader exits at once; a process it started stays in its group, without holding the
  // pipes, until the test ends it: the readers end while it lives, the wait only after it.
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> out, err;
  bool readers_done = false;
  bool group_lived_past_readers = false;
  bool ended_by_test = false;
  Expected<ExitStatus> status = unexpected(std::string("not run"));
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = ChildProcess::spawn(ex, shell("echo leader; (exec >/dev/null 2>&1; sleep 60) & exit 7"));
    EXPECT_TRUE(child) << child.error();
    if (!child) co_return;
    const int pgid = child->pid();
    asio::co_spawn(ex, read_all(*child->take_stdout(), out), [&, pgid](std::exception_ptr) {
      readers_done = true;
      group_lived_past_readers = group_exists(pgid);
    });
    asio::co_spawn(ex, read_all(*child->take_stderr(), err), asio::detached);
    asio::co_spawn(
        ex,
        [&, pgid]() -> asio::awaitable<void> {
          asio::steady_timer timer(ex);
          const auto give_up = Clock::now() + 20s;  // ends a hang
          while ((!readers_done || pid_exists(pgid)) && Clock::now() < give_up) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
          EXPECT_FALSE(pid_exists(pgid)) << "the leader was not reaped";
          // The wait has had the time to end, were the leader's exit enough.
          timer.expires_after(300ms);
          co_await timer.async_wait(asio::use_awaitable);
          ended_by_test = true;
          ::kill(-pgid, SIGKILL);
        },
        asio::detached);
    status = co_await child->wait();
    EXPECT_TRUE(ended_by_test) << "the wait ended while its group lived";
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->exit_code(), 7);
  EXPECT_EQ(out, std::vector<std::string>{"leader"});
  EXPECT_TRUE(readers_done);
  EXPECT_TRUE(group_lived_past_readers) << "the readers waited for the group";
}

TEST(ProcessTest, WaitEndsWhenTheRestOfTheGroupHasEnded) {
  // Processes the leader left behind end after it, one of them killed; an init that does not
  // reap orphans keeps them as zombies in the group, which must not keep the wait open.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  Expected<ExitStatus> status = unexpected(std::string("not run"));
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child =
        ChildProcess::spawn(ex, shell("exec >/dev/null 2>&1; (sleep 0.2) & (sleep 0.3) & sh -c 'kill -9 $$' & exit 3"));
    EXPECT_TRUE(child) << child.error();
    if (!child) co_return;
    status = co_await child->wait();
  });
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->exit_code(), 3);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 30s);  // ends a wait that never ends
}

TEST(ProcessTest, ReadersWaitForAGrandchildThatHoldsThePipes) {
  auto start = std::chrono::steady_clock::now();
  auto outcome = run_to_end(shell("echo a; (sleep 0.5; echo b; echo c >&2) & exit 0"));
  ASSERT_TRUE(outcome.status) << outcome.status.error();
  EXPECT_EQ(outcome.status->exit_code(), 0);
  EXPECT_EQ(outcome.out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(outcome.err, std::vector<std::string>{"c"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST(ProcessTest, CancelledWaitCanBeResumed) {
  using namespace asio::experimental::awaitable_operators;
  test::TempDir dir("zub-process");
  const std::string go = dir.file("go");  // the child exits once this exists
  bool timer_won = false;
  Expected<ExitStatus> status = unexpected(std::string("not run"));
  run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto child = ChildProcess::spawn(ex, shell("while [ ! -e '" + go + "' ]; do sleep 0.01; done; exit 4"));
    EXPECT_TRUE(child) << child.error();
    if (!child) co_return;
    asio::steady_timer timer(ex, 50ms);
    auto first = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
    timer_won = first.index() == 1;
    { std::ofstream created(go); }
    status = co_await child->wait();
  });
  EXPECT_TRUE(timer_won);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->exit_code(), 4);
}

TEST(ProcessTest, DroppingAnUnwaitedProcessKillsItsGroup) {
  asio::io_context io;
  int pid = 0;
  {
    auto child = ChildProcess::spawn(io.get_executor(), SpawnOptions{"sleep", {"100"}, {}, {}});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ASSERT_TRUE(group_exists(pid));
  }
  EXPECT_FALSE(group_exists(pid));
}

// The io_context of a wait may go the moment the wait ends: the thread that reaps exited
// leaders then holds nothing of it, neither the wait's channel nor the readers of a process
// whose outputs were never taken. Many short runs at once, some read while their leader
// exits, make the reaper's work and the end of the waits meet.
TEST(ProcessTest, AWaitsIoContextMayGoTheMomentTheWaitEnds) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 60;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRuns; ++i) {
        if ((t + i) % 2 == 0) {
          auto outcome = run_to_end(shell("echo a"));
          ASSERT_TRUE(outcome.status) << outcome.status.error();
          EXPECT_EQ(outcome.out, std::vector<std::string>{"a"});
          continue;
        }
        Expected<ExitStatus> status = unexpected(std::string("not run"));
        run_coroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          auto child = ChildProcess::spawn(ex, shell("exit 5"));  // its readers never taken
          EXPECT_TRUE(child) << child.error();
          if (child) status = co_await child->wait();
        });
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->exit_code(), 5);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// True while `pid` is a zombie (exited, not reaped); false once it is gone.
bool is_zombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// An exited leader is reaped at once although nothing runs the executor its wait would run on (a
// runtime busy with other work), with or without members of its group left, where otherwise it
// would stay a zombie until that wait runs; the wait started later still gives its status once
// the group has ended.
TEST(ProcessTest, AnExitedLeaderIsReapedAtOnceWhateverTheRuntimeIsDoing) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 3", 3}, Case{"sleep 0.3 & exit 4", 4}}) {
    asio::io_context io;  // not run until the end
    auto child = ChildProcess::spawn(io.get_executor(), shell(c.script));
    ASSERT_TRUE(child) << child.error();
    const int pid = child->pid();
    const auto deadline = std::chrono::steady_clock::now() + 20s;  // ends a hang
    while (pid_exists(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(pid_exists(pid)) << c.script << (is_zombie(pid) ? ": left a zombie" : ": still running");

    Expected<ExitStatus> status = unexpected(std::string("not run"));
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { status = co_await child->wait(); }, asio::detached);
    io.run();
    ASSERT_TRUE(status) << c.script << ": " << status.error();
    EXPECT_EQ(status->exit_code(), c.code) << c.script;
  }
}

// A group that ended on its own before anyone waited for it (its leader reaped at once, the
// wait not yet run) needs no kill: killing it succeeds, as it does after the wait.
TEST(ProcessTest, KillingAGroupThatHasEndedIsNoFailure) {
  asio::io_context io;  // not run: no wait completes meanwhile
  auto child = ChildProcess::spawn(io.get_executor(), shell("exit 0"));
  ASSERT_TRUE(child) << child.error();
  const int pid = child->pid();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pid_exists(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(pid_exists(pid));
  auto killed = child->kill_group();
  EXPECT_TRUE(killed) << killed.error();
}

// A thread that lowered its own CPU priority starts children, of both forms, at the process's
// own: the starts are handed to the launcher, which keeps the priority of the thread that
// started it.
TEST(ProcessTest, ChildrenOfALoweredThreadGetTheProcesssPriority) {
  start_child_launcher();
  const int process_nice = test::process_info(::getpid())->nice;
  std::optional<test::ProcessInfo> async_child, sync_child;
  std::thread([&] {
    ASSERT_TRUE(lower_thread_priority(7));
    asio::io_context io;
    auto child = ChildProcess::spawn(io.get_executor(), shell("sleep 30"));
    ASSERT_TRUE(child) << child.error();
    async_child = test::process_info(child->pid());
    ASSERT_TRUE(child->kill_group());

    auto pid = start_program(StartOptions{.argv = {"sleep", "30"}});
    ASSERT_TRUE(pid) << pid.error();
    sync_child = test::process_info(*pid);
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
  }).join();
  ASSERT_TRUE(async_child && sync_child);
  EXPECT_EQ(async_child->nice, process_nice);
  EXPECT_EQ(sync_child->nice, process_nice);
}

// ---- synchronous runs and the PATH lookup ----

TEST(RunAndWaitTest, CapturesBothOutputsAndTheExitStatus) {
  RunOptions options;
  options.argv = {"/bin/sh", "-c", "echo out; echo err >&2; read x || echo stdin-empty; exit 3"};
  auto run = run_and_wait(options);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, "out\nstdin-empty\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status, (ExitStatus{3, std::nullopt}));

  options.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  run = run_and_wait(options);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->status, (ExitStatus{std::nullopt, SIGTERM}));
}

TEST(RunAndWaitTest, TimeLimitLeavesTheProgramRunning) {
  const std::string marker =
      (std::filesystem::temp_directory_path() / ("zub-run-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(marker);
  RunOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 0.6; touch " + marker};
  options.time_limit = 100ms;
  auto run = run_and_wait(options);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().timed_out);
  // Not killed: it finishes its work on its own.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST(RunAndWaitTest, AGivenEnvironmentIsTheWholeEnvironmentAndItsPathFindsTheProgram) {
  RunOptions options;
  options.argv = {"sh", "-c", "echo \"$PATH|$ZUB_ONLY|$HOME\""};
  options.env = Environment{{"PATH", ":/nonexistent:/bin"}, {"ZUB_ONLY", "x"}};
  auto run = run_and_wait(options);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->out, ":/nonexistent:/bin|x|\n");

  options.env = Environment{{"ZUB_ONLY", "x"}};  // no PATH: a bare name is not found
  run = run_and_wait(options);
  ASSERT_FALSE(run);
  EXPECT_FALSE(run.error().timed_out);
  EXPECT_EQ(run.error().text, "No such file or directory (os error 2)");
}

// The asynchronous run gives what the synchronous one gives, and holds no thread meanwhile: a
// runtime with a single worker serves other work while programs run.
TEST(RunAndWaitTest, AsyncRunGivesTheSameOutcomesWithoutHoldingAThread) {
  Runtime runtime(1, 1);
  auto run_async = [&](RunOptions options) {
    auto promise = std::make_shared<std::promise<Expected<RunResult, RunError>>>();
    auto answer = promise->get_future();
    run_and_wait_async(runtime, std::move(options),
                       [promise](Expected<RunResult, RunError> r) { promise->set_value(std::move(r)); });
    return answer;
  };
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::chrono::milliseconds> limit;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; read x || echo stdin-empty; exit 3"}, 5s},
      {{"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt},
      {{"/nonexistent/program"}, 5s},
      {{"/bin/sh", "-c", "head -c 300000 /dev/zero; echo done >&2"}, 5s},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.argv = c.argv;
    options.time_limit = c.limit;
    auto sync = run_and_wait(options);
    auto async = run_async(options).get();
    ASSERT_EQ(async.has_value(), sync.has_value()) << c.argv.back();
    if (sync) {
      EXPECT_EQ(async->out, sync->out) << c.argv.back();
      EXPECT_EQ(async->err, sync->err) << c.argv.back();
      EXPECT_EQ(async->status, sync->status) << c.argv.back();
    } else {
      EXPECT_EQ(async.error().text, sync.error().text) << c.argv.back();
    }
  }

  // Two programs that outlive their limit, while the only worker answers other work.
  RunOptions slow;
  slow.argv = {"/bin/sh", "-c", "exec sleep 30"};
  slow.time_limit = 3s;
  auto first = run_async(slow);
  auto second = run_async(slow);
  std::promise<bool> served;
  // Served before either run has ended: a run that held the worker would come first.
  runtime.post([&] { served.set_value(first.wait_for(0ms) != std::future_status::ready); });
  EXPECT_TRUE(served.get_future().get());
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timed_out);
  }
}

TEST(FindExecutableTest, Lookup) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zub-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a" / "tool");  // a folder of that name is skipped
  std::filesystem::create_directories(dir / "b");
  std::filesystem::copy_file("/bin/true", dir / "b" / "tool");
  const std::string d = dir.string();
  EXPECT_EQ(find_executable("tool", d + "/a::" + d + "/b/"), d + "/b/tool");
  EXPECT_EQ(find_executable("tool", d + "/a"), std::nullopt);
  EXPECT_EQ(find_executable("tool", ""), std::nullopt);
  EXPECT_EQ(find_executable("", d + "/b"), std::nullopt);
  EXPECT_EQ(find_executable("./x/tool", ""), "./x/tool") << "a name with a slash is itself";
  EXPECT_EQ(split_path_list("a::b"), (std::vector<std::string>{"a", "", "b"}));
  std::filesystem::remove_all(dir);
}

}  // namespace zub::process_test
