#include "common/counted_log.hpp"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "common/thread_name.hpp"

namespace zub {

namespace counted_log_impl {

// The one writer thread of every counted log: writes each held-back line once its minute is over,
// reading the logs' clocks again at least every kClockCheck (a clock of a test may jump). Made at
// the first event held back and never ended (the process may end while a log holds events back).
class Writer {
 public:
  static Writer& get() {
    static auto* const writer = new Writer();
    return *writer;
  }

  // `log` holds an event back.
  void hold(CountedLog* log) {
    {
      MutexLock lock(mutex_);
      logs_.insert(log);
      if (!started_) {
        started_ = true;
        std::thread([this] {
          name_this_thread("zub-log-count");
          run();
        }).detach();
      }
    }
    wake_.notify_one();
  }

  // `log` is going: once this returns the writer no longer touches it (a line it writes for it
  // meanwhile is written first).
  void forget(CountedLog* log) {
    MutexLock lock(mutex_);
    logs_.erase(log);
  }

 private:
  void run() {
    MutexLock lock(mutex_);
    for (;;) {
      auto next = std::chrono::steady_clock::now() + CountedLog::kClockCheck;
      for (auto it = logs_.begin(); it != logs_.end();) {
        // The log's lines are written while this lock is held: forget waits for them.
        const auto due = (*it)->write_when_due();
        if (!due) {
          it = logs_.erase(it);
          continue;
        }
        next = std::min(next, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::max(*due - (*it)->clock_(), std::chrono::steady_clock::duration(0))));
        ++it;
      }
      if (logs_.empty())
        wake_.wait(lock.native());
      else
        wake_.wait_until(lock.native(),
                         std::max(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  std::set<CountedLog*> logs_ GUARDED_BY(mutex_);  // those holding events back
  bool started_ GUARDED_BY(mutex_) = false;
};

}  // namespace counted_log_impl

CountedLog::CountedLog(Emit emit, Clock clock) : emit_(std::move(emit)), clock_(std::move(clock)) {}

CountedLog::~CountedLog() { counted_log_impl::Writer::get().forget(this); }

bool CountedLog::take(std::chrono::steady_clock::time_point now, bool force, std::uint64_t& count, std::string& text) {
  if (pending_ == 0) return false;
  if (!force && logged_ && now - last_line_ < kPeriod) return false;
  count = std::exchange(pending_, 0);
  text = last_text_;
  logged_ = true;
  last_line_ = now;
  return true;
}

void CountedLog::note(const std::string& text) {
  const auto now = clock_();
  std::uint64_t count = 0;
  std::string line;
  bool hand_over = false;
  {
    MutexLock lock(mutex_);
    ++pending_;
    last_text_ = text;
    if (!take(now, false, count, line)) {
      // Held back: the writer thread writes it when its minute is over.
      hand_over = !held_;
      held_ = true;
    }
  }
  if (hand_over) counted_log_impl::Writer::get().hold(this);
  if (count > 0) emit_(count, line);
}

void CountedLog::flush_if_due() { write(false); }

void CountedLog::flush() { write(true); }

void CountedLog::write(bool force) {
  const auto now = clock_();
  std::uint64_t count = 0;
  std::string line;
  {
    MutexLock lock(mutex_);
    if (!take(now, force, count, line)) return;
  }
  emit_(count, line);
}

std::optional<std::chrono::steady_clock::time_point> CountedLog::write_when_due() {
  const auto now = clock_();
  std::uint64_t count = 0;
  std::string line;
  {
    MutexLock lock(mutex_);
    if (!take(now, false, count, line)) {
      if (pending_ == 0) {
        held_ = false;
        return std::nullopt;
      }
      return last_line_ + kPeriod;
    }
    held_ = false;
  }
  emit_(count, line);
  return std::nullopt;
}

}  // namespace zub
