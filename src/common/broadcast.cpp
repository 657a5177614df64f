#include "common/broadcast.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lease_check.hpp"

namespace zub::broadcast_detail {

using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The wait in progress: its channel, on the waiting coroutine's executor, holds one
// notification. Registered with the wake-up from construction (unless a notification was
// pending) to destruction, which happens on the waiter's thread, or with its io_context.
struct Wakeup::Waiter {
  Waiter(Wakeup& w, const boost::asio::any_io_executor& executor) : wakeup(w), channel(executor, 1) {
    MutexLock lock(wakeup.mutex_);
    if (wakeup.pending_) {
      wakeup.pending_ = false;
      registered = false;
      return;
    }
    wakeup.waiter_ = this;
  }
  ~Waiter() {
    if (!registered) return;
    MutexLock lock(wakeup.mutex_);
    wakeup.waiter_ = nullptr;
    if (woken) wakeup.pending_ = false;  // taken by this wait; otherwise kept for the next
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Wakeup& wakeup;
  Channel channel;
  bool registered = true;
  bool woken = false;
};

void Wakeup::notify() {
  MutexLock lock(mutex_);
  pending_ = true;
  // The channel completes the receive by posting it, never here: the waiter, which takes this
  // lock when its wait ends, cannot be resumed under it. A full channel already holds a
  // notification, which is all a waiter needs.
  if (waiter_) waiter_->channel.try_send(boost::system::error_code());
}

boost::asio::awaitable<bool> Wakeup::wait() {
  lease_check::before_suspend("Wakeup::wait");
  {
    MutexLock lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
  }
  Waiter waiter(*this, co_await boost::asio::this_coro::executor);
  if (!waiter.registered) co_return true;
  try {
    auto [ec] = co_await waiter.channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiter.woken = !ec;
  } catch (const boost::system::system_error&) {
    // cancelled before the receive started
  }
  co_return waiter.woken;
}

}  // namespace zub::broadcast_detail
