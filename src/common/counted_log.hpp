// A log line for events that may come thousands of times a minute (starts refused at a bound,
// fires dropped): the first event after a quiet minute is logged at once, the later ones are
// counted and logged as one line with their count once the minute since the last line is over
// (at the next event or the next flush). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/mutex.hpp"

namespace zub {

class CountedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes one line: the count of events it stands for and the text of the last of them.
  using Emit = std::function<void(std::uint64_t count, const std::string& text)>;

  static constexpr std::chrono::seconds kPeriod{60};

  explicit CountedLog(
      Emit emit, Clock clock = [] { return std::chrono::steady_clock::now(); });

  // One event described by `text`.
  void note(const std::string& text);
  // Writes the events counted since the last line once the period since that line is over.
  void flush_if_due();

 private:
  // The line to write now, if any; the caller writes it outside the lock.
  bool take_due(std::chrono::steady_clock::time_point now, std::uint64_t& count, std::string& text) REQUIRES(mutex_);

  const Emit emit_;
  const Clock clock_;
  Mutex mutex_;
  bool logged_ GUARDED_BY(mutex_) = false;  // a line was written, at last_line_
  std::chrono::steady_clock::time_point last_line_ GUARDED_BY(mutex_);
  std::uint64_t pending_ GUARDED_BY(mutex_) = 0;  // events since the last line
  std::string last_text_ GUARDED_BY(mutex_);
};

}  // namespace zub
