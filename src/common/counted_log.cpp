#include "common/counted_log.hpp"

#include <algorithm>
#include <utility>

#include "common/thread_name.hpp"

namespace zub {

CountedLog::CountedLog(Emit emit, Clock clock) : emit_(std::move(emit)), clock_(std::move(clock)) {}

CountedLog::~CountedLog() {
  std::thread writer;
  {
    MutexLock lock(mutex_);
    closing_ = true;
    writer = std::move(writer_);
  }
  wake_.notify_all();
  if (writer.joinable()) writer.join();
}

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
  {
    MutexLock lock(mutex_);
    ++pending_;
    last_text_ = text;
    if (!take(now, false, count, line)) {
      // Held back: the writer thread writes it when its minute is over.
      if (!writer_.joinable() && !closing_)
        writer_ = std::thread([this] {
          name_this_thread("zub-log-count");
          write_when_due();
        });
      wake_.notify_one();
      return;
    }
  }
  emit_(count, line);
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

void CountedLog::write_when_due() {
  MutexLock lock(mutex_);
  while (!closing_) {
    if (pending_ == 0) {
      wake_.wait(lock.native());
      continue;
    }
    const auto now = clock_();
    std::uint64_t count = 0;
    std::string line;
    if (take(now, false, count, line)) {
      lock.unlock();
      emit_(count, line);
      lock.lock();
      continue;
    }
    // Not yet due (a line was written less than a minute ago): sleep until it is, reading the
    // clock again at least every kClockCheck.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_line_ + kPeriod - now);
    wake_.wait_for(lock.native(),
                   std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kClockCheck)));
  }
}

}  // namespace zub
