// The bots' run loops: one bot's long call never holds up another bot's; a bot's calls run one at
// a time, posted and timed ones in one order; a cancelled call never runs; a held loop keeps its
// one thread, an idle one without a hold has none; settle waits for what was posted before it;
// loops dropped by their own running call end without waiting for it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bots/bot_loops.hpp"
#include "support/eventually.hpp"

namespace zub::bot_loops_test {

using namespace std::chrono_literals;
using test::eventually;

// The threads of this process named as a bot's loop.
std::size_t loop_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "bot-answer";
  }
  return n;
}

TEST(BotLoops, ABusyLoopHoldsUpNoOtherBot) {
  BotLoops loops;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::vector<int> order;
  auto note = [&](int what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  loops.post(1, [&] {
    busy = true;
    released.wait();  // a flood's batch, starting its many runs
  });
  loops.after(1, 0ms, [&] { note(1); });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<bool> other{false};
  auto cancel = loops.after(2, 100ms, [&] { ADD_FAILURE() << "a cancelled call ran"; });
  loops.after(2, 300ms, [&] { other = true; });  // falls due after the cancelled one, on its loop
  cancel();
  EXPECT_TRUE(eventually([&] { return other.load(); }, 5s));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // the busy loop's next call waits for it
  }
  loops.post(1, [&] { note(2); });
  loops.after(1, 10ms, [&] { note(3); });
  release.set_value();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A held loop (a running bot) keeps its one thread while idle, and runs every call there; once
// nothing holds it and it has nothing to do its thread ends, and a later call gets one again.
TEST(BotLoops, AHeldLoopKeepsItsOneThreadAndAnIdleOneHasNone) {
  const std::size_t before = loop_threads();
  BotLoops loops;
  auto hold = loops.hold(1);
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  auto note = [&] {
    std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  loops.post(1, note);
  loops.after(1, 50ms, note);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 2;
  }));
  std::this_thread::sleep_for(300ms);  // idle, held
  EXPECT_EQ(loop_threads(), before + 1);
  loops.post(1, note);
  loops.settle(1);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0], ran[1]);
    EXPECT_EQ(ran[0], ran[2]);
    EXPECT_NE(ran[0], std::this_thread::get_id());
  }
  hold.reset();
  EXPECT_TRUE(eventually([&] { return loop_threads() == before; }, 20s));
  std::atomic<bool> again{false};
  loops.post(1, [&] { again = true; });
  EXPECT_TRUE(eventually([&] { return again.load(); }));
  EXPECT_TRUE(eventually([&] { return loop_threads() == before; }, 20s));
}

// settle returns once what was posted before it has run, and at once on the loop's own thread.
TEST(BotLoops, SettleWaitsForWhatWasPostedBefore) {
  BotLoops loops;
  std::atomic<int> done{0};
  loops.post(1, [&] {
    std::this_thread::sleep_for(200ms);
    ++done;
  });
  loops.post(1, [&] {
    loops.settle(1);  // on its own thread: would wait for itself
    ++done;
  });
  loops.settle(1);
  EXPECT_EQ(done.load(), 2);
}

// A call may hold the last owner of the loops (a bot's debounce dropped while its batch starts):
// the loops then close on that call's own thread, which must not wait for itself.
TEST(BotLoops, LoopsDroppedByTheirOwnRunningCallEndWithoutWaitingForIt) {
  auto loops = std::make_shared<BotLoops>();
  auto held = std::make_shared<std::shared_ptr<BotLoops>>(loops);
  std::promise<void> dropped;
  auto dropped_here = dropped.get_future().share();
  std::promise<void> ended;
  loops->after(1, 0ms, [held, dropped_here, &ended] {
    auto last = std::move(*held);
    dropped_here.wait();  // the owner let go: this call holds the loops alone
    last.reset();         // and ends them here
    ended.set_value();
  });
  loops.reset();
  dropped.set_value();
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
}

}  // namespace zub::bot_loops_test
