#include "common/counted_log.hpp"

#include <utility>

namespace zub {

CountedLog::CountedLog(Emit emit, Clock clock) : emit_(std::move(emit)), clock_(std::move(clock)) {}

bool CountedLog::take_due(std::chrono::steady_clock::time_point now, std::uint64_t& count, std::string& text) {
  if (pending_ == 0) return false;
  if (logged_ && now - last_line_ < kPeriod) return false;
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
    if (!take_due(now, count, line)) return;
  }
  emit_(count, line);
}

void CountedLog::flush_if_due() {
  const auto now = clock_();
  std::uint64_t count = 0;
  std::string line;
  {
    MutexLock lock(mutex_);
    if (!take_due(now, count, line)) return;
  }
  emit_(count, line);
}

}  // namespace zub
