#include "common/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/background_start.hpp"
#include "common/mutex.hpp"
#include "common/runtime_asio.hpp"
#include "common/thread_name.hpp"
#include "common/thread_priority.hpp"
#include "common/work_lane.hpp"

namespace zub {

// One run thread: an io_context of its own, which only its thread runs.
struct RunThread {
  RunThread() : io(1), work(boost::asio::make_work_guard(io)) {}
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
};

// The first thread of each kind is started by the constructor, the others by a
// BackgroundStarter; work posted meanwhile waits in the queues.
struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking, int worker_priority_drop)
      : io(static_cast<int>(workers)),
        work(boost::asio::make_work_guard(io)),
        pool(0),
        worker_priority_drop(worker_priority_drop) {
    threads.reserve(workers);
    blocking_threads.reserve(blocking);
    for (std::size_t i = 0; i < workers; ++i) runs.push_back(std::make_unique<RunThread>());
    run_threads.reserve(workers);
    try {
      starter.start_pools({{workers, [this] { start_worker(); }},
                           {blocking, [this] { start_blocking(); }},
                           {workers, [this] { start_run_thread(); }}},
                          "runtime");
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  // Everything the runtime runs is background work (common/work_lane.hpp).
  void start_worker() {
    threads.emplace_back([this] {
      name_this_thread("zub-worker");
      ScopedWorkLane lane(WorkLane::background);
      lower_thread_priority(worker_priority_drop);
      io.run();
    });
  }
  void start_blocking() {
    blocking_threads.emplace_back([this] {
      name_this_thread("zub-block");
      ScopedWorkLane lane(WorkLane::background);
      pool.attach();
    });
  }
  // The run threads read and parse what the agents print; lowered like the workers.
  void start_run_thread() {
    RunThread& run = *runs[run_threads.size()];
    run_threads.emplace_back([this, &run] {
      name_this_thread("zub-run");
      ScopedWorkLane lane(WorkLane::background);
      lower_thread_priority(worker_priority_drop);
      run.io.run();
    });
  }

  // Workers and run threads first, so no coroutine hands the pool new work; then the pool, whose running jobs
  // finish (their completions stay queued on the stopped io_context and are dropped with it).
  void stop_and_join() {
    starter.stop();
    work.reset();
    io.stop();
    for (auto& run : runs) {
      run->work.reset();
      run->io.stop();
    }
    for (auto& t : threads) t.join();
    for (auto& t : run_threads) t.join();
    pool.stop();
    for (auto& t : blocking_threads) t.join();
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // No threads of its own: the blocking threads attach themselves.
  boost::asio::thread_pool pool;
  const int worker_priority_drop;
  std::vector<std::unique_ptr<RunThread>> runs;  // as many as workers; fixed from the constructor on
  std::atomic<std::size_t> next_run{0};          // where the next execution goes, round robin
  // Written by the constructor, then only by the starter until it is joined.
  std::vector<std::thread> threads;
  std::vector<std::thread> blocking_threads;
  std::vector<std::thread> run_threads;
  BackgroundStarter starter;
  Mutex mutex;
  bool stopped GUARDED_BY(mutex) = false;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads, int worker_priority_drop) {
  if (worker_threads == 0) worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 8;
  impl_ = std::make_unique<Impl>(worker_threads, blocking_threads, worker_priority_drop);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

void Runtime::post_blocking(std::function<void()> fn) { boost::asio::post(impl_->pool, std::move(fn)); }

void Runtime::post_blocking_after(std::chrono::steady_clock::duration pause, std::function<void()> fn) {
  // The timer waits on the workers' io_context and hands fn to the pool when it fires; a timer
  // still waiting when the io_context stops is dropped with its function.
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io, pause);
  timer->async_wait(
      [this, timer, fn = std::move(fn)](const boost::system::error_code&) mutable { post_blocking(std::move(fn)); });
}

void Runtime::shutdown() {
  {
    MutexLock lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->stop_and_join();
}

boost::asio::io_context& io_context(Runtime& runtime) { return runtime.impl().io; }

boost::asio::io_context::executor_type run_executor(Runtime& runtime) {
  auto& impl = runtime.impl();
  const std::size_t at = impl.next_run.fetch_add(1, std::memory_order_relaxed) % impl.runs.size();
  return impl.runs[at]->io.get_executor();
}
boost::asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl().pool; }

}  // namespace zub
