/*
 * Runs one io_context on worker threads beside a separate pool for blocking work, and ends both
 * when the Runtime is destroyed.
 */
#include "server/interim_runtime.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace zub {

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking)
      : io(static_cast<int>(workers)), work(boost::asio::make_work_guard(io)), pool(blocking) {
    threads.reserve(workers);
    try {
      for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { io.run(); });
    } catch (...) {
      // The destructor does not run when a constructor throws, and destroying a thread not yet
      // joined would terminate the process.
      stop();
      throw;
    }
  }
  ~Impl() { stop(); }

  void stop() {
    work.reset();
    // Makes run() return even with handlers queued; those are not run.
    io.stop();
    for (auto& t : threads) t.join();
    pool.stop();
    pool.join();
  }

  boost::asio::io_context io;
  // Keeps run() from returning while nothing is queued.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads) {
  // hardware_concurrency may give 0; then, as with one core, two workers start.
  if (worker_threads == 0) worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  if (blocking_threads == 0) blocking_threads = 8;
  impl_ = std::make_unique<Impl>(worker_threads, blocking_threads);
}

Runtime::~Runtime() = default;

boost::asio::io_context& io_context(Runtime& runtime) { return runtime.impl().io; }
boost::asio::thread_pool& blocking_pool(Runtime& runtime) { return runtime.impl().pool; }

}  // namespace zub
