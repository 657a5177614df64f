// Child processes, always started from an argument vector (never a shell) with standard input
// on /dev/null, SIGPIPE, SIGCHLD, SIGINT and SIGTERM at their default actions and no signal
// blocked. Two forms:
// - ChildProcess: asynchronous, in a process group of its own, output read line by line, the
//   whole group waited for or killed. A ChildProcess and a LineReader are each used by one
//   coroutine at a time; kill_group() may be called from any thread. The caller owns what
//   spawn() returns; dropping a process that was not waited for kills its group. What holds
//   I/O objects of the io_context (the readers, a wait's channel and timers) goes with the
//   process or its wait, never with the thread that reaps exited leaders.
// - run_and_wait / start_program: synchronous, in this process's group, for short programs.
//   Blocking; each call is independent and may run on any thread. run_and_wait_async: the same
//   run awaited on the runtime instead of a thread.
// Plus the one lookup of a program on a PATH list.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"

namespace zub {

struct SpawnOptions {
  std::string program;                     // a path, or a name looked up in PATH; also argv[0]
  std::vector<std::string> args;           // the arguments after argv[0], in order
  std::optional<std::string> working_dir;  // none: the server's own working directory
  // Added to the inherited environment; a name that is already set takes the new value.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

// How the leader of a group ended: exactly one of `code` and `signal` is set.
struct ExitStatus {
  std::optional<int> code;    // the status it returned, 0 to 255
  std::optional<int> signal;  // the signal that ended it

  // The returned status, or -1 when a signal ended the process.
  int exit_code() const { return code ? *code : -1; }
  bool operator==(const ExitStatus&) const = default;
};

// Reads one pipe line by line. Owns the pipe's descriptor and closes it when dropped.
class LineReader {
 public:
  LineReader();                                                      // a reader at end of input
  LineReader(const boost::asio::any_io_executor& executor, int fd);  // takes ownership of fd
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;
  ~LineReader();

  // The next line as raw bytes (see decode_utf8_lossy in common/utf8.hpp), without its line feed
  // and without one carriage return right before it. A last line without a line feed is
  // delivered at the end of input. None at the end of input, after a read error, or when the
  // read is cancelled. Lines have no length limit.
  // REQUIRES: the reader is neither moved nor dropped while a read is in progress.
  boost::asio::awaitable<std::optional<std::string>> read_line();

  // The lines of the next batch, as read_line would give them one by one: every whole line the
  // buffer holds after at most one read of the pipe (and at the end of input the last line,
  // without its line feed), at least one. `lines` is cleared first; its views point into the
  // reader's own buffer and stay valid until the next read, close or drop of the reader. False
  // (with `lines` empty) at the end of input, after a read error, or when the read is cancelled.
  // A line longer than one read is gathered over as many reads as it needs. A read that follows
  // the previous one within a few milliseconds first waits for the rest of that time, so that
  // output printed fast comes in few, large batches.
  // REQUIRES: as read_line; the two are not mixed on one reader.
  boost::asio::awaitable<bool> read_lines(std::vector<std::string_view>& lines);

  // Closes the pipe; later reads give none. Whatever the writer sends afterwards fails.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  // Starts `options.program` as the leader of a new process group (group id = its pid), with
  // standard input on /dev/null, standard output and standard error on pipes, SIGPIPE, SIGCHLD,
  // SIGINT and SIGTERM at their default actions and no signal blocked. A program that cannot
  // be started (missing program or working directory, no permission, ...) gives the system's
  // error text, such as "No such file or directory (os error 2)", here and at once.
  static Expected<ChildProcess> spawn(const boost::asio::any_io_executor& executor, const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The leader's process id, which is also the group id.
  int pid() const;

  // The readers of standard output and standard error; each can be taken once, later none.
  std::optional<LineReader> take_stdout();
  std::optional<LineReader> take_stderr();

  // The leader is reaped the moment it exits (a thread of this module watches it), whatever
  // the runtime is busy with and whether or not a wait is in progress, so it never stays a
  // zombie.
  //
  // Completes with the leader's exit status once the leader has exited and no other live
  // process of its group remains; a process the program left running in its group keeps the
  // wait open until it ends. A process that left the group (setsid) is not waited for.
  // Once complete, later calls give the same status at once. Cancelling the wait (for example
  // through awaitable operators) gives an error and leaves the process as it was, so it can be
  // waited for again. An error of the system gives its error text.
  boost::asio::awaitable<Expected<ExitStatus>> wait();

  // Sends SIGKILL to every process of the group. A group that has ended already is not an
  // error: nothing is sent once the wait has completed (the group id may then belong to someone
  // else). The system's error text when the signal cannot be sent. Thread-safe.
  Expected<void> kill_group();

  struct Impl;

 private:
  explicit ChildProcess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Every child, of either form, starts at the process's own CPU priority (its main thread's nice
// value) once this has run, also when the thread that starts it has lowered its own
// (common/thread_priority.hpp): such starts are handed to a thread kept at the priority of the
// thread that calls this. Without it a child gets the priority of the thread that starts it.
// Call once, at start-up, on the main thread, before any thread lowers its priority. Also
// starts the thread that reaps exited agents, at that same priority.
void start_child_launcher();

// ---- Program lookup and synchronous runs ---------------------------------------------------

using Environment = std::map<std::string, std::string>;

// This process's environment (entries without "=" are skipped).
Environment current_environment();

// The entries of a ":"-separated folder list such as PATH, in order; empty entries are kept.
std::vector<std::string> split_path_list(std::string_view list);

// The program that `name` names: `name` itself when it holds a "/", else the first folder of the
// ":"-separated `path_list` (empty entries skipped, never read as the working folder) holding an
// executable regular file of that name, joined with the name. None for an empty name, a name
// with a NUL byte, or no hit.
std::optional<std::string> find_executable(std::string_view name, std::string_view path_list);

struct StartOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH; not empty
  // None: this process's environment, and a bare argv[0] is found by the system's own search on
  // this process's PATH. Given: the child's whole environment, and argv[0] is found with
  // find_executable on its PATH (a bare name is not found without one).
  std::optional<Environment> env;
  int stdout_fd = -1;  // put in place of standard output; -1 shares this process's
  int stderr_fd = -1;  // put in place of standard error; -1 shares this process's
};

// Starts a program in this process's group (see the top of this file for its standard input and
// signals) and gives its pid; the caller reaps it (waitpid). A program that cannot be started
// gives the system's error text, such as "No such file or directory (os error 2)".
Expected<int> start_program(const StartOptions& options);

struct RunOptions {
  std::vector<std::string> argv;                        // as StartOptions::argv
  std::optional<Environment> env;                       // as StartOptions::env
  bool capture = true;                                  // false: both outputs are shared with this process
  std::optional<std::chrono::milliseconds> time_limit;  // none: no limit
};

struct RunResult {
  ExitStatus status;
  std::string out;  // captured standard output, raw bytes (empty without capture)
  std::string err;  // captured standard error, raw bytes (empty without capture)
};

struct RunError {
  bool timed_out = false;  // the time limit passed before the program ended; `text` is empty
  std::string text;        // otherwise the system's error text
};

// Starts the program, reads both outputs to their end and waits for its exit, blocking the
// calling thread. When the time limit passes first, or waiting fails, the program is not killed:
// its outputs are closed (a later write fails) and it is left to run to its end, reaped by a
// background thread so no zombie stays behind.
Expected<RunResult, RunError> run_and_wait(const RunOptions& options);

class Runtime;

// The same run without holding a thread while the program runs: it is started at once, its
// outputs and its exit are awaited on the runtime's io_context, and `done` is called there (on
// one of the runtime's workers) with the outcome. After the time limit the program is left to
// run to its end as run_and_wait leaves it. If the runtime stops first, `done` is dropped
// uncalled.
void run_and_wait_async(Runtime& runtime, RunOptions options, std::function<void(Expected<RunResult, RunError>)> done);

}  // namespace zub
