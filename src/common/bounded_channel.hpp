// A bounded many-to-one channel between threads. try_send never waits; send_for waits a
// bounded time for room. A full channel or one whose receiver is gone refuses the value with
// "no available capacity" / "channel closed". offer never waits either: beyond the channel's
// room (a number of values and, when asked, a number of bytes) a value waits in an overflow
// queue bounded by bytes, and only a value that would take the overflow past its bound is
// refused ("overflow queue full"). Values leave in arrival order. The receiver sees the channel
// closed once every sender is gone and every value was taken. A process about to end may hold
// the senders (hold_senders): every send from then on waits for good, so that what was counted
// as handed on stays all there is.
// Thread-safe: senders and the receiver may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub {

namespace bounded_channel_detail {

template <class T>
struct State {
  State(std::size_t cap, std::size_t overflow, std::size_t room_bytes)
      : capacity(cap), overflow_limit(overflow), room_limit(room_bytes) {}

  // Whether a value of `bytes` may join the room now: nothing waits in the overflow, the room has
  // a free place and, when the room is bounded by bytes, its bytes stay within the bound (an empty
  // room always takes one value).
  bool fits_room(std::size_t bytes) const REQUIRES(mutex) {
    if (room_count != items.size() || room_count >= capacity) return false;
    return room_limit == 0 || room_count == 0 || room_bytes + bytes <= room_limit;
  }
  // Whether the overflow can take `bytes` more.
  bool fits_overflow(std::size_t bytes) const REQUIRES(mutex) { return overflow_bytes + bytes <= overflow_limit; }

  void push(T value, std::size_t bytes) REQUIRES(mutex) {
    if (fits_room(bytes)) {
      ++room_count;
      room_bytes += bytes;
    } else {
      overflow_bytes += bytes;
    }
    items.push_back(std::move(value));
    sizes.push_back(bytes);
    ++pushed;
    cv.notify_one();
  }
  // A held channel takes no value any more: the sender waits for good (the process is ending).
  void wait_while_held(MutexLock& lock) REQUIRES(mutex) {
    while (held) space.wait(lock.native());
  }
  T pop() REQUIRES(mutex) {
    T value = std::move(items.front());
    room_bytes -= sizes.front();
    --room_count;
    items.pop_front();
    sizes.pop_front();
    // The first values waiting beyond the room move into it, as far as it has room.
    while (room_count < items.size() && room_count < capacity &&
           (room_limit == 0 || room_count == 0 || room_bytes + sizes[room_count] <= room_limit)) {
      overflow_bytes -= sizes[room_count];
      room_bytes += sizes[room_count];
      ++room_count;
    }
    return value;
  }
  void clear() REQUIRES(mutex) {
    items.clear();
    sizes.clear();
    room_count = room_bytes = overflow_bytes = 0;
  }

  Mutex mutex;
  std::condition_variable cv;                       // a value arrived or the last sender left
  std::condition_variable space;                    // a value was taken or the receiver left
  std::deque<T> items GUARDED_BY(mutex);            // the room first, then the overflow
  std::deque<std::size_t> sizes GUARDED_BY(mutex);  // the bytes of each value, as offered
  const std::size_t capacity;
  const std::size_t overflow_limit;
  const std::size_t room_limit;  // bytes; 0: the room is bounded by count only
  std::size_t room_count GUARDED_BY(mutex) = 0;
  std::size_t room_bytes GUARDED_BY(mutex) = 0;
  std::size_t overflow_bytes GUARDED_BY(mutex) = 0;
  std::size_t senders GUARDED_BY(mutex) = 0;
  bool receiver_alive GUARDED_BY(mutex) = true;
  std::uint64_t pushed GUARDED_BY(mutex) = 0;  // values taken into the channel, ever
  bool held GUARDED_BY(mutex) = false;         // hold_senders was called
};

}  // namespace bounded_channel_detail

template <class T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<bounded_channel_detail::State<T>> s) : s_(std::move(s)) { acquire(); }
  BoundedSender(const BoundedSender& o) : s_(o.s_) { acquire(); }
  BoundedSender(BoundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  BoundedSender& operator=(BoundedSender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BoundedSender() { release(); }

  Expected<void, std::string> try_send(T value) const {
    if (!s_) return unexpected(std::string("channel closed"));
    MutexLock lock(s_->mutex);
    s_->wait_while_held(lock);
    if (!s_->receiver_alive) return unexpected(std::string("channel closed"));
    if (!s_->fits_room(0)) return unexpected(std::string("no available capacity"));
    s_->push(std::move(value), 0);
    return {};
  }

  // Never waits (but on a held channel): the value goes into the channel's room, else into the
  // overflow queue when its `bytes` keep that within its bound.
  Expected<void, std::string> offer(T value, std::size_t bytes) const {
    if (!s_) return unexpected(std::string("channel closed"));
    MutexLock lock(s_->mutex);
    s_->wait_while_held(lock);
    if (!s_->receiver_alive) return unexpected(std::string("channel closed"));
    if (!s_->fits_room(bytes) && !s_->fits_overflow(bytes)) return unexpected(std::string("overflow queue full"));
    s_->push(std::move(value), bytes);
    return {};
  }

  // As try_send, but a full channel is waited on for up to `wait` until the receiver takes a
  // value.
  Expected<void, std::string> send_for(T value, std::chrono::milliseconds wait) const {
    if (!s_) return unexpected(std::string("channel closed"));
    MutexLock lock(s_->mutex);
    s_->wait_while_held(lock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (s_->receiver_alive && !s_->fits_room(0) &&
           s_->space.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
    }
    if (!s_->receiver_alive) return unexpected(std::string("channel closed"));
    if (!s_->fits_room(0)) return unexpected(std::string("no available capacity"));
    s_->push(std::move(value), 0);
    return {};
  }

 private:
  void acquire() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    ++s_->senders;
  }
  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    if (--s_->senders == 0) s_->cv.notify_all();
  }
  std::shared_ptr<bounded_channel_detail::State<T>> s_;
};

template <class T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<bounded_channel_detail::State<T>> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&&) noexcept = default;
  ~BoundedReceiver() { close(); }

  struct Result {
    std::optional<T> value;  // none: timed out or closed
    bool closed = false;     // every sender is gone and nothing is left
  };

  // Waits up to `timeout` for the next value.
  Result receive_for(std::chrono::milliseconds timeout) {
    MutexLock lock(s_->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (s_->items.empty() && s_->senders != 0 &&
           s_->cv.wait_until(lock.native(), deadline) != std::cv_status::timeout) {
    }
    if (!s_->items.empty()) {
      Result r{s_->pop(), false};
      s_->space.notify_one();
      return r;
    }
    return Result{std::nullopt, s_->senders == 0};
  }

  // For a process about to end: every send from now on waits for good. The number of values
  // ever taken into the channel (queued or received), none of which a sender still adds to.
  std::uint64_t hold_senders() {
    MutexLock lock(s_->mutex);
    s_->held = true;
    return s_->pushed;
  }

  // Refuses further values; values already queued are dropped.
  void close() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->receiver_alive = false;
    s_->clear();
    s_->space.notify_all();
  }

 private:
  std::shared_ptr<bounded_channel_detail::State<T>> s_;
};

// `overflow_bytes`: the bound of the overflow queue that offer may fill beyond the room.
// `room_bytes`: when not 0, the room also holds at most that many bytes of offered values (an
// empty room always takes one); values beyond it wait in the overflow queue.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity, std::size_t overflow_bytes = 0,
                                                                std::size_t room_bytes = 0) {
  auto s = std::make_shared<bounded_channel_detail::State<T>>(capacity, overflow_bytes, room_bytes);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace zub
