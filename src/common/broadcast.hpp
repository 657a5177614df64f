// A broadcast channel of fixed capacity: every receiver gets, in order, a copy of every value
// sent after it subscribed. A send never waits for receivers: the channel keeps at most the last
// `capacity` values (one ring shared by every receiver), and a receiver that falls further behind
// is told how many it missed, then goes on from the oldest value kept. Values every receiver has
// taken are released (receivers taken with subscribe_unread, which are never read, hold none). Thread-safe: senders and
// receivers may be used from any thread, each receiver by one caller at a time. Receivers are
// awaited from Asio coroutines. A send wakes only the receivers that wait for it, and a receiver
// may take every value ready in one call, so values that are cheap to copy (shared pointers) cost
// the sender little whatever the receiver count. The channel holds no I/O object (a receive that
// waits makes its own, on its coroutine's io_context, for that wait alone), so its last sender or
// receiver may go on any thread, also after the io_context of a receive is gone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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

// Wakes the coroutine of one waiter. notify() may be called from any thread; a notification
// that comes while nobody waits is kept for the next wait, so none is lost. A wake-up holds no
// I/O object: the channel a wait sleeps on is made by that wait, on the waiting coroutine's
// io_context, and goes with it; a notify reaches it only while it is there (under the wake-up's
// lock). So the last owner of a wake-up may drop it on any thread, and a notify after the
// waiter's io_context is gone reaches nothing.
// REQUIRES: an io_context with a wait in progress is not destroyed while another thread notifies.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // Returns after a notification; false when the wait was cancelled.
  boost::asio::awaitable<bool> wait();

 private:
  struct Waiter;  // the wait in progress, in its coroutine's frame

  Mutex mutex_;
  bool pending_ GUARDED_BY(mutex_) = false;  // notified since the last wait that was woken
  Waiter* waiter_ GUARDED_BY(mutex_) = nullptr;
};

// One receiver as the channel sees it.
struct Slot {
  Slot(std::uint64_t first, bool keeps) : keeps_values(keeps), next(first) {}
  const std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  const bool keeps_values;  // the values it has not taken yet are kept for it
  std::uint64_t next;       // sequence number of its next value; guarded by the channel's mutex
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
  std::vector<std::shared_ptr<Slot>> receivers GUARDED_BY(mutex);  // one per live receiver
  std::vector<std::shared_ptr<Wakeup>> parked GUARDED_BY(mutex);   // receivers waiting for the next send
  // How many receivers that keep values stand at the oldest value kept (or, with none kept, at
  // the next one): when the last of them moves on, the values before the next one waiting are let go.
  std::size_t at_front GUARDED_BY(mutex) = 0;

  std::uint64_t first_kept() const REQUIRES(mutex) { return next_seq - values.size(); }

  // Drops the values that no receiver keeping values still has to take, and counts the
  // receivers at the new front.
  void release_taken() REQUIRES(mutex) {
    const std::uint64_t first = first_kept();
    std::uint64_t needed = next_seq;  // receivers behind the oldest value kept need none of them
    for (const auto& r : receivers) {
      if (r->keeps_values) needed = std::min(needed, std::max(r->next, first));
    }
    if (needed > first) values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(needed - first));
    at_front = 0;
    for (const auto& r : receivers) {
      if (r->keeps_values && r->next == needed) ++at_front;
    }
  }

  // A receiver at the front moves on (or leaves).
  void leave_front() REQUIRES(mutex) {
    if (at_front > 0 && --at_front > 0) return;
    release_taken();
  }
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // A new channel without receivers. REQUIRES: capacity > 0.
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {}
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
      if (--state_->senders == 0) {  // they learn the channel closed
        for (const auto& r : state_->receivers) wake.push_back(r->wakeup);
      }
    }
    for (auto& w : wake) w->notify();
  }

  // Hands `value` to every receiver subscribed now and returns how many there are. With no
  // receiver the value is dropped and 0 returned.
  std::size_t send(T value) {
    if (!state_) return 0;
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    std::size_t count = 0;
    {
      MutexLock lock(state_->mutex);
      count = push(std::move(value));
      wake.swap(state_->parked);
    }
    for (auto& w : wake) w->notify();
    return count;
  }

  // Hands every value of `values`, in order, to every receiver subscribed now, as send() does
  // one by one, but under one lock and with one wake-up of each waiting receiver for them all.
  // Returns how many receivers there are.
  std::size_t send_all(std::vector<T> values) {
    if (!state_ || values.empty()) return 0;
    std::vector<std::shared_ptr<broadcast_detail::Wakeup>> wake;
    std::size_t count = 0;
    {
      MutexLock lock(state_->mutex);
      for (auto& value : values) count = push(std::move(value));
      wake.swap(state_->parked);
    }
    for (auto& w : wake) w->notify();
    return count;
  }

  // A new receiver that gets every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return add_receiver(true); }
  // A receiver that will never be read: it counts as a receiver (sends find it), but no value is
  // kept for it; should it receive after all, it finds it has lagged.
  BroadcastReceiver<T> subscribe_unread() const { return add_receiver(false); }

  std::size_t receiver_count() const {
    MutexLock lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  BroadcastReceiver<T> add_receiver(bool keeps_values) const {
    MutexLock lock(state_->mutex);
    auto slot = std::make_shared<broadcast_detail::Slot>(state_->next_seq, keeps_values);
    state_->receivers.push_back(slot);
    if (keeps_values && state_->values.empty()) ++state_->at_front;
    return BroadcastReceiver<T>(state_, std::move(slot));
  }

  // Adds the value; the number of receivers. The caller wakes those parked.
  std::size_t push(T value) REQUIRES(state_->mutex) {
    if (state_->receivers.empty()) return 0;
    state_->values.push_back(std::move(value));
    ++state_->next_seq;
    if (state_->values.size() > state_->capacity) {
      state_->values.pop_front();  // the receivers at the front have lost it
      state_->release_taken();
    } else if (state_->values.size() == 1 && state_->at_front == 0) {
      state_->values.clear();  // nobody keeps values
    }
    return state_->receivers.size();
  }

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
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~BroadcastReceiver() { unsubscribe(); }

  // The next value without waiting. Errors: lagged (with the number missed; the next call
  // gives the oldest value kept), empty, or closed.
  Expected<T, RecvError> try_receive() {
    std::optional<T> value;
    auto got = take(1, false, [&value](const T& v) { value = v; });
    if (!got) return unexpected(got.error());
    return std::move(*value);
  }

  // Appends to `out`, in order, every value ready now, at most `max` (> 0); returns how many.
  // Errors as try_receive: lagged (nothing appended), empty or closed.
  Expected<std::size_t, RecvError> try_receive_many(std::vector<T>& out, std::size_t max) {
    return take(max, false, [&out](const T& v) { out.push_back(v); });
  }

  // Waits for the next value. Errors: lagged (as above), closed, or cancelled.
  // REQUIRES: the receiver is neither moved nor dropped while a receive is in progress.
  boost::asio::awaitable<Expected<T, RecvError>> receive() {
    for (;;) {
      std::optional<T> value;
      auto got = take(1, true, [&value](const T& v) { value = v; });
      if (got) co_return std::move(*value);
      if (got.error().kind != RecvError::Kind::empty) co_return unexpected(got.error());
      if (!co_await slot_->wakeup->wait()) co_return unexpected(RecvError{RecvError::Kind::cancelled});
    }
  }

  // Waits until at least one value is ready, then appends every value ready, at most `max`
  // (> 0), to `out` and returns how many. Errors and requirements as receive().
  boost::asio::awaitable<Expected<std::size_t, RecvError>> receive_many(std::vector<T>& out, std::size_t max) {
    for (;;) {
      auto got = take(max, true, [&out](const T& v) { out.push_back(v); });
      if (got || got.error().kind != RecvError::Kind::empty) co_return got;
      if (!co_await slot_->wakeup->wait()) co_return unexpected(RecvError{RecvError::Kind::cancelled});
    }
  }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state, std::shared_ptr<broadcast_detail::Slot> slot)
      : state_(std::move(state)), slot_(std::move(slot)) {}

  // Hands each value ready (at most `max`) to `put`, in order, under the channel's lock. With
  // nothing new and `park`, the receiver is marked as waiting so that the next send wakes it.
  template <class Put>
  Expected<std::size_t, RecvError> take(std::size_t max, bool park, Put put) {
    if (!state_) return unexpected(RecvError{RecvError::Kind::closed});
    std::size_t n = 0;
    {
      MutexLock lock(state_->mutex);
      auto& slot = *slot_;
      const std::uint64_t first = state_->first_kept();
      if (slot.next < first) {
        const std::uint64_t missed = first - slot.next;
        slot.next = first;
        if (slot.keeps_values) ++state_->at_front;
        return unexpected(RecvError{RecvError::Kind::lagged, missed});
      }
      if (slot.next == state_->next_seq) {
        if (state_->senders == 0) return unexpected(RecvError{RecvError::Kind::closed});
        auto& parked = state_->parked;
        if (park && std::find(parked.begin(), parked.end(), slot.wakeup) == parked.end()) {
          parked.push_back(slot.wakeup);
        }
        return unexpected(RecvError{RecvError::Kind::empty});
      }
      n = static_cast<std::size_t>(std::min<std::uint64_t>(max, state_->next_seq - slot.next));
      const auto at = static_cast<std::size_t>(slot.next - first);
      for (std::size_t i = 0; i < n; ++i) put(state_->values[at + i]);
      slot.next += n;
      if (slot.keeps_values && at == 0) state_->leave_front();
    }
    return n;
  }

  void unsubscribe() {
    if (!state_) return;
    MutexLock lock(state_->mutex);
    auto& list = state_->receivers;
    if (auto it = std::find(list.begin(), list.end(), slot_); it != list.end()) list.erase(it);
    auto& parked = state_->parked;
    if (auto it = std::find(parked.begin(), parked.end(), slot_->wakeup); it != parked.end()) parked.erase(it);
    // What only this receiver still had to take is let go.
    state_->release_taken();
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::shared_ptr<broadcast_detail::Slot> slot_;
};

}  // namespace zub
