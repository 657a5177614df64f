// The exit status of a stop, in process: 0 only when nothing accepted is left unstored, whether
// the stop runs to its end or a second signal cuts it short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/task_manager.hpp"
#include "server/orderly_stop.hpp"

namespace zub::orderly_stop_test {

using server::StopParts;
using server::StopProgress;

TEST(StopStatus, OneOnlyWhileARunIsLeftUnstored) {
  for (bool run_left : {false, true}) {
    SCOPED_TRACE(run_left ? "a run left" : "no run");
    auto tasks = std::make_shared<TaskManager>();
    std::shared_ptr<CancelSignal> signal;
    if (run_left) {
      auto [sender, fired] = make_cancel_channel();
      signal = fired;
      ASSERT_TRUE(tasks->register_task("t", std::move(sender)));
    }
    const StopParts parts{.task_manager = tasks};
    StopProgress progress;
    EXPECT_EQ(server::status_when_cut_short(parts, progress), run_left ? 1 : 0);
    // The bound already passed: a run still registered is not stored.
    EXPECT_EQ(server::stop_in_order(parts, std::chrono::steady_clock::now(), progress), run_left ? 1 : 0);
    if (signal) {
      EXPECT_TRUE(signal->fired()) << "the stop cancels every run";
    }
  }
}

}  // namespace zub::orderly_stop_test
