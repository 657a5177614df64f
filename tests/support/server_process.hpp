// LiveServer: the real zub executable run as `zub server start --port N` on a free port, killed
// with the object; the one live-server harness of the tests. The child process, port and wait
// helpers it uses are in child_process.hpp. Not thread-safe; one server per object.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

// How the server is started: in this process's session, as from a shell (and `make run`),
// leading a session of its own, as a service or `setsid` starts it, or from a shell with SIGHUP
// ignored, as `nohup zub server start &` starts it.
enum class StartMode { from_shell, session_leader, hangup_ignored };

class LiveServer {
 public:
  // Under a HOME of its own, removed after the server has been killed.
  LiveServer() : LiveServer(std::make_unique<TempDir>("zub-server-test")) {}
  // Under `home` (which the caller keeps), with this process's environment, HOME replaced and
  // colours off.
  explicit LiveServer(const std::filesystem::path& home) : LiveServer(home, env_with_home(home)) {}
  // With exactly the environment `env` (normally env_with_home(home) with some changes); the
  // server's output goes to files in `home`.
  LiveServer(const std::filesystem::path& home, const Env& env, StartMode mode = StartMode::from_shell)
      : home_(home), port_(free_port()), child_(std::make_unique<ChildRun>(command(mode, port_), env, home_)) {
    ready_ = child_->started() && wait_until_serving(*child_, port_);
  }
  ~LiveServer() { child_.reset(); }
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // True once the server answered; false when it ended or took too long to start (see output()).
  bool ready() const { return ready_; }
  // True while the server process runs.
  bool running() { return child_->running(); }
  // Ends the server with SIGKILL, as a crash would.
  void kill() { child_->kill(); }
  // Sends `sig` to the server, then its exit status once it has ended within `timeout` (128 + N
  // for a signal N); none when it is still running.
  std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout) {
    ::kill(child_->pid(), sig);
    return child_->wait(timeout);
  }
  // The server's process id.
  int pid() const { return child_->pid(); }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_; }
  // What the server wrote so far on standard output, on standard error, and both, for checks
  // and failure messages.
  std::string out() const { return child_->out(); }
  std::string err() const { return child_->err(); }
  std::string output() const { return out() + err(); }

 private:
  // `zub server start --port N`; for a session leader through setsid, which (the child not
  // leading a group) makes the new session and runs zub in its own process, keeping the pid; with
  // SIGHUP ignored through nohup, which runs zub in its own process too (its output not being a
  // terminal, it leaves it where it is).
  static std::vector<std::string> command(StartMode mode, std::uint16_t port) {
    std::vector<std::string> argv{ZUB_EXE, "server", "start", "--port", std::to_string(port)};
    if (mode == StartMode::session_leader) argv.insert(argv.begin(), "/usr/bin/setsid");
    if (mode == StartMode::hangup_ignored) argv.insert(argv.begin(), "/usr/bin/nohup");
    return argv;
  }

  explicit LiveServer(std::unique_ptr<TempDir> own_home) : LiveServer(own_home->path) {
    own_home_ = std::move(own_home);
  }

  std::unique_ptr<TempDir> own_home_;  // destroyed last: after the child is gone
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildRun> child_;
  bool ready_ = false;
};

}  // namespace zub::test
