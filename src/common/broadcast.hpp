// A broadcast channel of fixed capacity: every receiver gets, in order, a copy of every value
// sent after it subscribed. Senders never wait; the channel keeps the last `capacity` values, and
// a receiver that falls further behind is told how many it missed, then goes on from the oldest
// value kept. Thread-safe: senders and receivers may be used from any thread, each receiver by
// one caller at a time. Receivers are awaited from Asio coroutines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub {

struct RecvError {
  enum class Kind {
    empty,      // try_receive: nothing new yet
    lagged,     // values were overwritten before this receiver got them
    closed,     // every sender is gone and every value kept has been received
    cancelled,  // the awaited receive was cancelled
  };
  Kind kind = Kind::empty;
  std::uint64_t missed = 0;  // lagged: how many values this receiver lost

  bool operator==(const RecvError&) const = default;
};

namespace broadcast_detail {

// Wakes the coroutine of one receiver. notify() may be called from any thread; a notification
// that comes while nobody waits is kept for the next wait, so none is lost.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // Returns after a notification; false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Made with the channel's first sender.
template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap), senders(1) {}

  Mutex mutex;
  const std::size_t capacity;
  std::deque<T> values GUARDED_BY(mutex);        // the last values sent, at most `capacity`
  std::uint64_t next_seq GUARDED_BY(mutex) = 0;  // sequence number of the next value sent
  std::size_t senders GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Wakeup>> receivers GUARDED_BY(mutex);  // one per live receiver
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // A new channel without receivers. REQUIRES: capacity > 0.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      MutexLock lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0) wake = state_->receivers;  // they learn the channel closed
    }
    for (auto& w : wake) w->notify();
  }

  // Hands `value` to every receiver subscribed now and returns how many there are. With no
  // receiver the value is dropped and 0 returned.
  std::size_t send(T value) {
    if (!state_) return 0;
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    {
      MutexLock lock(state_->mutex);
      if (state_->receivers.empty()) return 0;
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) state_->values.pop_front();
      ++state_->next_seq;
      wake = state_->receivers;
    }
    for (auto& w : wake) w->notify();
    return wake.size();
  }

  // A new receiver that gets every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    auto wakeup = std::make_shared<broadcast_detail::Wakeup>();
    MutexLock lock(state_->mutex);
    state_->receivers.push_back(wakeup);
    return BroadcastReceiver<T>(state_, std::move(wakeup), state_->next_seq);
  }

  std::size_t receiver_count() const {
    MutexLock lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      unsubscribe();
      state_ = std::move(other.state_);
      wakeup_ = std::move(other.wakeup_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { unsubscribe(); }

  // The next value without waiting. Errors: lagged (with the number missed; the next call
  // gives the oldest value kept), empty, or closed.
  Expected<T, RecvError> try_receive() {
    if (!state_) return unexpected(RecvError{RecvError::Kind::closed});
    MutexLock lock(state_->mutex);
    const std::uint64_t first = state_->next_seq - state_->values.size();
    if (next_ < first) {
      const std::uint64_t missed = first - next_;
      next_ = first;
      return unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    if (next_ == state_->next_seq) {
      return unexpected(RecvError{state_->senders == 0 ? RecvError::Kind::closed : RecvError::Kind::empty});
    }
    return state_->values[static_cast<std::size_t>(next_++ - first)];
  }

  // Waits for the next value. Errors: lagged (as above), closed, or cancelled.
  // REQUIRES: the receiver is neither moved nor dropped while a receive is in progress, and the
  // io_context of its first receive outlives it.
  boost::asio::awaitable<Expected<T, RecvError>> receive() {
    for (;;) {
      auto got = try_receive();
      if (got || got.error().kind != RecvError::Kind::empty) co_return got;
      if (!co_await wakeup_->wait()) co_return unexpected(RecvError{RecvError::Kind::cancelled});
    }
  }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state,
                    std::shared_ptr<broadcast_detail::Wakeup> wakeup, std::uint64_t next)
      : state_(std::move(state)), wakeup_(std::move(wakeup)), next_(next) {}

  void unsubscribe() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    auto& list = state_->receivers;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == wakeup_) {
        list.erase(it);
        break;
      }
    }
    // Nobody can receive the values kept any more: free them.
    if (list.empty()) state_->values.clear();
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::shared_ptr<broadcast_detail::Wakeup> wakeup_;
  std::uint64_t next_ = 0;
};

}  // namespace zub
