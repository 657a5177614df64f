#include "common/broadcast.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/lease_check.hpp"

namespace zub::broadcast_detail {

using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Wakeup::Impl {
  Mutex mutex;
  bool pending GUARDED_BY(mutex) = false;  // a notification before the first wait made the channel
  // Made by the first wait, on its executor; holds one notification.
  std::optional<Channel> channel GUARDED_BY(mutex);
};

Wakeup::Wakeup() : impl_(std::make_unique<Impl>()) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() {
  Channel* channel = nullptr;
  {
    MutexLock lock(impl_->mutex);
    if (!impl_->channel) {
      impl_->pending = true;
      return;
    }
    channel = &*impl_->channel;
  }
  // Outside the lock: the waiting coroutine may be resumed right here. A full channel already
  // holds a notification, which is all a waiter needs.
  channel->try_send(boost::system::error_code());
}

boost::asio::awaitable<bool> Wakeup::wait() {
  lease_check::before_suspend("Wakeup::wait");
  auto executor = co_await boost::asio::this_coro::executor;
  Channel* channel = nullptr;
  {
    MutexLock lock(impl_->mutex);
    if (impl_->pending) {
      impl_->pending = false;
      co_return true;
    }
    if (!impl_->channel) impl_->channel.emplace(executor, 1);
    channel = &*impl_->channel;
  }
  try {
    auto [ec] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  } catch (const boost::system::system_error&) {
    co_return false;  // cancelled before the receive started
  }
}

}  // namespace zub::broadcast_detail
