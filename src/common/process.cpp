#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/group_guard.hpp"
#include "common/lease_check.hpp"
#include "common/log.hpp"
#include "common/mutex.hpp"
#include "common/os_error.hpp"
#include "common/runtime_asio.hpp"
#include "common/thread_name.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace zub::process_impl {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

constexpr std::size_t kReadChunk = 8192;
// The capacity asked for an agent's standard output (when refused, the pipe keeps its 64 KiB), and
// what one read of a batch may take: what an agent printing tens of MB a second prints during one
// gather window, hundreds of lines (smaller reads cost the server more per line). No more: what
// the agent has printed and the server not yet stored when it ends (this, one read and the
// entries waiting to be written, bounded in engine/output_pipeline.hpp) is what its run's end
// waits for; and the pipes of one user share a budget (64 MiB by default) past which every new
// pipe of that user is made small.
constexpr int kBatchPipeBytes = 256 << 10;
constexpr std::size_t kBatchReadChunk = kBatchPipeBytes;
// A batch read that comes less than this long after the previous one first waits until this long
// after it, so that an agent printing fast is read, and its lines handed on, a few hundred times a
// second at most, each time all it printed meanwhile; a line printed after a pause is read at
// once. (An agent printing more than a pipe's worth in this time waits for the reader.)
constexpr std::chrono::milliseconds kGatherWindow{5};

// Asio watches descriptors edge-triggered: an exit reported while no wait was queued is not
// seen again. Every wait for an exit therefore looks again after this long.
constexpr std::chrono::milliseconds kRecheck{500};

// Frees posix_spawn's attribute and file-action objects on every way out.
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

constexpr std::string_view kNulText = "nul byte found in provided data";

// How one child is started; see spawn_with_defaults.
struct SpawnRequest {
  const char* program = nullptr;  // a path, or (with search_path) a name the system looks up on PATH
  bool search_path = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdout_fd = -1;                 // -1: shares ours
  int stderr_fd = -1;                 // -1: shares ours
  const char* working_dir = nullptr;  // null: ours
  bool own_group = false;             // leads a new process group
};

// Starts the child of `request` on the calling thread (see spawn_with_defaults).
Expected<pid_t> spawn_here(const SpawnRequest& request) {
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return unexpected(os_error_text(rc));
  setup.actions_ready = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return unexpected(os_error_text(rc));
  setup.attr_ready = true;

  // dup2 clears close-on-exec on the copies; the originals close at exec.
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (request.stdout_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stdout_fd, 1)) != 0) ||
      (request.stderr_fd >= 0 && (rc = posix_spawn_file_actions_adddup2(&setup.actions, request.stderr_fd, 2)) != 0) ||
      (request.working_dir && (rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir)) != 0) ||
      // Nothing else of ours (a server's listener, connections, database, lock), whatever was
      // opened without close-on-exec.
      (rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    return unexpected(os_error_text(rc));
  }

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if ((rc = posix_spawnattr_setflags(&setup.attr, flags)) != 0 ||
      (request.own_group && (rc = posix_spawnattr_setpgroup(&setup.attr, 0)) != 0) ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&setup.attr, &no_mask)) != 0) {
    return unexpected(os_error_text(rc));
  }

  pid_t pid = 0;
  rc = request.search_path
           ? ::posix_spawnp(&pid, request.program, &setup.actions, &setup.attr, request.argv, request.envp)
           : ::posix_spawn(&pid, request.program, &setup.actions, &setup.attr, request.argv, request.envp);
  if (rc != 0) return unexpected(os_error_text(rc));
  return pid;
}

// A child inherits the nice value of the thread that starts it (on Linux each thread has its own),
// and an unprivileged child cannot lower it again. So children of a thread whose priority was
// lowered are started by this thread instead, which keeps the priority of the thread that
// created it: the process's own, when created at start-up.
class Launcher {
 public:
  // The launcher, created (with its thread) at the first call.
  static Launcher& instance() {
    static Launcher* launcher = new Launcher;  // never destroyed: its thread runs to the end
    return *launcher;
  }

  // Set once the launcher exists; until then every child is started by its caller.
  static std::atomic<bool>& started() {
    static std::atomic<bool> flag{false};
    return flag;
  }

  // Starts the child on the launcher's thread and gives what spawn_here gave there.
  Expected<pid_t> spawn(const SpawnRequest& request) {
    Job job{&request, std::nullopt};
    MutexLock lock(mutex_);
    jobs_.push_back(&job);
    changed_.notify_all();
    changed_.wait(lock.native(), [&job] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::optional<Expected<pid_t>> result;  // set by the launcher's thread
  };

  Launcher() {
    std::thread([this] {
      name_this_thread("zub-launcher");
      run();
    }).detach();
    started() = true;
  }

  void run() {
    MutexLock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) changed_.wait(lock.native());
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Expected<pid_t> result = spawn_here(*job->request);
      lock.lock();
      job->result = std::move(result);
      changed_.notify_all();
    }
  }

  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job*> jobs_ GUARDED_BY(mutex_);
};

// The nice value of the calling thread, above the process's own (its main thread's); 0 when
// it is not above it or cannot be read.
int priority_drop_of_this_thread() {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);  // on Linux: the calling thread
  if (own == -1 && errno != 0) return 0;
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (process == -1 && errno != 0) return 0;
  return std::max(0, own - process);
}

// Starts a child with standard input on /dev/null, the given outputs, no other descriptor of
// ours, SIGPIPE, SIGCHLD, SIGINT and SIGTERM at their default actions, no signal blocked, and
// the process's own CPU priority whatever the calling thread's (once start_child_launcher has
// run). Gives its pid, or the system's error text.
Expected<pid_t> spawn_with_defaults(const SpawnRequest& request) {
  if (Launcher::started() && priority_drop_of_this_thread() > 0) return Launcher::instance().spawn(request);
  return spawn_here(request);
}

// glibc 2.36 declares pidfd_open without C linkage, so the system call is made directly.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The child's environment: ours, with the extra variables added or replacing ours.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers_of(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;  // CLD_KILLED or CLD_DUMPED
  }
  return status;
}

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// State, parent and group of a process from /proc/<pid>/stat; none when it is gone.
std::optional<ProcStat> read_proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) S ppid pgrp ...": the command name may hold spaces and parentheses.
  std::string_view line(buf, static_cast<std::size_t>(n));
  auto close_paren = line.rfind(')');
  if (close_paren == std::string_view::npos) return std::nullopt;
  ProcStat st;
  int ppid = 0;
  int pgrp = 0;
  if (std::sscanf(buf + close_paren + 1, " %c %d %d", &st.state, &ppid, &pgrp) != 3) return std::nullopt;
  st.ppid = ppid;
  st.pgrp = pgrp;
  return st;
}

bool is_dead_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// True when some process of group `pgid` other than a zombie of ours remains. Zombies of the
// group that are our own children (this process may be a child subreaper) are reaped first, so
// they do not count. One system call per check; no process list is read.
bool group_has_processes(pid_t pgid) {
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: no child of ours in the group
    }
    if (info.si_pid == 0) break;
  }
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

// True when every process of group `pgid` has ended (zombies that nobody reaps count as ended:
// an init that does not reap orphans keeps them for ever). Reads every /proc entry, so it is
// used only for a group that outlived its leader for a while.
Expected<bool> group_only_zombies(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return unexpected(os_error_text(errno));
  bool live = false;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long value = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || value <= 0) continue;
    auto st = read_proc_stat(static_cast<pid_t>(value));
    if (st && st->pgrp == pgid && !is_dead_state(st->state)) {
      live = true;
      break;
    }
  }
  ::closedir(dir);
  return !live;
}

// Adopts `fd` (closed on failure); none when Asio cannot watch it.
std::optional<Descriptor> watch_descriptor(const asio::any_io_executor& executor, int fd) {
  std::optional<Descriptor> d(std::in_place, executor);
  boost::system::error_code ec;
  d->assign(fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return d;
}

// Returns when `pidfd` becomes readable (its process has exited) or after kRecheck, whichever
// comes first; without a pidfd, after kRecheck. Throws when cancelled.
asio::awaitable<void> exit_or_recheck(std::optional<Descriptor>& pidfd) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kRecheck);
  if (pidfd) {
    // The first branch to succeed wins; a failed watch leaves the timer to end the wait.
    co_await (pidfd->async_wait(Descriptor::wait_read, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } else {
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Pauses between looks at a group that outlived its leader: short at first (most groups end
// with their leader or a moment after), then kRecheck.
constexpr std::chrono::milliseconds kFirstGroupRecheck{5};
// A group still there after this long is checked for zombies only, then every kZombieRecheck.
constexpr std::chrono::milliseconds kZombieCheckAfter{1000};
constexpr std::chrono::milliseconds kZombieRecheck{5000};

// Waits until group `pgid` has no live process (its leader already reaped). The group id stays
// reserved while any member exists, so the checks can never see another group.
asio::awaitable<void> wait_rest_of_group(pid_t pgid) {
  auto pause = kFirstGroupRecheck;
  std::chrono::milliseconds waited{0};
  auto next_zombie_check = kZombieCheckAfter;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (group_has_processes(pgid)) {
    if (waited >= next_zombie_check) {
      auto ended = group_only_zombies(pgid);
      if (!ended) {
        ZLOG_WARN("zub::process", "cannot list the processes of group {}: {}", pgid, ended.error());
        co_return;
      }
      if (*ended) co_return;
      next_zombie_check = waited + kZombieRecheck;
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    waited += pause;
    pause = std::min(pause * 2, kRecheck);
  }
}

}  // namespace zub::process_impl

namespace zub {

// ---- LineReader --------------------------------------------------------------------------

struct LineReader::Impl {
  Impl(const boost::asio::any_io_executor& executor, int fd) : pipe(fd), watch(executor), gather_timer(executor) {
    const int flags = ::fcntl(pipe.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK) < 0) at_end = true;
  }
  ~Impl() { unwatch(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Waits until the pipe can be read (or has ended). The pipe is watched only during this wait:
  // Asio watches a descriptor edge-triggered, so a watched pipe would wake this thread once for
  // every write of the agent's, also while the reader parses or gathers (tens of times per read
  // of an agent printing fast). False when the wait failed or was cancelled.
  boost::asio::awaitable<bool> wait_readable() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    watch.assign(pipe.get(), ec);
    if (ec) co_return false;
    auto [waited] = co_await watch.async_wait(process_impl::Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    unwatch();
    co_return !waited;
  }

  // Stops watching the pipe, which stays open (owned by `pipe`).
  void unwatch() {
    if (watch.is_open()) (void)watch.release();
  }

  // The next whole line in the buffer, without its line feed and one carriage return before it;
  // none when the buffer holds no line feed after `start`.
  std::optional<std::string_view> take_line() {
    const char* from = buffer.data() + start + scanned;
    const auto* newline = static_cast<const char*>(std::memchr(from, '\n', filled - start - scanned));
    if (newline == nullptr) {
      scanned = filled - start;
      return std::nullopt;
    }
    const std::size_t at = static_cast<std::size_t>(newline - buffer.data());
    std::size_t end = at;
    if (end > start && buffer[end - 1] == '\r') --end;
    const std::string_view line(buffer.data() + start, end - start);
    start = at + 1;
    scanned = 0;
    return line;
  }

  // At the end of input: the last line, which had no line feed; none when nothing is left.
  std::optional<std::string_view> take_rest() {
    if (start == filled) return std::nullopt;
    const std::string_view line(buffer.data() + start, filled - start);
    start = filled;
    scanned = 0;
    return line;
  }

  // Drops what was handed out and reads once, at most `chunk` bytes: what the pipe holds now, or
  // the first bytes to arrive. With `gather`, a read less than kGatherWindow after the previous
  // one first waits for the rest of the window. False after a read error (the pipe is then no
  // longer usable) or when cancelled; the end of input sets at_end.
  boost::asio::awaitable<bool> fill(std::size_t chunk, bool gather) {
    namespace asio = boost::asio;
    if (start > 0) {
      std::memmove(buffer.data(), buffer.data() + start, filled - start);
      filled -= start;
      start = 0;
    }
    if (buffer.size() < filled + chunk) buffer.resize(filled + chunk);
    if (gather) {
      const auto now = std::chrono::steady_clock::now();
      if (now < last_read + process_impl::kGatherWindow) {
        gather_timer.expires_at(last_read + process_impl::kGatherWindow);
        auto [ec] = co_await gather_timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
    }
    for (;;) {
      const ssize_t n = ::read(pipe.get(), buffer.data() + filled, chunk);
      if (n > 0) {
        filled += static_cast<std::size_t>(n);
        last_read = std::chrono::steady_clock::now();
        co_return true;
      }
      if (n == 0) {
        at_end = true;
        co_return true;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (!co_await wait_readable()) co_return false;
    }
  }

  UniqueFd pipe;
  process_impl::Descriptor watch;  // holds `pipe` only while wait_readable waits
  boost::asio::steady_timer gather_timer;
  std::chrono::steady_clock::time_point last_read{};  // when the last read brought bytes
  std::string buffer;                                 // bytes read and not yet handed out are those in [start, filled)
  std::size_t filled = 0;
  std::size_t start = 0;
  std::size_t scanned = 0;  // bytes after `start` known to hold no line feed
  bool at_end = false;
};

LineReader::LineReader() = default;
LineReader::LineReader(const boost::asio::any_io_executor& executor, int fd)
    : impl_(std::make_unique<Impl>(executor, fd)) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

void LineReader::close() { impl_.reset(); }

boost::asio::awaitable<std::optional<std::string>> LineReader::read_line() {
  Impl* s = impl_.get();
  if (!s) co_return std::nullopt;
  try {
    for (;;) {
      if (auto line = s->take_line()) co_return std::string(*line);
      if (s->at_end) {
        if (auto rest = s->take_rest()) co_return std::string(*rest);
        break;
      }
      if (!co_await s->fill(process_impl::kReadChunk, false)) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled while this read was pending.
  }
  close();
  co_return std::nullopt;
}

boost::asio::awaitable<bool> LineReader::read_lines(std::vector<std::string_view>& lines) {
  lines.clear();
  Impl* s = impl_.get();
  if (!s) co_return false;
  try {
    for (;;) {
      while (auto line = s->take_line()) lines.push_back(*line);
      if (!lines.empty()) co_return true;
      if (s->at_end) {
        if (auto rest = s->take_rest()) {
          lines.push_back(*rest);
          co_return true;
        }
        break;
      }
      if (!co_await s->fill(process_impl::kBatchReadChunk, true)) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled while this read was pending.
  }
  close();
  co_return false;
}

// ---- ChildProcess ------------------------------------------------------------------------

}  // namespace zub

namespace zub::process_impl {

// What the reaper thread and the waits of one group share: its leader's and its group's end.
// It holds no I/O object (the wake-up makes its channel only while a wait is in progress), so
// the reaper thread may be its last owner, after the io_context of the waits is gone.
struct GroupState {
  explicit GroupState(pid_t leader) : pid(leader) {}

  // Reaps the leader if it has exited (the reaper thread and the wait both call this); gives its
  // status once it has been reaped, none while it runs. From then on the group id is kept by
  // the members still alive, if any.
  Expected<std::optional<ExitStatus>> reap_leader() {
    MutexLock lock(mutex);
    if (leader_reaped) return leader_exit;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno != EINTR) return unexpected(os_error_text(errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    leader_reaped = true;
    leader_exit = status_from(info);
    return leader_exit;
  }

  // A group nobody waited for to the end: every process of it is killed and the leader reaped,
  // so none runs on unwatched and no zombie stays behind.
  void end_unwaited() {
    MutexLock lock(mutex);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    if (!leader_reaped) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      leader_reaped = true;  // the reaper thread must not wait for this id again
    }
    reaped = true;
    guard_group_ended(pid);
  }

  const pid_t pid;
  broadcast_detail::Wakeup leader_exited;  // notified by the reaper thread

  Mutex mutex;
  bool leader_reaped GUARDED_BY(mutex) = false;             // the group may still live on
  std::optional<ExitStatus> leader_exit GUARDED_BY(mutex);  // set when the leader is reaped
  bool reaped GUARDED_BY(mutex) = false;                    // the whole group has ended
  std::optional<ExitStatus> final_status GUARDED_BY(mutex);
};

}  // namespace zub::process_impl

namespace zub {

// Owned by the ChildProcess and its wait in progress, so it goes on their io_context's thread.
struct ChildProcess::Impl {
  explicit Impl(pid_t leader) : group(std::make_shared<process_impl::GroupState>(leader)) {}
  ~Impl() { group->end_unwaited(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  const std::shared_ptr<process_impl::GroupState> group;
  bool watched = false;  // the reaper thread watches the leader and notifies `group->leader_exited`
  std::optional<LineReader> out;
  std::optional<LineReader> err;
  std::optional<ExitStatus> leader_status;  // used by the one wait in progress
};

}  // namespace zub

namespace zub::process_impl {

// Reaps the leaders of ChildProcess groups the moment they exit, on a thread of its own (one
// epoll over their pidfds), so that an agent that has exited never stays a zombie while the
// runtime is busy with other work. Started at its first use and kept until the process ends.
class LeaderReaper {
 public:
  static LeaderReaper& instance() {
    static LeaderReaper* reaper = new LeaderReaper;  // never destroyed: its thread runs to the end
    return *reaper;
  }

  // Watches the leader of `group` (a child of ours not yet reaped); false when it cannot (no
  // pidfd support), and the wait then looks for the exit on its own.
  bool watch(const std::shared_ptr<GroupState>& group) {
    if (epoll_ < 0) return false;
    UniqueFd pidfd(pidfd_open(group->pid));
    if (pidfd.get() < 0) return false;
    MutexLock lock(mutex_);
    const std::uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return false;
    watched_.emplace(key, Watched{std::move(pidfd), group});
    return true;
  }

 private:
  struct Watched {
    UniqueFd pidfd;
    std::weak_ptr<GroupState> group;  // holds no I/O object: this thread may drop it last
  };

  LeaderReaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
      ZLOG_WARN("zub::process", "no reaper thread for agents ({}); exits are looked for by their waits",
                os_error_text(errno));
      return;
    }
    std::thread([this] {
      name_this_thread("zub-reaper");
      run();
    }).detach();
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        Watched done;
        {
          MutexLock lock(mutex_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          done = std::move(it->second);
          watched_.erase(it);
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, done.pidfd.get(), nullptr);
        }
        // A child already dropped was killed and reaped by its destructor.
        if (auto group = done.group.lock()) {
          (void)group->reap_leader();
          group->leader_exited.notify();
        }
      }
    }
  }

  const int epoll_;
  Mutex mutex_;
  std::uint64_t next_key_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::uint64_t, Watched> watched_ GUARDED_BY(mutex_);
};

// Returns once the reaper reports the leader's exit or after kRecheck, whichever comes first.
// Throws when cancelled.
asio::awaitable<void> leader_exit_or_recheck(GroupState& group) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, kRecheck);
  auto woken = co_await (group.leader_exited.wait() || timer.async_wait(asio::use_awaitable));
  if (woken.index() == 0 && !std::get<0>(woken)) throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<Expected<ExitStatus>> wait_group(std::shared_ptr<ChildProcess::Impl> self) {
  GroupState& group = *self->group;
  try {
    {
      MutexLock lock(group.mutex);
      if (group.final_status) co_return *group.final_status;
    }
    lease_check::before_suspend("ChildProcess::wait");
    while (!self->leader_status) {
      ZUB_CO_ASSIGN_OR_RETURN(auto exited, group.reap_leader());
      if (exited) {
        self->leader_status = *exited;
        break;
      }
      if (self->watched) {
        co_await leader_exit_or_recheck(group);
      } else {
        std::optional<Descriptor> none;
        co_await exit_or_recheck(none);
      }
    }
    co_await wait_rest_of_group(group.pid);

    MutexLock lock(group.mutex);
    group.reaped = true;
    guard_group_ended(group.pid);
    group.final_status = self->leader_status;
    co_return *group.final_status;
  } catch (const boost::system::system_error& e) {
    co_return unexpected(e.code().message());  // cancelled
  }
}

}  // namespace zub::process_impl

namespace zub {

Expected<ChildProcess> ChildProcess::spawn(const boost::asio::any_io_executor& executor, const SpawnOptions& options) {
  using process_impl::has_nul;

  if (options.program.empty()) return unexpected(os_error_text(ENOENT));
  bool nul = has_nul(options.program) || (options.working_dir && has_nul(*options.working_dir)) ||
             std::any_of(options.args.begin(), options.args.end(), [](const auto& a) { return has_nul(a); });
  for (const auto& [name, value] : options.extra_env) {
    if (name.empty() || name.find('=') != std::string::npos) {
      return unexpected(fmt::format("invalid environment variable name: \"{}\"", name));
    }
    nul = nul || has_nul(name) || has_nul(value);
  }
  if (nul) return unexpected(std::string(process_impl::kNulText));

  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  (void)::fcntl(out_read.get(), F_SETPIPE_SZ, process_impl::kBatchPipeBytes);  // refused: it stays as it is
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  argv_strings.push_back(options.program);
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = process_impl::build_environment(options.extra_env);
  std::vector<char*> argv = process_impl::pointers_of(argv_strings);
  std::vector<char*> envp = process_impl::pointers_of(env_strings);

  process_impl::SpawnRequest request;
  request.program = options.program.c_str();
  request.search_path = true;
  request.argv = argv.data();
  request.envp = envp.data();
  request.stdout_fd = out_write.get();
  request.stderr_fd = err_write.get();
  request.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
  request.own_group = true;
  ZUB_ASSIGN_OR_RETURN(auto spawned, process_impl::spawn_with_defaults(request));
  const pid_t pid = spawned;

  guard_group_started(pid);

  // Only the child writes to the pipes: with our ends closed, readers see the end of input
  // once the child's group has closed theirs.
  out_write.reset();
  err_write.reset();

  auto impl = std::make_shared<Impl>(pid);
  impl->watched = process_impl::LeaderReaper::instance().watch(impl->group);
  if (!impl->watched) {
    ZLOG_DEBUG("zub::process", "cannot watch {} for its exit ({}), polling for it", pid, os_error_text(errno));
  }
  impl->out.emplace(executor, out_read.release());
  impl->err.emplace(executor, err_read.release());
  return ChildProcess(std::move(impl));
}

void start_child_launcher() {
  (void)process_impl::Launcher::instance();
  (void)process_impl::LeaderReaper::instance();
}

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return impl_->group->pid; }

std::optional<LineReader> ChildProcess::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<LineReader> ChildProcess::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

boost::asio::awaitable<Expected<ExitStatus>> ChildProcess::wait() { return process_impl::wait_group(impl_); }

Expected<void> ChildProcess::kill_group() {
  process_impl::GroupState& group = *impl_->group;
  MutexLock lock(group.mutex);
  if (group.reaped) return {};  // ended and waited for: the id may be someone else's now
  // ESRCH: every process of the group has ended already.
  if (::kill(-group.pid, SIGKILL) != 0 && errno != ESRCH) return unexpected(os_error_text(errno));
  return {};
}

}  // namespace zub

// ---- Program lookup and synchronous runs ---------------------------------------------------

namespace zub::process_impl {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Milliseconds left until the deadline for poll(), at least 0; -1 (no limit) without one.
int remaining_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

enum class Outcome { done, timed_out, failed };

// Reads both pipes (either may be closed already) to their end into `out_text` and `err_text`.
Outcome drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text, const Deadline& deadline,
              std::string& error) {
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};  // a negative fd is skipped
    if (passed(deadline)) return Outcome::timed_out;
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
      char buf[kReadChunk];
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

// Waits for the child's exit and reaps it, putting its wait status in `status`.
Outcome wait_exit(pid_t pid, const Deadline& deadline, int& status, std::string& error) {
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return Outcome::failed;
    }
    return Outcome::done;
  }
  UniqueFd pidfd(pidfd_open(pid));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Outcome::done;
    if (r < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return Outcome::failed;
    }
    if (passed(deadline)) return Outcome::timed_out;
    if (pidfd.get() >= 0) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      ::poll(&fd, 1, remaining_ms(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(deadline), 20)));
    }
  }
}

// Waits for a child that nobody will wait for any more, so that it leaves no zombie behind.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    name_this_thread("zub-late-reap");
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace zub::process_impl

namespace zub {

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  for (;;) {
    auto colon = list.find(':');
    entries.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return entries;
}

std::optional<std::string> find_executable(std::string_view name, std::string_view path_list) {
  if (name.empty() || process_impl::has_nul(name)) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (std::string& candidate : split_path_list(path_list)) {
    if (candidate.empty()) continue;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (process_impl::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Expected<int> start_program(const StartOptions& options) {
  using process_impl::has_nul;
  if (options.argv.empty()) return unexpected(os_error_text(EINVAL));
  bool nul = std::any_of(options.argv.begin(), options.argv.end(), [](const auto& a) { return has_nul(a); });
  if (options.env) {
    for (const auto& [name, value] : *options.env) nul = nul || has_nul(name) || has_nul(value);
  }
  if (nul) return unexpected(std::string(process_impl::kNulText));

  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings;
  std::string program = options.argv[0];
  if (options.env) {
    auto path = options.env->find("PATH");
    auto found = find_executable(program, path == options.env->end() ? std::string_view() : path->second);
    if (!found) return unexpected(os_error_text(ENOENT));
    program = std::move(*found);
    for (const auto& [name, value] : *options.env) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> argv = process_impl::pointers_of(argv_strings);
  std::vector<char*> envp = process_impl::pointers_of(env_strings);

  process_impl::SpawnRequest request;
  request.program = program.c_str();
  request.search_path = !options.env;
  request.argv = argv.data();
  request.envp = options.env ? envp.data() : environ;
  request.stdout_fd = options.stdout_fd;
  request.stderr_fd = options.stderr_fd;
  return process_impl::spawn_with_defaults(request);
}

namespace process_impl {

// A started program whose outputs are read through pipes (none without capture).
struct StartedRun {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

Expected<StartedRun, RunError> start_run(const RunOptions& options) {
  UniqueFd out_write, err_write;
  StartedRun run;
  if (options.capture) {
    int out_fds[2];
    int err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return unexpected(RunError{false, os_error_text(errno)});
    run.out = UniqueFd(out_fds[0]);
    out_write = UniqueFd(out_fds[1]);
    if (::pipe2(err_fds, O_CLOEXEC) != 0) return unexpected(RunError{false, os_error_text(errno)});
    run.err = UniqueFd(err_fds[0]);
    err_write = UniqueFd(err_fds[1]);
  }
  auto pid = start_program(StartOptions{options.argv, options.env, out_write.get(), err_write.get()});
  if (!pid) return unexpected(RunError{false, std::move(pid).error()});
  run.pid = *pid;
  // With our write ends closed (at return), the reads end once the child's side has closed them.
  return run;
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// Reads a pipe to its end (or to a read error) into `text`.
asio::awaitable<void> read_to_end(Descriptor& pipe, std::string& text) {
  if (!pipe.is_open()) co_return;
  char buf[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    text.append(buf, n);
    if (ec || cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  }
}

// Waits for the child's exit and reaps it; the wait status, or the system's error text.
asio::awaitable<Expected<int, std::string>> reap_exit(pid_t pid) {
  std::optional<Descriptor> pidfd;
  if (int fd = pidfd_open(pid); fd >= 0) pidfd = watch_descriptor(co_await asio::this_coro::executor, fd);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return status;
    if (r < 0 && errno != EINTR) co_return unexpected(os_error_text(errno));
    if (cancelled(co_await asio::this_coro::cancellation_state))
      throw boost::system::system_error(asio::error::operation_aborted);
    co_await exit_or_recheck(pidfd);
  }
}

// Reads both outputs to their end, then reaps the child into `exit`.
asio::awaitable<void> read_and_reap(Descriptor& out, Descriptor& err, RunResult& result, pid_t pid,
                                    std::optional<Expected<int, std::string>>& exit) {
  using namespace asio::experimental::awaitable_operators;
  co_await (read_to_end(out, result.out) && read_to_end(err, result.err));
  // The reads also end when the time limit cancels them: then the exit is not waited for.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
  exit = co_await reap_exit(pid);
}

Descriptor pipe_descriptor(const asio::any_io_executor& executor, UniqueFd& fd) {
  Descriptor d(executor);
  if (fd.get() < 0) return d;
  boost::system::error_code ec;
  d.assign(fd.get(), ec);
  if (!ec) fd.release();
  return d;
}

asio::awaitable<Expected<RunResult, RunError>> run_without_thread(RunOptions options) {
  using namespace asio::experimental::awaitable_operators;
  auto started = start_run(options);
  if (!started) co_return unexpected(std::move(started).error());
  const auto executor = co_await asio::this_coro::executor;
  const pid_t pid = started->pid;
  Descriptor out = pipe_descriptor(executor, started->out);
  Descriptor err = pipe_descriptor(executor, started->err);
  RunResult result;
  std::optional<Expected<int, std::string>> exit;
  if (options.time_limit) {
    asio::steady_timer limit(executor, *options.time_limit);
    co_await (read_and_reap(out, err, result, pid, exit) || limit.async_wait(asio::use_awaitable));
  } else {
    co_await read_and_reap(out, err, result, pid, exit);
  }
  if (!exit || !*exit) {
    // Not killed: it runs to its end on its own; a write to the closed pipes ends it early.
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
    reap_in_background(pid);
    if (!exit) co_return unexpected(RunError{true, {}});
    co_return unexpected(RunError{false, std::move(*exit).error()});
  }
  result.status = status_from_wait(**exit);
  co_return result;
}

}  // namespace process_impl

Expected<RunResult, RunError> run_and_wait(const RunOptions& options) {
  using namespace process_impl;
  auto started = start_run(options);
  if (!started) return unexpected(std::move(started).error());
  const pid_t pid = started->pid;
  const Deadline deadline = options.time_limit ? Deadline(Clock::now() + *options.time_limit) : std::nullopt;

  RunResult result;
  std::string error;
  int raw = 0;
  Outcome outcome = drain(started->out, started->err, result.out, result.err, deadline, error);
  if (outcome == Outcome::done) outcome = wait_exit(pid, deadline, raw, error);
  if (outcome != Outcome::done) {
    // Not killed: it runs to its end on its own; a write to the closed pipes ends it early.
    started->out.reset();
    started->err.reset();
    reap_in_background(pid);
    if (outcome == Outcome::timed_out) return unexpected(RunError{true, {}});
    return unexpected(RunError{false, std::move(error)});
  }
  result.status = status_from_wait(raw);
  return result;
}

void run_and_wait_async(Runtime& runtime, RunOptions options, std::function<void(Expected<RunResult, RunError>)> done) {
  boost::asio::co_spawn(io_context(runtime), process_impl::run_without_thread(std::move(options)),
                        [done = std::move(done)](std::exception_ptr e, Expected<RunResult, RunError> result) {
                          if (e) {
                            std::string text = "the wait failed";
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              text = ex.what();
                            } catch (...) {
                            }
                            done(unexpected(RunError{false, std::move(text)}));
                            return;
                          }
                          done(std::move(result));
                        });
}

}  // namespace zub
