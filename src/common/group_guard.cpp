#include "common/group_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/os_error.hpp"

namespace zub {
namespace group_guard_impl {

std::atomic<int> guard_socket{-1};

// One record on the socket: a group id, negative once the group has ended.
void send_record(std::int32_t record) {
  const int fd = guard_socket.load(std::memory_order_relaxed);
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

}  // namespace group_guard_impl

Expected<void, std::string> start_group_guard() {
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
    group_guard_impl::guard_main(fds[0]);
  }
  ::close(fds[0]);
  group_guard_impl::guard_socket.store(fds[1], std::memory_order_relaxed);
  return {};
}

void guard_group_started(int pgid) {
  if (pgid > 0) group_guard_impl::send_record(pgid);
}

void guard_group_ended(int pgid) {
  if (pgid > 0) group_guard_impl::send_record(-pgid);
}

}  // namespace zub
