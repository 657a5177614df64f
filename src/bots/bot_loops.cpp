#include "bots/bot_loops.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/mutex.hpp"
#include "common/thread_name.hpp"

namespace zub {

namespace bot_loops_impl {

// Joins `thread`, unless it is the calling thread: then it is let go, and ends on its own once
// what it runs returns (it holds the loops it reads, see Loops).
void join_or_let_go(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

// The loops and their threads. Each thread holds the loops alive: a call may hold the last owner
// of BotLoops (a debounce dropped while its call runs), which then closes on that call's own
// thread, which cannot wait for itself.
class Loops : public std::enable_shared_from_this<Loops> {
 public:
  using Clock = std::chrono::steady_clock;

  bool post(std::int64_t id, std::function<void()> fn) {
    MutexLock lock(mutex_);
    if (closing_) return false;
    Loop& loop = loops_[id];
    loop.ready.push_back(Call{std::move(fn), nullptr});
    run(id, loop);
    return true;
  }

  std::function<void()> after(std::int64_t id, std::chrono::milliseconds delay, std::function<void()> fn) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      MutexLock lock(mutex_);
      if (closing_) return [] {};
      Loop& loop = loops_[id];
      loop.timed.emplace(Clock::now() + delay, Call{std::move(fn), cancelled});
      run(id, loop);
    }
    return [cancelled] { cancelled->store(true); };
  }

  void hold(std::int64_t id) {
    MutexLock lock(mutex_);
    Loop& loop = loops_[id];
    ++loop.holds;
    if (!closing_) run(id, loop);
  }

  void release(std::int64_t id) {
    MutexLock lock(mutex_);
    Loop& loop = loops_[id];
    --loop.holds;
    loop.wake.notify_all();  // a loop with nothing to do ends now
  }

  void settle(std::int64_t id) {
    struct Mark {
      bool done = false;
    };
    auto mark = std::make_shared<Mark>();
    MutexLock lock(mutex_);
    if (closing_) return;
    Loop& loop = loops_[id];
    if (loop.running && loop.thread_id == std::this_thread::get_id()) return;
    loop.ready.push_back(Call{[this, mark]() NO_THREAD_SAFETY_ANALYSIS {
                                {
                                  MutexLock inner(mutex_);
                                  mark->done = true;
                                }
                                settled_.notify_all();
                              },
                              nullptr});
    run(id, loop);
    settled_.wait(lock.native(), [&]() NO_THREAD_SAFETY_ANALYSIS { return mark->done || closing_; });
  }

  void close() {
    {
      MutexLock lock(mutex_);
      closing_ = true;
      for (auto& [id, loop] : loops_) loop.wake.notify_all();
    }
    settled_.notify_all();
    // No thread starts once closing, so the map is read without the lock from here on.
    for (auto& [id, loop] : loops_unlocked()) join_or_let_go(loop.thread);
  }

 private:
  struct Call {
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;  // a timed call's, none for a posted one
  };
  struct Loop {
    std::deque<Call> ready;                        // in the order they are to run
    std::multimap<Clock::time_point, Call> timed;  // equal times keep their order
    std::condition_variable wake;
    std::thread thread;
    std::thread::id thread_id;  // of the thread while it runs
    bool running = false;       // its thread runs (and ends once the loop has nothing left)
    std::size_t holds = 0;
  };

  std::map<std::int64_t, Loop>& loops_unlocked() NO_THREAD_SAFETY_ANALYSIS { return loops_; }

  // Wakes the loop's thread, or starts one.
  void run(std::int64_t id, Loop& loop) REQUIRES(mutex_) {
    if (loop.running) {
      loop.wake.notify_all();
      return;
    }
    // The thread that ended is through (it only returns after it cleared `running`).
    join_or_let_go(loop.thread);
    loop.running = true;
    loop.thread = std::thread([self = shared_from_this(), id, &loop] {
      name_this_thread("bot-answer");
      self->work(id, loop);
    });
  }

  // A loop's thread: its calls in order, timed ones as they fall due, until nothing holds it.
  void work(std::int64_t /*id*/, Loop& loop) {
    MutexLock lock(mutex_);
    loop.thread_id = std::this_thread::get_id();
    while (!closing_) {
      const auto now = Clock::now();
      while (!loop.timed.empty() && loop.timed.begin()->first <= now) {
        loop.ready.push_back(std::move(loop.timed.begin()->second));
        loop.timed.erase(loop.timed.begin());
      }
      if (!loop.ready.empty()) {
        {
          Call call = std::move(loop.ready.front());
          loop.ready.pop_front();
          lock.unlock();
          if (!call.cancelled || !call.cancelled->load()) call.fn();
        }  // what the call held goes before the lock is taken again
        lock.lock();
        continue;
      }
      if (loop.holds == 0 && loop.timed.empty()) break;
      if (loop.timed.empty())
        loop.wake.wait(lock.native());
      else
        loop.wake.wait_until(lock.native(), loop.timed.begin()->first);
    }
    loop.running = false;
    loop.thread_id = {};
  }

  Mutex mutex_;
  std::condition_variable settled_;
  std::map<std::int64_t, Loop> loops_ GUARDED_BY(mutex_);  // map nodes stay where they are
  bool closing_ GUARDED_BY(mutex_) = false;
};

}  // namespace bot_loops_impl

BotLoops::BotLoops() : loops_(std::make_shared<bot_loops_impl::Loops>()) {}

BotLoops::~BotLoops() { loops_->close(); }

bool BotLoops::post(std::int64_t bot_id, std::function<void()> call) { return loops_->post(bot_id, std::move(call)); }

std::function<void()> BotLoops::after(std::int64_t bot_id, std::chrono::milliseconds delay, std::function<void()> fn) {
  return loops_->after(bot_id, delay, std::move(fn));
}

std::shared_ptr<void> BotLoops::hold(std::int64_t bot_id) {
  loops_->hold(bot_id);
  struct Hold {
    Hold(std::weak_ptr<bot_loops_impl::Loops> l, std::int64_t i) : loops(std::move(l)), id(i) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (auto l = loops.lock()) l->release(id);
    }
    std::weak_ptr<bot_loops_impl::Loops> loops;
    std::int64_t id;
  };
  return std::make_shared<Hold>(loops_, bot_id);
}

void BotLoops::settle(std::int64_t bot_id) { loops_->settle(bot_id); }

void BotLoops::close() { loops_->close(); }

}  // namespace zub
