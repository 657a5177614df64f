#include "cli/program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace zub::cli {
namespace program_runner_impl {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Expected<Pipe, std::string> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ProgramStatus status_of(int raw) {
  ProgramStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

Expected<ProgramStatus, std::string> wait_child(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  return status_of(raw);
}

// Spawns the child; `out` and `err` are pipe write ends to put in place of its standard
// output and standard error, or -1 to share this process's.
Expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, const Environment& env, int out, int err) {
  if (argv.empty()) return unexpected(os_error_text(EINVAL));
  auto path_it = env.find("PATH");
  auto program = find_program(argv[0], path_it == env.end() ? std::string() : path_it->second);
  if (!program) return unexpected(os_error_text(ENOENT));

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
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(os_error_text(rc));
  return pid;
}

}  // namespace program_runner_impl


Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::optional<std::string> find_program(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Expected<ProgramStatus, std::string> run_program(const std::vector<std::string>& argv, const Environment& env) {
  auto pid = program_runner_impl::spawn(argv, env, -1, -1);
  if (!pid) return unexpected(std::move(pid).error());
  return program_runner_impl::wait_child(*pid);
}

Expected<CapturedRun, std::string> run_program_captured(const std::vector<std::string>& argv, const Environment& env) {
  auto out = program_runner_impl::open_pipe();
  if (!out) return unexpected(std::move(out).error());
  auto err = program_runner_impl::open_pipe();
  if (!err) return unexpected(std::move(err).error());
  auto pid = program_runner_impl::spawn(argv, env, out->write_end.get(), err->write_end.get());
  if (!pid) return unexpected(std::move(pid).error());
  out->write_end.reset();
  err->write_end.reset();

  CapturedRun run;
  pollfd fds[2] = {{out->read_end.get(), POLLIN, 0}, {err->read_end.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  auto status = program_runner_impl::wait_child(*pid);
  if (!status) return unexpected(std::move(status).error());
  run.status = *status;
  return run;
}

}  // namespace zub::cli
