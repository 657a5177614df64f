#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "common/background_start.hpp"
#include "common/runtime.hpp"
#include "common/runtime_asio.hpp"
#include "common/thread_priority.hpp"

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

// Executions are placed on the run threads in turn, each run thread with an io_context of its
// own that no other thread runs.
TEST(Runtime, RunExecutorsAreTakenInTurnEachRunByOneThreadOfItsOwn) {
  auto runtime = std::make_shared<Runtime>(3, 1);
  std::vector<boost::asio::io_context::executor_type> executors;
  for (int i = 0; i < 6; ++i) executors.push_back(run_executor(*runtime));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(executors[i], executors[i + 3]);
    EXPECT_NE(&executors[i].context(), &io_context(*runtime));
    for (int j = i + 1; j < 3; ++j) EXPECT_NE(&executors[i].context(), &executors[j].context());
  }
  for (auto& executor : executors) {
    std::promise<std::thread::id> first, second;
    boost::asio::post(executor, [&] { first.set_value(std::this_thread::get_id()); });
    boost::asio::post(executor, [&] { second.set_value(std::this_thread::get_id()); });
    const auto id = first.get_future().get();
    EXPECT_EQ(second.get_future().get(), id);
    EXPECT_NE(id, std::this_thread::get_id());
  }
  runtime->shutdown();
}

// The calling thread's nice value (on Linux each thread has its own).
int own_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// The workers lower their priority, each thread its own: the blocking pool and the thread that
// made the runtime keep theirs.
TEST(Runtime, OnlyItsWorkersLowerTheirPriority) {
  const int mine = own_nice();
  if (mine > 19 - 7) GTEST_SKIP() << "this process already runs at nice " << mine;
  auto runtime = std::make_shared<Runtime>(2, 1, 7);
  std::promise<int> worker;
  std::promise<int> blocking;
  std::promise<int> run;
  runtime->post([&] { worker.set_value(own_nice()); });
  runtime->post_blocking([&] { blocking.set_value(own_nice()); });
  boost::asio::post(run_executor(*runtime), [&] { run.set_value(own_nice()); });
  EXPECT_EQ(worker.get_future().get(), mine + 7);
  EXPECT_EQ(run.get_future().get(), mine + 7);
  EXPECT_EQ(blocking.get_future().get(), mine);
  EXPECT_EQ(own_nice(), mine);
  runtime->shutdown();
}

// A process that shares its session (as a test does with its runner) shares its CPU group with
// other programs: its threads are not lowered there.
TEST(ThreadPriority, NoOwnCpuGroupInASharedSession) {
  if (::getsid(0) == ::getpid()) GTEST_SKIP() << "this test leads its own session";
  EXPECT_FALSE(has_own_cpu_group());
}

}  // namespace zub::runtime_test
