#include "common/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace zub {

bool lower_thread_priority(int steps) {
  steps = std::clamp(steps, 0, 19);
  if (steps == 0) return true;
  // On Linux a nice value belongs to the thread: PRIO_PROCESS with the thread's id.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return false;
  return ::setpriority(PRIO_PROCESS, tid, std::min(19, now + steps)) == 0;
}

bool has_own_cpu_group() {
  if (::getsid(0) != ::getpid()) return false;
  std::ifstream in("/proc/sys/kernel/sched_autogroup_enabled");
  int enabled = 0;
  return static_cast<bool>(in >> enabled) && enabled == 1;
}

}  // namespace zub
