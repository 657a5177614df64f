// A log line for events that may come thousands of times a minute (starts refused at a bound,
// fires dropped, reactions skipped): the first event after a quiet minute is logged at once, the
// later ones are counted and logged as one line with their count once the minute since the last
// line is over. That line never waits for another event: the one writer thread of all counted
// logs ("zub-log-count", started at the first event any log holds back, living as long as the
// process) writes it when its minute is over, so it comes within a minute of the last event it
// counts. A log costs no thread of its own. `flush` writes what is counted at once (the server's
// stop). Thread-safe; once the destructor returns the writer thread no longer touches the log
// (events still counted are not written then).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <optional>

#include "common/mutex.hpp"

namespace zub {

namespace counted_log_impl {
class Writer;
}  // namespace counted_log_impl

class CountedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Writes one line: the count of events it stands for and the text of the last of them.
  using Emit = std::function<void(std::uint64_t count, const std::string& text)>;

  static constexpr std::chrono::seconds kPeriod{60};
  // The longest the writer thread sleeps before it reads `clock` again (a clock of a test may jump).
  static constexpr std::chrono::seconds kClockCheck{1};

  explicit CountedLog(
      Emit emit, Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~CountedLog();
  CountedLog(const CountedLog&) = delete;
  CountedLog& operator=(const CountedLog&) = delete;

  // One event described by `text`.
  void note(const std::string& text);
  // Writes the events counted since the last line once the period since that line is over.
  void flush_if_due();
  // Writes the events counted since the last line now, whatever the time.
  void flush();

 private:
  // The line to write now, if any (`force`: whatever the time); the caller writes it outside the
  // lock.
  bool take(std::chrono::steady_clock::time_point now, bool force, std::uint64_t& count, std::string& text)
      REQUIRES(mutex_);
  // Writes the line due now (`force`: whatever the time), if any.
  void write(bool force);
  friend class counted_log_impl::Writer;
  // For the writer thread: writes the held-back line when its minute is over; when the next one is
  // due, none when nothing is held back.
  std::optional<std::chrono::steady_clock::time_point> write_when_due();

  const Emit emit_;
  const Clock clock_;
  Mutex mutex_;
  bool logged_ GUARDED_BY(mutex_) = false;  // a line was written, at last_line_
  std::chrono::steady_clock::time_point last_line_ GUARDED_BY(mutex_);
  std::uint64_t pending_ GUARDED_BY(mutex_) = 0;  // events since the last line
  std::string last_text_ GUARDED_BY(mutex_);
  bool held_ GUARDED_BY(mutex_) = false;  // handed to the writer thread, which has not let it go yet
};

}  // namespace zub
