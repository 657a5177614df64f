#include "common/runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/mutex.hpp"
#include "common/runtime_asio.hpp"

namespace zub {

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : io(static_cast<int>(workers)), work(boost::asio::make_work_guard(io)), pool(blocking) {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { io.run(); });
  }

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  Mutex mutex;
  bool stopped GUARDED_BY(mutex) = false;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 8;
  impl_ = std::make_unique<Impl>(worker_threads, blocking_threads);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

void Runtime::post_blocking(std::function<void()> fn) { boost::asio::post(impl_->pool, std::move(fn)); }

void Runtime::shutdown() {
  {
    MutexLock lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // Workers first, so no coroutine hands the pool new work; then the pool, whose running jobs
  // finish (their completions stay queued on the stopped io_context and are dropped with it).
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

boost::asio::io_context& io_context(Runtime& runtime) { return runtime.impl().io; }
boost::asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl().pool; }

}  // namespace zub
