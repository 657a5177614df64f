// Loaded into a server (LD_PRELOAD) by bench/checkpoint_turns_bench.py: it watches the turns of
// the write queue that the thread named zub-checkpoint takes, and its checkpoint copies, from the
// outside, through the C library calls that thread makes, so that a build without a line about
// its turns is measured the same way as one with.
//
// The write queue (db/write_queue.hpp) is a mutex and a condition variable per waiter; a writer
// that finds the turn taken waits with a deadline 30 s ahead, which tells the queue's mutex from
// the others of the process (learn_queue). The
// checkpointer locks that mutex only to enter the queue and to leave it, one after the other: its
// turn runs from the end of an entering (the mutex given back) to the next locking (the leaving).
// Each turn is written as a line to the file named by ZUB_SHIM_OUT:
//   turn <start ns> <end ns> <pages written into the database file> <others' writes to the log>
// and each copy (what that thread reads from the write-ahead log and writes into the database
// file up to its sync of the database file) as
//   copy <start ns> <end ns> <pages> <others' writes to the log> <1 in a turn, else 0>
// Times are CLOCK_MONOTONIC. No other thread writes to the log during a turn (every writer of the
// process waits for it): the count is there to check that.
// The variables are taken out of the server's environment, so the agents it starts do not load it.
// Thread-safe: counters are atomics, and only the checkpointer's thread writes lines.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace {

enum Kind : int { unknown = 0, main_db = 1, wal = 2, other = 3 };
constexpr int kFds = 65536;
std::atomic<int> kinds[kFds];
std::atomic<std::uint64_t> wal_writes{0};  // by threads other than the checkpointer's
std::atomic<void*> queue_mutex{nullptr};
int out_fd = -1;
std::string db_name = "/data.db";

using LockFn = int (*)(pthread_mutex_t*);
using ClockWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
using TimedWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using SyncFn = int (*)(int);
LockFn real_lock = nullptr;
LockFn real_unlock = nullptr;
ClockWaitFn real_clockwait = nullptr;
TimedWaitFn real_timedwait = nullptr;
PwriteFn real_pwrite64 = nullptr;
PwriteFn real_pwrite = nullptr;
PreadFn real_pread64 = nullptr;
PreadFn real_pread = nullptr;
SyncFn real_fdatasync = nullptr;
SyncFn real_fsync = nullptr;
SyncFn real_close = nullptr;

template <class F>
F resolve(F& f, const char* name) {
  if (f == nullptr) f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return f;
}

struct Span {
  bool open = false;
  std::uint64_t start = 0;
  std::uint64_t others_at_start = 0;
  std::uint64_t pages = 0;
};
thread_local int is_checkpointer = -1;
thread_local Span copy;
thread_local Span turn;
thread_local std::uint64_t queue_locks = 0;  // odd while entering or holding the turn

std::uint64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool checkpointer() {
  if (is_checkpointer < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (strcmp(name, "zub-checkpoint") == 0) {
      is_checkpointer = 1;
    } else if (name[0] != '\0') {
      is_checkpointer = 0;  // named by now, or never (a thread names itself at its start)
    } else {
      return false;
    }
  }
  return is_checkpointer == 1;
}

bool ends_with(const char* s, std::size_t n, const std::string& tail) {
  return n >= tail.size() && memcmp(s + n - tail.size(), tail.data(), tail.size()) == 0;
}

Kind kind_of(int fd) {
  if (fd < 0 || fd >= kFds) return other;
  int k = kinds[fd].load(std::memory_order_relaxed);
  if (k != unknown) return static_cast<Kind>(k);
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  k = other;
  if (n > 0) {
    const auto len = static_cast<std::size_t>(n);
    if (ends_with(path, len, "-wal")) {
      k = wal;
    } else if (ends_with(path, len, db_name)) {
      k = main_db;
    }
  }
  kinds[fd].store(k, std::memory_order_relaxed);
  return static_cast<Kind>(k);
}

void line(const char* what, const Span& span, int in_turn) {
  if (out_fd < 0) return;
  char text[200];
  const unsigned long long others = wal_writes.load(std::memory_order_relaxed) - span.others_at_start;
  int n;
  if (in_turn < 0) {
    n = snprintf(text, sizeof text, "%s %llu %llu %llu %llu\n", what, static_cast<unsigned long long>(span.start),
                 static_cast<unsigned long long>(now_ns()), static_cast<unsigned long long>(span.pages), others);
  } else {
    n = snprintf(text, sizeof text, "%s %llu %llu %llu %llu %d\n", what, static_cast<unsigned long long>(span.start),
                 static_cast<unsigned long long>(now_ns()), static_cast<unsigned long long>(span.pages), others,
                 in_turn);
  }
  if (n > 0) (void)!::write(out_fd, text, static_cast<std::size_t>(n));
}

void io(int fd, bool write) {
  const Kind k = kind_of(fd);
  if (k != main_db && k != wal) return;
  if (!checkpointer()) {
    if (write && k == wal) wal_writes.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!copy.open) copy = Span{true, now_ns(), wal_writes.load(std::memory_order_relaxed), 0};
  if (write && k == main_db) {
    ++copy.pages;
    if (turn.open) ++turn.pages;
  }
}

void synced(int fd) {
  if (kind_of(fd) != main_db || !checkpointer() || !copy.open) return;
  copy.open = false;
  if (copy.pages > 0) line("copy", copy, turn.open ? 1 : 0);
}

// A wait with a deadline about 30 s ahead: a writer waiting for its turn in the write queue. The
// mutex of the first few such waits is taken for the queue's once it has had three (another part
// of the server may wait that long now and then, never as often as writers under load do).
struct Candidate {
  std::atomic<void*> mutex{nullptr};
  std::atomic<int> waits{0};
};
Candidate candidates[8];
void learn_queue(pthread_mutex_t* mutex, clockid_t clock, const timespec* until) {
  if (queue_mutex.load(std::memory_order_relaxed) != nullptr || until == nullptr || checkpointer()) return;
  const std::uint64_t at = static_cast<std::uint64_t>(until->tv_sec) * 1000000000ull + until->tv_nsec;
  const std::uint64_t now = now_ns(clock);
  if (at < now + 25000000000ull || at > now + 35000000000ull) return;
  for (auto& c : candidates) {
    void* expected = nullptr;
    if (c.mutex.load() == mutex || c.mutex.compare_exchange_strong(expected, mutex)) {
      if (++c.waits >= 3) queue_mutex.store(mutex, std::memory_order_relaxed);
      return;
    }
  }
}

// Only in the server itself (a program that starts it, as taskset, passes the variables on).
__attribute__((constructor)) void start() {
  resolve(real_lock, "pthread_mutex_lock");
  resolve(real_unlock, "pthread_mutex_unlock");
  if (strncmp(program_invocation_short_name, "zub", 3) != 0) return;
  if (const char* out = getenv("ZUB_SHIM_OUT")) out_fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (const char* name = getenv("ZUB_SHIM_DB")) db_name = std::string("/") + name;
  unsetenv("LD_PRELOAD");
  unsetenv("ZUB_SHIM_OUT");
}

}  // namespace

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
  const int r = resolve(real_lock, "pthread_mutex_lock")(m);
  if (m == queue_mutex.load(std::memory_order_relaxed) && checkpointer()) {
    if (++queue_locks % 2 == 0 && turn.open) {  // leaving
      turn.open = false;
      line("turn", turn, -1);
    }
  }
  return r;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
  if (m == queue_mutex.load(std::memory_order_relaxed) && checkpointer() && queue_locks % 2 == 1 && !turn.open)
    turn = Span{true, now_ns(), wal_writes.load(std::memory_order_relaxed), 0};  // entered: the turn begins
  return resolve(real_unlock, "pthread_mutex_unlock")(m);
}

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const timespec* until) {
  learn_queue(m, clock, until);
  return resolve(real_clockwait, "pthread_cond_clockwait")(c, m, clock, until);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* until) {
  learn_queue(m, CLOCK_REALTIME, until);
  return resolve(real_timedwait, "pthread_cond_timedwait")(c, m, until);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  io(fd, true);
  return resolve(real_pwrite64, "pwrite64")(fd, buf, n, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  io(fd, true);
  return resolve(real_pwrite, "pwrite")(fd, buf, n, offset);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  io(fd, false);
  return resolve(real_pread64, "pread64")(fd, buf, n, offset);
}

ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  io(fd, false);
  return resolve(real_pread, "pread")(fd, buf, n, offset);
}

int fdatasync(int fd) {
  const int r = resolve(real_fdatasync, "fdatasync")(fd);
  synced(fd);
  return r;
}

int fsync(int fd) {
  const int r = resolve(real_fsync, "fsync")(fd);
  synced(fd);
  return r;
}

int close(int fd) {
  if (fd >= 0 && fd < kFds) kinds[fd].store(unknown, std::memory_order_relaxed);
  return resolve(real_close, "close")(fd);
}

}  // extern "C"
