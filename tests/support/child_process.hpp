// Runs the zub executable (or another program) as a child process with chosen arguments,
// environment and folder, its output captured into files; plus the free ports and start-up wait
// of tests against a running server. One ChildRun per child; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

using Env = Environment;

// This process's environment, as a map.
inline Env inherited_env() { return current_environment(); }

// Where a child's standard input and output come from, when not the defaults.
struct Stdio {
  std::string in = "/dev/null";  // opened for reading (a folder may be given)
  std::string out;               // opened for writing without creating (say /dev/full); empty: a file
  bool close_out = false;        // standard output closed
};

class ChildRun {
 public:
  // Starts `argv` (argv[0] a path) with standard input /dev/null and its output in files under
  // `output_dir`. Check started() before use.
  ChildRun(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& output_dir,
           const Stdio& stdio = {})
      : out_path_(output_dir / ("out-" + std::to_string(++counter()) + ".txt")),
        err_path_(output_dir / ("err-" + std::to_string(counter()) + ".txt")) {
    if (stdio.in != "/dev/null" || stdio.close_out || !stdio.out.empty()) {
      start_with(argv, env, stdio);
      return;
    }
    // The files are opened here and handed to the child; our copies close at the end of scope.
    UniqueFd out(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    UniqueFd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0 || err.get() < 0) return;
    if (auto pid = start_program(StartOptions{argv, env, out.get(), err.get()})) pid_ = *pid;
  }
  ~ChildRun() { kill(); }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True while the child runs (reaps it once it has ended).
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = raw;
      return false;
    }
    return true;
  }

  // The exit status once the child has ended within `timeout` (128 + N for a signal N).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!status_) return std::nullopt;
    if (WIFEXITED(*status_)) return WEXITSTATUS(*status_);
    return 128 + WTERMSIG(*status_);
  }

  void kill() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  // Starts the child with the standard input and output that `stdio` names.
  void start_with(const std::vector<std::string>& argv, const Env& env, const Stdio& stdio) {
    std::vector<std::string> env_entries;
    for (const auto& [k, v] : env) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdio.in.c_str(), O_RDONLY, 0);
    if (stdio.close_out) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else if (!stdio.out.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, stdio.out.c_str(), O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A port that was free a moment ago on all IPv4 interfaces, below the kernel's ephemeral range
// (32768 and up), so that no outgoing connection or port-0 listener of another test can take it
// between this check and the server's bind.
inline std::uint16_t free_port() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    auto port = static_cast<std::uint16_t>(20000 + rng() % 12000);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
}

// This process's environment with HOME replaced and colours off.
inline Env env_with_home(const std::filesystem::path& home) {
  Env env = inherited_env();
  env["HOME"] = home.string();
  env["NO_COLOR"] = "1";
  return env;
}

// Waits until the child answers GET /xyz/version on the port; false when it ended or took too long.
inline bool wait_until_serving(ChildRun& child, std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child.running()) return false;
    if (http_request(port, "GET", "/xyz/version").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zub::test
