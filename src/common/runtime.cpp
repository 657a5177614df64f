#include "common/runtime.hpp"

#include <algorithm>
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
#include "common/thread_priority.hpp"
#include "common/work_lane.hpp"

namespace zub {

// The first worker and the first blocking thread are started by the constructor, the others
// by a BackgroundStarter; work posted meanwhile waits in the queues.
struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking, int worker_priority_drop)
      : io(static_cast<int>(workers)),
        work(boost::asio::make_work_guard(io)),
        pool(0),
        worker_priority_drop(worker_priority_drop) {
    threads.reserve(workers);
    blocking_threads.reserve(blocking);
    try {
      starter.start_pools({{workers, [this] { start_worker(); }}, {blocking, [this] { start_blocking(); }}}, "runtime");
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  // Everything the runtime runs is background work (common/work_lane.hpp).
  void start_worker() {
    threads.emplace_back([this] {
      ScopedWorkLane lane(WorkLane::background);
      lower_thread_priority(worker_priority_drop);
      io.run();
    });
  }
  void start_blocking() {
    blocking_threads.emplace_back([this] {
      ScopedWorkLane lane(WorkLane::background);
      pool.attach();
    });
  }

  // Workers first, so no coroutine hands the pool new work; then the pool, whose running jobs
  // finish (their completions stay queued on the stopped io_context and are dropped with it).
  void stop_and_join() {
    starter.stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.stop();
    for (auto& t : blocking_threads) t.join();
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  // No threads of its own: the blocking threads attach themselves.
  boost::asio::thread_pool pool;
  const int worker_priority_drop;
  // Written by the constructor, then only by the starter until it is joined.
  std::vector<std::thread> threads;
  std::vector<std::thread> blocking_threads;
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
boost::asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl().pool; }

}  // namespace zub
