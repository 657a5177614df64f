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
    dispatch(id, lane);
    lane.wake.notify_all();  // a lane thread with nothing to run ends now
  }

  void detach_lane(std::int64_t id, const std::shared_ptr<AnswerWait>& runner) {
    runner->close();  // what it was asked to run stays in the lane's queue
    MutexLock lock(mutex_);
    Lane& lane = lanes_[id];
    if (lane.runner == runner) lane.runner = nullptr;
    dispatch(id, lane);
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
  // A lane's calls wait in its queue until whoever runs the lane takes them, one at a time: its
  // own thread, or the bot's answering thread while one has taken the lane over. `busy` is the
  // one turn, so two threads never run calls of one lane at once, whatever the hand-overs.
  struct Lane {
    std::deque<Call> queue;
    std::condition_variable wake;
    std::thread thread;
    bool working = false;                // its thread runs (it ends once the lane has been idle for kLinger)
    bool busy = false;                   // a call of the lane runs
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
        Lane& lane = lanes_[call.lane];
        const std::int64_t id = call.lane;
        lane.queue.push_back(std::move(call));
        dispatch(id, lane);
      }
      if (due_.empty())
        timer_wake_.wait(lock.native());
      else
        timer_wake_.wait_until(lock.native(), due_.begin()->first);
    }
  }

  // Asks whoever runs the lane to take its next call: nobody while one of its calls runs (that
  // one takes the next when it ends); the runner when the lane has one that runs; else its thread.
  void dispatch(std::int64_t id, Lane& lane) REQUIRES(mutex_) {
    if (lane.busy || lane.queue.empty() || stopping_) return;
    if (lane.runner && lane.runner->post(take_turns(id, lane.runner.get()))) return;
    if (lane.working) {
      lane.wake.notify_one();
      return;
    }
    // The thread that ended is through (it only returns after it cleared `working`).
    join_or_let_go(lane.thread);
    lane.working = true;
    lane.thread = std::thread([self = shared_from_this(), id, &lane] {
      name_this_thread("bot-lane");
      self->work(id, lane);
    });
  }

  // What the runner is asked to run: the lane's calls, while it is the lane's runner.
  std::function<void()> take_turns(std::int64_t id, const AnswerWait* runner) {
    return [weak = weak_from_this(), id, runner] {
      if (auto self = weak.lock()) self->run_for(id, runner);
    };
  }

  // On the runner's thread: the lane's calls in order, one at a time, until none is left or the
  // runner has let the lane go (then the lane's own thread goes on).
  void run_for(std::int64_t id, const AnswerWait* runner) {
    MutexLock lock(mutex_);
    Lane& lane = lanes_[id];
    while (!stopping_ && !lane.busy && !lane.queue.empty() && lane.runner.get() == runner && !runner->closed()) {
      Call call = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      lock.unlock();
      if (!call.cancelled->load()) call.fn();
      lock.lock();
      lane.busy = false;
    }
    dispatch(id, lane);
  }

  // A lane's thread: runs its calls in order; ends once the lane stays idle for kLinger, or once
  // a runner has taken the lane over.
  void work(std::int64_t id, Lane& lane) {
    MutexLock lock(mutex_);
    auto until = std::chrono::steady_clock::now() + kLinger;
    for (;;) {
      if (stopping_) break;
      if (lane.runner && !lane.runner->closed()) {
        // Taken over: what is queued goes to the runner (unless the runner closed meanwhile).
        if (lane.busy || lane.queue.empty()) break;
        if (lane.runner->post(take_turns(id, lane.runner.get()))) break;
      }
      if (lane.busy || lane.queue.empty()) {
        if (lane.wake.wait_until(lock.native(), until) == std::cv_status::timeout && (lane.busy || lane.queue.empty()))
          break;
        continue;
      }
      Call call = std::move(lane.queue.front());
      lane.queue.pop_front();
      lane.busy = true;
      lock.unlock();
      if (!call.cancelled->load()) call.fn();
      lock.lock();
      lane.busy = false;
      until = std::chrono::steady_clock::now() + kLinger;
    }
    lane.working = false;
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
