// INTERIM: stands in for zub::Runtime (common/runtime.hpp, common/runtime_asio.hpp) until the
// execution engine's runtime is merged; same names and meaning for the parts the server uses.
// Delete this unit and include those headers instead. Thread-safe; shared as std::shared_ptr.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zub {

// One io_context run by worker threads, plus a pool of threads for blocking work.
class Runtime {
 public:
  // worker_threads 0: as many as the machine has cores (at least 2); blocking_threads 0: 8.
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

boost::asio::io_context& io_context(Runtime& runtime);
boost::asio::thread_pool& blocking_pool(Runtime& runtime);

// Runs f() on the blocking pool and resumes the awaiting coroutine on its own executor with
// f's result. f must not throw.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(Runtime& runtime, F f) {
  namespace asio = boost::asio;
  std::optional<R> result;
  auto& pool = blocking_pool(runtime);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&result, &f, handler = std::move(handler), work = std::move(work)]() mutable {
          result.emplace(f());
          auto ex = work.get_executor();
          work.reset();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zub
