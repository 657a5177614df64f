// The shared asynchronous runtime: one io_context run by N worker threads, N run threads with an
// io_context each (for executions, common/runtime_asio.hpp) and a pool for blocking work.
// Thread-safe; shared as std::shared_ptr, dropping it stops and joins them all. Asio-free: the
// Asio side is common/runtime_asio.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zub {

class Runtime {
 public:
  // worker_threads 0: as many as the machine has cores (at least 2), and as many run threads;
  // blocking_threads 0: 8. worker_priority_drop: how far the workers and the run threads lower
  // their CPU priority (common/thread_priority.hpp); the blocking pool keeps the process's own.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0, int worker_priority_drop = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs fn on a worker thread; fn must not block for long.
  void post(std::function<void()> fn);
  // Runs fn on the blocking pool. The runtime's threads do background work
  // (common/work_lane.hpp).
  void post_blocking(std::function<void()> fn);
  // Runs fn on the blocking pool once `pause` has passed; dropped when the runtime stops first.
  void post_blocking_after(std::chrono::steady_clock::duration pause, std::function<void()> fn);

  // Stops the workers, the run threads and the blocking pool and waits for their threads; work
  // not yet started is dropped. Called by the destructor; later calls do nothing. Must not be
  // called from one of the runtime's own threads.
  void shutdown();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zub
