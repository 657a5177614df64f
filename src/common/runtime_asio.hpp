// The Asio side of zub::Runtime: its io_context, executors, and awaiting blocking work from a
// coroutine. Thread-safe like Runtime itself.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lease_check.hpp"
#include "common/runtime.hpp"

namespace zub {

boost::asio::io_context& io_context(Runtime& runtime);
// The executor of one of the runtime's run threads, taken in turn, for one execution's coroutines
// (its wait, its output's readers, its flusher). Each run thread runs an io_context of its own
// (as many as workers, lowered like them), so what one read of an agent's output sets off (the
// read, the parse, the timers, the completions) stays on one thread: the workers' shared
// io_context wakes another idle worker for every handler queued behind the one it takes, and on
// a virtual machine each wake costs about as much as parsing tens of lines.
boost::asio::io_context::executor_type run_executor(Runtime& runtime);
boost::asio::thread_pool& blocking_pool(Runtime& runtime);

// Runs f() on the runtime's blocking pool and resumes the awaiting coroutine on its own
// executor with f's result. f must not throw. Neither the coroutine nor f may keep a lease of
// common/lease_check.hpp (a pooled database connection) across the hand-over: debug builds
// check both sides.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(Runtime& runtime, F f) {
  namespace asio = boost::asio;
  // Lives in this coroutine's frame, which stays until the coroutine resumes.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  auto& pool = blocking_pool(runtime);
  lease_check::before_suspend("run_blocking");
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&result, &f, handler = std::move(handler), work = std::move(work)]() mutable {
          if constexpr (std::is_void_v<R>) {
            f();
            result = true;
          } else {
            result.emplace(f());
          }
          lease_check::before_suspend("the end of a run_blocking job");
          auto ex = work.get_executor();
          work.reset();
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zub
