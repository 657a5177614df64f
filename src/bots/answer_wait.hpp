// What a bot's answering thread waits on, and the work it does meanwhile. The thread waits for
// one thing at a time (messages stored, the bot's own open id), each told by `notify`; while it
// waits it runs the calls handed to it (`post`: turns at the bot's debounce lane, so a batch
// starts on time while the answering waits), in the order posted. `close` ends the posting (the
// bot stops): the calls not run yet are given back, and the lane's own thread runs its work from
// then on.
// Thread-safe: notify, post, close and closed from any thread; wait_until and run_posted only on
// the one thread that owns the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "common/mutex.hpp"

namespace zub {

class AnswerWait {
 public:
  // Something the waiting thread may be waiting for changed.
  void notify();
  // Hands `call` to the waiting thread; false once closed (the call is not taken).
  bool post(std::function<void()> call);
  // Takes no more calls; the calls posted and not run yet, in their order.
  std::vector<std::function<void()>> close();
  bool closed() const;

  // Runs the calls posted so far; whether there were any.
  bool run_posted();

  // Waits until `done()` is true or `deadline` passes, running the posted calls meanwhile;
  // `done()` is asked without this object's lock held. Whether it was true.
  template <class Done>
  bool wait_until(std::chrono::steady_clock::time_point deadline, Done done) {
    for (;;) {
      const std::uint64_t seen = signals();
      run_posted();
      if (done()) return true;
      if (!sleep_until(seen, deadline)) return done();
    }
  }

 private:
  std::uint64_t signals();
  // Sleeps until a notify or post after `seen`, or `deadline`: false at the deadline.
  bool sleep_until(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t signals_ GUARDED_BY(mutex_) = 0;  // notifies and posts so far
  std::deque<std::function<void()>> calls_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace zub
