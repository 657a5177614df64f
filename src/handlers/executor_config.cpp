#include "handlers/executor_config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "adapters/executor_registry.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "http/body.hpp"

extern char** environ;

namespace zub::handlers {

namespace executor_config_impl {

using Clock = std::chrono::steady_clock;

// The executor type each row name stands for, as the registry registers it.
std::optional<ExecutorType> type_of_row(std::string_view name) {
  static constexpr std::pair<std::string_view, ExecutorType> kRows[] = {
      {"claude_code", ExecutorType::Claudecode}, {"codex", ExecutorType::Codex},
      {"opencode", ExecutorType::Opencode},      {"joinai", ExecutorType::Joinai},
      {"codebuddy", ExecutorType::Codebuddy},    {"kimi", ExecutorType::Kimi},
      {"hermes", ExecutorType::Hermes},          {"atomcode", ExecutorType::Atomcode},
  };
  for (const auto& [row, type] : kRows) {
    if (row == name) return type;
  }
  return std::nullopt;
}

// These routes report database errors with their own text, record-not-found included.
http::AppError internal(const db::DbError& e) { return http::AppError::Internal(e.to_string()); }

// The row's program text: its path, or the row name when the path is empty.
Expected<std::string, http::AppError> program_text(const AppState& state, const std::string& name) {
  auto row = state.db->get_executor_by_name(name);
  if (!row) return unexpected(internal(row.error()));
  if (!*row) return unexpected(http::AppError::NotFound());
  return (*row)->path.empty() ? name : (*row)->path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first PATH folder holding an executable file of that name, joined with the name. Empty
// entries are skipped rather than read as the working folder.
std::optional<std::string> search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

ExecutorTestResult failed(std::string error) { return ExecutorTestResult{false, std::nullopt, std::move(error)}; }

// Waits for a child that nobody will wait for any more, so that it leaves no zombie behind.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// posix_spawn's file actions and attributes, freed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// Starts `program --version` with stdin on /dev/null and both outputs on pipes, whose read ends
// are put in `out` and `err`. The child stays in our process group; its signal dispositions
// and mask start from the defaults. Gives the system's error text when it cannot start.
Expected<pid_t> spawn_version(const std::string& program, UniqueFd& out, UniqueFd& err) {
  if (program.find('\0') != std::string::npos) return unexpected(std::string("nul byte found in provided data"));
  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return unexpected(os_error_text(rc));
  setup.actions_ready = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return unexpected(os_error_text(rc));
  setup.attr_ready = true;

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0 ||  // none of the server's
      (rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&setup.attr, &no_mask)) != 0) {
    return unexpected(os_error_text(rc));
  }

  std::string arg0 = program;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return unexpected(os_error_text(rc));
  // With our write ends closed, the reads end once the child's side has closed them.
  out = std::move(out_read);
  err = std::move(err_read);
  return pid;
}

// Milliseconds left until `deadline` for poll(), at least 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

enum class Outcome { done, timed_out, failed };

// Reads both pipes to their end, appending to `out_text` and `err_text`.
Outcome drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text,
              Clock::time_point deadline, std::string& error) {
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};  // a negative fd is skipped
    if (Clock::now() >= deadline) return Outcome::timed_out;
    int n = ::poll(fds, 2, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return Outcome::failed;
    }
    UniqueFd* pipes[2] = {&out, &err};
    std::string* texts[2] = {&out_text, &err_text};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        texts[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->reset();
      }
    }
  }
  return Outcome::done;
}

// Waits for the child's exit and reaps it.
Outcome wait_exit(pid_t pid, Clock::time_point deadline, int& status, std::string& error) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Outcome::done;
    if (r < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return Outcome::failed;
    }
    if (Clock::now() >= deadline) return Outcome::timed_out;
    if (pidfd.get() >= 0) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, remaining_ms(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(deadline), 20)));
    }
  }
}

}  // namespace executor_config_impl

BinaryLookup detect_binary(std::string_view program) {
  using namespace executor_config_impl;
  std::string text(program);
  if (text.starts_with('~')) {
    if (auto home = home_dir()) text = decode_utf8_lossy(*home) + text.substr(1);
  }
  // A text with a NUL byte names nothing on disk.
  if (text.find('\0') != std::string::npos) return {};
  if (text.starts_with('/') || text.find_first_of("/\\") != std::string::npos) {
    if (exists(text)) return {true, text};
    return {};
  }
  if (auto found = search_path(text)) return {true, std::move(found)};
  return {};
}

ExecutorTestResult run_version_check(const std::string& program, std::chrono::seconds limit) {
  using namespace executor_config_impl;
  UniqueFd out;
  UniqueFd err;
  auto pid = spawn_version(program, out, err);
  if (!pid) return failed("Failed to execute: " + pid.error());
  const auto deadline = Clock::now() + limit;

  std::string out_bytes;
  std::string err_bytes;
  std::string error;
  int status = 0;
  Outcome outcome = drain(out, err, out_bytes, err_bytes, deadline, error);
  if (outcome == Outcome::done) outcome = wait_exit(*pid, deadline, status, error);
  if (outcome != Outcome::done) {
    // Not killed: it runs to its end on its own; a write to the closed pipes ends it early.
    out.reset();
    err.reset();
    reap_in_background(*pid);
    if (outcome == Outcome::timed_out) return failed(fmt::format("Execution timed out ({}s)", limit.count()));
    return failed("Failed to execute: " + error);
  }

  std::string out_text = decode_utf8_lossy(out_bytes);
  std::string text = out_text.empty() ? decode_utf8_lossy(err_bytes) : std::move(out_text);
  bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ExecutorTestResult{passed, std::string(text::trim(text)), std::nullopt};
}

namespace executor_config {

Expected<std::vector<ExecutorConfig>, http::AppError> list_executors(const AppState& state) {
  auto rows = state.db->get_executors();
  if (!rows) return unexpected(executor_config_impl::internal(rows.error()));
  return std::move(rows).value();
}

Expected<ExecutorConfig, http::AppError> update_executor(const AppState& state, const std::string& name,
                                                         const UpdateExecutorRequest& body) {
  using namespace executor_config_impl;
  auto written = state.db->update_executor(name, body.path, body.enabled, body.display_name, body.session_dir);
  if (!written) return unexpected(internal(written.error()));
  auto row = state.db->get_executor_by_name(name);
  if (!row) return unexpected(internal(row.error()));
  if (!*row) return unexpected(http::AppError::NotFound());
  const ExecutorConfig& executor = **row;
  // The registry follows the row as it is now, whatever the body changed.
  if (executor.enabled) {
    state.executor_registry->register_by_name(executor.name, executor.path);
  } else if (auto type = type_of_row(executor.name)) {
    state.executor_registry->unregister(*type);
  }
  return std::move(**row);
}

Expected<ExecutorDetectResult, http::AppError> detect_executor(const AppState& state, const std::string& name) {
  auto program = executor_config_impl::program_text(state, name);
  if (!program) return unexpected(std::move(program).error());
  auto lookup = detect_binary(*program);
  return ExecutorDetectResult{lookup.found, std::move(lookup.resolved)};
}

Expected<ExecutorTestResult, http::AppError> test_executor(const AppState& state, const std::string& name,
                                                           std::chrono::seconds limit) {
  auto program = executor_config_impl::program_text(state, name);
  if (!program) return unexpected(std::move(program).error());
  if (!detect_binary(*program).found) return executor_config_impl::failed("Binary not found: " + *program);
  // The stored text is run as it is: no "~" expansion, a bare name found by the system's search.
  return run_version_check(*program, limit);
}

}  // namespace executor_config

void add_executor_config_routes(http::Router& router, const AppState& state, std::chrono::seconds test_limit) {
  using namespace executor_config;
  router.get("/xyz/executors", [state](http::Request&) { return http::respond(list_executors(state)); });
  router.put("/xyz/executors/{name}", [state](http::Request& req) {
    std::string name(req.param("name"));
    auto body = http::ApiJson<UpdateExecutorRequest>::from_request(req);
    if (!body) return body.error().into_response();
    return http::respond(update_executor(state, name, body->value));
  });
  router.post("/xyz/executors/{name}/detect", [state](http::Request& req) {
    return http::respond(detect_executor(state, std::string(req.param("name"))));
  });
  router.post("/xyz/executors/{name}/test", [state, test_limit](http::Request& req) {
    return http::respond(test_executor(state, std::string(req.param("name")), test_limit));
  });
}

}  // namespace zub::handlers
