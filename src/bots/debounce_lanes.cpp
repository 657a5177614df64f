#include "bots/debounce_lanes.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "common/mutex.hpp"
#include "common/thread_name.hpp"

namespace zub {

namespace {

// Joins `thread`, unless it is the calling thread: then it is let go, and ends on its own once
// what it runs returns (it holds the lanes it reads, see Lanes).
void join_or_let_go(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

// The lanes and their threads. Each thread holds the lanes alive: a due call may hold the last
// owner of the timers (a debounce dropped while its call runs), and the timers then end on that
// call's own thread, which cannot wait for itself.
class Lanes : public std::enable_shared_from_this<Lanes> {
 public:
  void start() {
    timer_ = std::thread([self = shared_from_this()] { self->keep_time(); });
  }

  // Drops the calls that have not begun and waits for those running, but the caller's own.
  void close() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
      for (auto& [id, lane] : lanes_) lane.wake.notify_all();
    }
    timer_wake_.notify_all();
    join_or_let_go(timer_);
    // No lane thread starts once stopping, so the map is read without the lock from here on.
    for (auto& [id, lane] : lanes_unlocked()) join_or_let_go(lane.thread);
  }

  void attach_lane(std::int64_t id, std::shared_ptr<AnswerWait> runner) {
    MutexLock lock(mutex_);
    Lane& lane = lanes_[id];
    lane.runner = std::move(runner);
    // The calls that fell due and wait for the lane's thread go to the runner, in their order.
    while (!lane.queue.empty() && lane.runner->post(runnable(std::move(lane.queue.front())))) lane.queue.pop_front();
    lane.wake.notify_all();  // a lane thread with nothing left ends now
  }

  void detach_lane(std::int64_t id, const std::shared_ptr<AnswerWait>& runner) {
    MutexLock lock(mutex_);
    Lane& lane = lanes_[id];
    if (lane.runner == runner) lane.runner = nullptr;
    // What the runner took and did not run goes back to the lane.
    for (auto& fn : runner->close()) hand_on(id, Call{id, std::move(fn), std::make_shared<std::atomic<bool>>(false)});
  }

  std::function<void()> after(std::int64_t lane, std::chrono::milliseconds delay, std::function<void()> fn) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      MutexLock lock(mutex_);
      if (stopping_) return [] {};
      due_.emplace(std::chrono::steady_clock::now() + delay, Call{lane, std::move(fn), cancelled});
    }
    timer_wake_.notify_one();
    return [cancelled] { cancelled->store(true); };
  }

 private:
  struct Call {
    std::int64_t lane = 0;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  struct Lane {
    std::deque<Call> queue;
    std::condition_variable wake;
    std::thread thread;
    bool working = false;                // its thread runs (it ends once the lane has been idle for kLinger)
    std::shared_ptr<AnswerWait> runner;  // the bot's answering, which runs the calls while it runs
  };
  // How long a lane's thread waits for more work before it ends: a bot's quiet lane (a bot gone
  // quiet, stopped or removed) costs no thread.
  static constexpr std::chrono::seconds kLinger{2};

  std::map<std::int64_t, Lane>& lanes_unlocked() NO_THREAD_SAFETY_ANALYSIS { return lanes_; }

  // The timer thread: hands each call that falls due to its lane.
  void keep_time() {
    name_this_thread("zub-debounce");
    MutexLock lock(mutex_);
    while (!stopping_) {
      const auto now = std::chrono::steady_clock::now();
      while (!due_.empty() && due_.begin()->first <= now) {
        Call call = std::move(due_.begin()->second);
        due_.erase(due_.begin());
        if (call.cancelled->load()) continue;
        hand_on(call.lane, std::move(call));
      }
      if (due_.empty())
        timer_wake_.wait(lock.native());
      else
        timer_wake_.wait_until(lock.native(), due_.begin()->first);
    }
  }

  static std::function<void()> runnable(Call call) {
    return [cancelled = std::move(call.cancelled), fn = std::move(call.fn)] {
      if (!cancelled->load()) fn();
    };
  }

  // A call that fell due: to the lane's runner when it has one, else to the lane's own thread.
  void hand_on(std::int64_t id, Call call) REQUIRES(mutex_) {
    Lane& lane = lanes_[id];
    if (lane.runner && lane.queue.empty()) {
      auto fn = runnable(std::move(call));
      if (lane.runner->post(fn)) return;
      call = Call{id, std::move(fn), std::make_shared<std::atomic<bool>>(false)};
    }
    Lane& running = lane_of(id);
    running.queue.push_back(std::move(call));
    running.wake.notify_one();
  }

  Lane& lane_of(std::int64_t id) REQUIRES(mutex_) {
    Lane& lane = lanes_[id];
    if (!lane.working) {
      // The thread that ended is through (it only returns after it cleared `working`).
      if (lane.thread.joinable()) lane.thread.join();
      lane.working = true;
      lane.thread = std::thread([self = shared_from_this(), &lane] {
        name_this_thread("bot-lane");
        self->work(lane);
      });
    }
    return lane;
  }

  // A lane's thread: runs its calls in order; ends once the lane stays idle for kLinger, or has
  // nothing left once a runner took it over.
  void work(Lane& lane) {
    for (;;) {
      Call call;
      {
        MutexLock lock(mutex_);
        const auto until = std::chrono::steady_clock::now() + kLinger;
        while (!stopping_ && lane.queue.empty()) {
          // Ends at once when the bot's answering has taken the lane over.
          if (lane.runner ||
              (lane.wake.wait_until(lock.native(), until) == std::cv_status::timeout && lane.queue.empty())) {
            lane.working = false;
            return;
          }
        }
        if (stopping_) return;
        call = std::move(lane.queue.front());
        lane.queue.pop_front();
      }
      if (!call.cancelled->load()) call.fn();
    }
  }

  Mutex mutex_;
  std::condition_variable timer_wake_;
  std::multimap<std::chrono::steady_clock::time_point, Call> due_ GUARDED_BY(mutex_);
  std::map<std::int64_t, Lane> lanes_ GUARDED_BY(mutex_);  // map nodes stay where they are
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread timer_;
};

class LaneDebounceTimers : public DebounceTimers {
 public:
  LaneDebounceTimers() : lanes_(std::make_shared<Lanes>()) { lanes_->start(); }
  ~LaneDebounceTimers() override { lanes_->close(); }
  LaneDebounceTimers(const LaneDebounceTimers&) = delete;
  LaneDebounceTimers& operator=(const LaneDebounceTimers&) = delete;

  void attach_lane(std::int64_t id, std::shared_ptr<AnswerWait> runner) override {
    lanes_->attach_lane(id, std::move(runner));
  }
  void detach_lane(std::int64_t id, const std::shared_ptr<AnswerWait>& runner) override {
    lanes_->detach_lane(id, runner);
  }
  std::function<void()> after(std::int64_t lane, std::chrono::milliseconds delay, std::function<void()> fn) override {
    return lanes_->after(lane, delay, std::move(fn));
  }

 private:
  std::shared_ptr<Lanes> lanes_;
};

}  // namespace

std::shared_ptr<DebounceTimers> make_lane_debounce_timers() { return std::make_shared<LaneDebounceTimers>(); }

}  // namespace zub
