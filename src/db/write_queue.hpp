// The one queue in front of SQLite's write lock for the connections of one database in this
// process. SQLite lets writers race for its lock: each waiter looks again after a pause, so with
// many writers a newcomer can win over one that has waited seconds, and the loser fails at its
// busy time-out ("database is locked"). Here a writer takes a turn first and holds it while its
// write transaction is open: turns are handed over in order, interactive work (API requests,
// chat messages, and the end of a run whose agent has exited) ahead of background work (log
// batches, fires, the log fold), each lane first come first served, so a write waits only for
// the transactions ahead of it. So that a stream of interactive writes never holds background
// work back for good, a background writer is passed over at most kInteractiveRun times in a row.
// The checkpointer's short catch-up (db/checkpointer.hpp) goes ahead of both lines: the writers
// ahead of it would add to what it copies while they all wait.
// Writers in other processes are not in the queue: SQLite's busy handling still waits for them.
// Thread-safe. A turn is held by one connection and handed back by the thread that uses it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>

#include "common/mutex.hpp"
#include "common/work_lane.hpp"

namespace zub::db {

class WriteQueue {
 public:
  // How long a writer waits for its turn before it gives up ("database is locked"): far longer
  // than any transaction of the server's own holds the lock, so only a lock that is never given
  // back ends a wait this way.
  static constexpr std::chrono::milliseconds kDefaultMaxWait{30000};
  // Interactive turns given in a row while a background writer waits.
  static constexpr std::size_t kInteractiveRun = 8;

  explicit WriteQueue(std::chrono::milliseconds max_wait = kDefaultMaxWait) : max_wait_(max_wait) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Waits for the caller's turn in `lane`'s line; false (nothing held) when the maximal wait
  // passed first.
  bool enter(WorkLane lane);
  // The same ahead of both lines: the turn under way is the only one it waits for (with others
  // that came this way before it). For a turn as short as the checkpointer's catch-up.
  bool enter_first();
  // Ends the turn the caller holds and hands it to the next writer in line.
  void leave();

  // Writers waiting for a turn (for tests and checks).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  // Gives the turn to the next waiter, or frees it when none waits.
  void hand_over() REQUIRES(mutex_);
  // Waits in `line` for the turn.
  bool wait_in(std::deque<Waiter*>& line, MutexLock& lock) REQUIRES(mutex_);

  const std::chrono::milliseconds max_wait_;
  mutable Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::deque<Waiter*> interactive_ GUARDED_BY(mutex_);
  std::deque<Waiter*> background_ GUARDED_BY(mutex_);
  std::deque<Waiter*> first_ GUARDED_BY(mutex_);        // ahead of both lines
  std::size_t interactive_run_ GUARDED_BY(mutex_) = 0;  // interactive turns given while background waited
};

}  // namespace zub::db
