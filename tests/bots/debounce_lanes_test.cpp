// The debounce's lanes: one bot's long-running batch never holds up another bot's timer; a lane
// runs its calls one at a time in the order they fell due; a cancelled call never runs; a lane
// taken over by a bot's answering runs its calls there, and gives back those not run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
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

// A lane changes hands (a bot's answering takes it over, or lets it go at a restart) while one of
// its calls runs: the calls that fall due meanwhile wait for that one, whichever thread is to run
// them, so a chat's batches never start side by side or out of order.
TEST(DebounceLanes, AHandOverWaitsForTheCallUnderWay) {
  for (const bool taking_over : {true, false}) {
    SCOPED_TRACE(taking_over ? "taken over while its own thread runs a call" : "let go while the runner runs a call");
    auto timers = make_lane_debounce_timers();
    auto runner = std::make_shared<AnswerWait>();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> busy{false};
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
    auto noted = [&] {
      std::lock_guard lock(mutex);
      return order.size();
    };
    auto first = [&] {
      busy = true;
      released.wait();  // the many starts of a split batch
      note("first");
    };
    std::thread runner_thread;
    if (taking_over) {
      timers->after(1, 0ms, first);  // on the lane's own thread: no runner yet
      ASSERT_TRUE(eventually([&] { return busy.load(); }));
      timers->attach_lane(1, runner);
    } else {
      timers->attach_lane(1, runner);
      timers->after(1, 0ms, first);
      runner_thread =
          std::thread([&] { runner->wait_until(std::chrono::steady_clock::now() + 20s, [&] { return noted() > 0; }); });
      ASSERT_TRUE(eventually([&] { return busy.load(); }));
      runner->close();  // the bot stops: its lane's calls go to the lane's own thread
    }
    timers->after(1, 0ms, [&] { note("second"); });
    // The runner waits (for its open id, a message) and would run the second call now.
    if (taking_over)
      runner->wait_until(std::chrono::steady_clock::now() + 500ms, [&] { return noted() > 0; });
    else
      std::this_thread::sleep_for(500ms);
    EXPECT_EQ(noted(), 0u) << "a call of the lane ran beside the one under way";
    release.set_value();
    if (taking_over) runner->wait_until(std::chrono::steady_clock::now() + 20s, [&] { return noted() == 2; });
    EXPECT_TRUE(eventually([&] { return noted() == 2; }, 20s));
    if (runner_thread.joinable()) runner_thread.join();
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  }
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
