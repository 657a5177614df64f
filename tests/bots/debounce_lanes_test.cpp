// The debounce's lanes: one bot's long-running batch never holds up another bot's timer; a lane
// runs its calls one at a time in the order they fell due; a cancelled call never runs; a lane
// taken over by a bot's answering runs its calls there, and gives back those not run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bots/debounce_lanes.hpp"
#include "support/eventually.hpp"

namespace zub::debounce_lanes_test {

using namespace std::chrono_literals;
using test::eventually;

TEST(DebounceLanes, ABusyLaneHoldsUpNoOtherLane) {
  auto timers = make_lane_debounce_timers();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::vector<int> order;
  timers->after(1, 0ms, [&] {
    busy = true;
    released.wait();  // a flood's batch, starting its many runs
  });
  timers->after(1, 0ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(1);
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<bool> other{false};
  auto cancel = timers->after(2, 100ms, [&] { ADD_FAILURE() << "a cancelled call ran"; });
  timers->after(2, 300ms, [&] { other = true; });  // falls due after the cancelled one, on its lane
  cancel();
  EXPECT_TRUE(eventually([&] { return other.load(); }, 5s));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // the busy lane's next call waits for it
  }
  timers->after(1, 10ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(2);
  });
  release.set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DebounceLanes, ALaneTakenOverRunsItsCallsOnTheRunnersThreadAndGivesBackTheRestAtItsEnd) {
  auto timers = make_lane_debounce_timers();
  auto runner = std::make_shared<AnswerWait>();
  timers->attach_lane(1, runner);
  std::mutex mutex;
  std::vector<std::thread::id> ran;  // the threads the calls ran on, in their order
  auto note = [&] {
    std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  for (int i = 0; i < 3; ++i) timers->after(1, std::chrono::milliseconds(10 * i), note);
  timers->after(1, 0ms, [] { ADD_FAILURE() << "a cancelled call ran"; })();
  auto count = [&] {
    std::lock_guard lock(mutex);
    return ran.size();
  };
  // They wait for the runner's thread, which runs them while it waits for something else.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(runner->wait_until(std::chrono::steady_clock::now() + 20s, [&] { return count() == 3; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  }

  // The runner ends with a call handed to it and not run: the call runs on the lane's own thread.
  timers->after(1, 0ms, note);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(), 3u);
  timers->detach_lane(1, runner);
  EXPECT_TRUE(eventually([&] { return count() == 4; }, 20s));
  std::lock_guard lock(mutex);
  EXPECT_NE(ran.back(), std::this_thread::get_id());
}

// A due call may hold the last owner of the timers (a bot's debounce dropped while its batch
// starts): the timers then end on that call's own lane thread, which must not wait for itself.
TEST(DebounceLanes, TimersDroppedByTheirOwnRunningCallEndWithoutWaitingForIt) {
  auto timers = make_lane_debounce_timers();
  auto held = std::make_shared<std::shared_ptr<DebounceTimers>>(timers);
  std::promise<void> dropped;
  auto dropped_here = dropped.get_future().share();
  std::promise<void> ended;
  timers->after(1, 0ms, [held, dropped_here, &ended] {
    auto last = std::move(*held);
    dropped_here.wait();  // the owner let go: this call holds the timers alone
    last.reset();         // and ends them here
    ended.set_value();
  });
  timers.reset();
  dropped.set_value();
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace zub::debounce_lanes_test
