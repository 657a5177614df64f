#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "common/background_start.hpp"
#include "common/runtime.hpp"

namespace zub::runtime_test {

using namespace std::chrono_literals;

// Holds the process-wide starts for one test and always lets them go again.
struct HeldStarts {
  HeldStarts() { hold_background_starts(); }
  ~HeldStarts() { release_background_starts(); }
};

// A meeting point for `count` jobs: true when all of them arrived within the time.
class Meeting {
 public:
  explicit Meeting(int count) : left_(count) {}
  bool arrive() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) all_.notify_all();
    return all_.wait_for(lock, 5s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_;
  int left_;
};

TEST(BackgroundStarter, WaitsWhileHeldAndStopsWithoutStarting) {
  std::atomic<int> ran{0};
  {
    HeldStarts held;
    BackgroundStarter starter;
    starter.start([&] { ran.fetch_add(1); }, "test");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ran.load(), 0);
    starter.stop();  // returns although the starts are still held
  }
  EXPECT_EQ(ran.load(), 0);

  // A release with a delay lets the starter go only once the delay has passed.
  std::promise<void> started;
  {
    HeldStarts held;
    BackgroundStarter starter;
    starter.start([&] { started.set_value(); }, "test");
    const auto released = std::chrono::steady_clock::now();
    release_background_starts(500ms);
    auto ran_at = started.get_future();
    ASSERT_EQ(ran_at.wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - released, 500ms);
  }
}

// With the starts held a runtime serves on one thread of each kind; once released both kinds
// reach their full size (two jobs meet, which one thread could never do); shutting down while
// held neither hangs nor drops the threads already serving.
TEST(Runtime, ServesWithOneThreadEachWhileHeldAndGrowsWhenReleased) {
  HeldStarts held;
  auto runtime = std::make_shared<Runtime>(2, 2);
  std::promise<void> worked, blocked;
  runtime->post([&] { worked.set_value(); });
  runtime->post_blocking([&] { blocked.set_value(); });
  EXPECT_EQ(worked.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get_future().wait_for(5s), std::future_status::ready);

  release_background_starts();
  Meeting workers(2), blocking(2);
  std::promise<bool> w1, w2, b1, b2;
  runtime->post([&] { w1.set_value(workers.arrive()); });
  runtime->post([&] { w2.set_value(workers.arrive()); });
  runtime->post_blocking([&] { b1.set_value(blocking.arrive()); });
  runtime->post_blocking([&] { b2.set_value(blocking.arrive()); });
  EXPECT_TRUE(w1.get_future().get() && w2.get_future().get());
  EXPECT_TRUE(b1.get_future().get() && b2.get_future().get());
  runtime->shutdown();

  hold_background_starts();
  auto second = std::make_shared<Runtime>(4, 4);
  std::promise<void> done;
  second->post([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  second->shutdown();
}

// A delayed job runs once its pause has passed; one still waiting at shutdown is dropped.
TEST(Runtime, RunsADelayedBlockingJobAfterItsPauseAndDropsItAtShutdown) {
  auto runtime = std::make_shared<Runtime>(1, 1);
  std::promise<void> ran;
  const auto posted = std::chrono::steady_clock::now();
  runtime->post_blocking_after(200ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - posted, 200ms);

  std::atomic<bool> late{false};
  runtime->post_blocking_after(1h, [&] { late = true; });
  runtime->shutdown();
  EXPECT_FALSE(late.load());
}

}  // namespace zub::runtime_test
