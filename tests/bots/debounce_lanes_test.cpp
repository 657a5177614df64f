// The debounce's lanes: one bot's long-running batch never holds up another bot's timer; a lane
// runs its calls one at a time in the order they fell due; a cancelled call never runs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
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

}  // namespace zub::debounce_lanes_test
