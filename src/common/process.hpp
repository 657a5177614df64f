// Child processes in a process group of their own: started from an argument vector (never a
// shell), output read line by line, the whole group waited for or killed. A ChildProcess and a
// LineReader are each used by one coroutine at a time; kill_group() may be called from any thread.
// The caller owns what spawn() returns; dropping a process that was not waited for kills its group.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"

namespace zub {

struct SpawnOptions {
  std::string program;                   // a path, or a name looked up in PATH; also argv[0]
  std::vector<std::string> args;         // the arguments after argv[0], in order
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
  LineReader();  // a reader at end of input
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
  static Expected<ChildProcess> spawn(const boost::asio::any_io_executor& executor,
                                      const SpawnOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The leader's process id, which is also the group id.
  int pid() const;

  // The readers of standard output and standard error; each can be taken once, later none.
  std::optional<LineReader> take_stdout();
  std::optional<LineReader> take_stderr();

  // Completes with the leader's exit status once the leader has exited and no other live
  // process of its group remains; a process the program left running in its group keeps the
  // wait open until it ends. A process that left the group (setsid) is not waited for.
  // Once complete, later calls give the same status at once. Cancelling the wait (for example
  // through awaitable operators) gives an error and leaves the process as it was, so it can be
  // waited for again. An error of the system gives its error text.
  boost::asio::awaitable<Expected<ExitStatus>> wait();

  // Sends SIGKILL to every process of the group. Gives "No such process (os error 3)" when the
  // wait has already completed (the group id may then belong to someone else), and the
  // system's error text when the signal cannot be sent. Thread-safe.
  Expected<void> kill_group();

  struct Impl;

 private:
  explicit ChildProcess(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zub
