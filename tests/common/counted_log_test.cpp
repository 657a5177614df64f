// The once-a-minute log of frequent events: the first at once, the rest counted into one line a
// minute, which comes when the minute is over without waiting for another event, and at a flush
// with whatever is counted.
#include "common/counted_log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"

namespace zub::counted_log_test {

using namespace std::chrono_literals;
using Line = std::pair<std::uint64_t, std::string>;

// A CountedLog on a clock the test moves, with the lines it wrote. The log's writer thread reads
// both, so they are behind a lock.
class ManualCountedLog {
 public:
  ManualCountedLog()
      : log_(
            [this](std::uint64_t count, const std::string& text) {
              std::lock_guard lock(mutex_);
              lines_.emplace_back(count, text);
            },
            [this] {
              std::lock_guard lock(mutex_);
              return now_;
            }) {}

  CountedLog& log() { return log_; }
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (a little over the writer's clock check) until `count` lines are written; the lines then.
  std::vector<Line> wait_for_lines(std::size_t count) {
    test::eventually([&] { return lines().size() >= count; }, CountedLog::kClockCheck + 2s);
    return lines();
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<Line> lines_;
  CountedLog log_;  // last: its writer thread ends before the rest goes
};

TEST(CountedLog, WritesTheFirstEventAtOnceThenOneLineAMinuteWithTheCountWithoutAnotherEvent) {
  ManualCountedLog m;
  m.log().note("refused 1");
  ASSERT_EQ(m.lines(), std::vector<Line>{Line(1, "refused 1")});

  // A burst of 512 within the minute: held back, however long nothing more comes ...
  for (int i = 2; i <= 513; ++i) {
    m.advance(10ms);
    m.log().note("refused " + std::to_string(i));
  }
  m.advance(50s);
  std::this_thread::sleep_for(CountedLog::kClockCheck + 200ms);
  EXPECT_EQ(m.lines().size(), 1u) << "nothing more within the minute";

  // ... then written once the minute since the last line is over, with the count of all 512.
  m.advance(5s);
  auto lines = m.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Line(512, "refused 513"));

  // An event within the minute after that line waits for its own minute, then comes alone.
  m.advance(1s);
  m.log().note("refused 514");
  m.advance(58s);
  std::this_thread::sleep_for(CountedLog::kClockCheck + 200ms);
  EXPECT_EQ(m.lines().size(), 2u);
  m.advance(2s);
  lines = m.wait_for_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], Line(1, "refused 514"));

  // After a quiet minute the first event is written at once again.
  m.advance(10min);
  m.log().note("refused 515");
  ASSERT_EQ(m.lines().size(), 4u);
  EXPECT_EQ(m.lines()[3], Line(1, "refused 515"));
}

TEST(CountedLog, AFlushWritesWhatIsCountedAtOnceAndNothingWhenNothingIs) {
  ManualCountedLog m;
  m.log().flush();
  EXPECT_TRUE(m.lines().empty());
  for (int i = 1; i <= 300; ++i) m.log().note("dropped " + std::to_string(i));
  m.log().flush_if_due();
  EXPECT_EQ(m.lines().size(), 1u) << "within the minute flush_if_due writes nothing";
  m.log().flush();
  EXPECT_EQ(m.lines(), (std::vector<Line>{Line(1, "dropped 1"), Line(299, "dropped 300")}));
  m.log().flush();
  EXPECT_EQ(m.lines().size(), 2u);
  // The flush counts as a line: the next event waits for its minute.
  m.log().note("dropped 301");
  EXPECT_EQ(m.lines().size(), 2u);
}

}  // namespace zub::counted_log_test
