#include "common/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "common/log.hpp"
#include "common/mutex.hpp"
#include "common/os_error.hpp"
#include "common/thread_name.hpp"

namespace zub {
namespace group_guard_impl {

constexpr const char* kLog = "zub::group_guard";

// The server's side: the socket to the guard, the guard's pid and every group still running,
// so that a new guard can be told them all. One lock for all, held while a record is sent, so
// a new guard never misses a record nor gets one twice.
struct GuardState {
  Mutex mutex;
  int socket GUARDED_BY(mutex) = -1;
  pid_t pid GUARDED_BY(mutex) = -1;
  std::unordered_set<std::int32_t> groups GUARDED_BY(mutex);
};

GuardState& state() {
  static GuardState* s = new GuardState;  // never destroyed: used until the process ends
  return *s;
}

// One record on the socket: a group id, negative once the group has ended.
void send_record(int fd, std::int32_t record) {
  if (fd < 0) return;
  // Four bytes on a stream socket: sent whole or not at all when the guard is gone.
  while (::send(fd, &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The guard's whole life. Only async-signal-safe calls and no allocation: it is a copy of the
// server at a moment when nothing else ran, and it never executes another program.
[[noreturn]] void guard_main(int fd) {
  ::prctl(PR_SET_NAME, "zub-guard", 0, 0, 0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
  // Nothing of the server's but the socket: no terminal, no listener, no lock.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int target = 0; target <= 2; ++target) {
      if (target != fd) ::dup2(null_fd, target);
    }
  }
  ::dup2(fd, 3);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);

  static std::int32_t groups[16384];
  std::size_t count = 0;
  unsigned char buffer[4096];
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(3, buffer + filled, sizeof buffer - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; used + sizeof(std::int32_t) <= filled; used += sizeof(std::int32_t)) {
      std::int32_t record;
      std::memcpy(&record, buffer + used, sizeof record);
      if (record > 0) {
        if (count < std::size(groups)) groups[count++] = record;
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          if (groups[i] == -record) {
            groups[i] = groups[--count];
            break;
          }
        }
      }
    }
    std::memmove(buffer, buffer + used, filled - used);
    filled -= used;
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// Forks a guard and gives its pid and the server's end of its socket. In the child only
// async-signal-safe calls are made, so this may run while other threads exist.
Expected<std::pair<pid_t, int>, std::string> fork_guard() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return unexpected(os_error_text(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return unexpected(os_error_text(err));
  }
  if (pid == 0) {
    ::close(fds[1]);
    guard_main(fds[0]);
  }
  ::close(fds[0]);
  return std::pair<pid_t, int>(pid, fds[1]);
}

// How a guard ended, for the log.
std::string end_text(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  return "signal " + std::to_string(info.si_status);
}

// Waits for the guard's end and starts a new one, told every group still running. Runs on a
// thread of its own for the process's life.
[[noreturn]] void watch_guard(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0) {
      if (errno != EINTR) {
        ZLOG_ERROR(kLog, "Cannot wait for the group guard (pid {}): {}", pid, os_error_text(errno));
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
    }
    ZLOG_ERROR(kLog, "The group guard (pid {}) ended ({}); starting a new one", pid, end_text(info));
    for (;;) {
      GuardState& s = state();
      MutexLock lock(s.mutex);
      auto started = fork_guard();
      if (!started) {
        ZLOG_ERROR(kLog, "Cannot start a new group guard, trying again in 5 s: {}", started.error());
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        continue;
      }
      if (s.socket >= 0) ::close(s.socket);
      s.socket = started->second;
      s.pid = pid = started->first;
      for (std::int32_t group : s.groups) send_record(s.socket, group);
      ZLOG_INFO(kLog, "Group guard (pid {}) started with {} running groups", pid, s.groups.size());
      break;
    }
  }
}

}  // namespace group_guard_impl

Expected<void, std::string> start_group_guard() {
  using namespace group_guard_impl;
  ZUB_ASSIGN_OR_RETURN(const auto started, fork_guard());
  {
    GuardState& s = state();
    MutexLock lock(s.mutex);
    s.socket = started.second;
    s.pid = started.first;
  }
  std::thread([pid = started.first] {
    name_this_thread("zub-guard-watch");
    watch_guard(pid);
  }).detach();
  return {};
}

void guard_group_started(int pgid) {
  using namespace group_guard_impl;
  if (pgid <= 0) return;
  GuardState& s = state();
  MutexLock lock(s.mutex);
  if (s.socket < 0) return;
  s.groups.insert(pgid);
  send_record(s.socket, pgid);
}

void guard_group_ended(int pgid) {
  using namespace group_guard_impl;
  if (pgid <= 0) return;
  GuardState& s = state();
  MutexLock lock(s.mutex);
  if (s.socket < 0) return;
  s.groups.erase(pgid);
  send_record(s.socket, -pgid);
}

}  // namespace zub
