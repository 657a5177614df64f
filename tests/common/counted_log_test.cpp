// The once-a-minute log of frequent events: the first at once, the rest counted into one line a
// minute, written by the next event or flush after the minute.
#include "common/counted_log.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zub::counted_log_test {

using namespace std::chrono_literals;

TEST(CountedLog, WritesTheFirstEventAtOnceThenOneLineAMinuteWithTheCount) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  CountedLog log([&](std::uint64_t count, const std::string& text) { lines.emplace_back(count, text); },
                 [&] { return now; });

  log.note("refused 1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(std::uint64_t{1}, std::string("refused 1")));

  for (int i = 2; i <= 3000; ++i) {
    now += 10ms;  // 30 s in all
    log.note("refused " + std::to_string(i));
  }
  log.flush_if_due();
  EXPECT_EQ(lines.size(), 1u) << "nothing more within the minute";

  now += 31s;
  log.flush_if_due();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], std::make_pair(std::uint64_t{2999}, std::string("refused 3000")));

  now += 10s;
  log.note("refused 3001");
  now += 60s;
  log.note("refused 3002");
  ASSERT_EQ(lines.size(), 3u) << "the next event after the minute writes the line";
  EXPECT_EQ(lines[2].first, 2u);

  now += 10min;
  log.flush_if_due();
  EXPECT_EQ(lines.size(), 3u) << "no line without events";
  log.note("refused 3003");
  ASSERT_EQ(lines.size(), 4u) << "after a quiet minute the first event is written at once";
  EXPECT_EQ(lines[3].first, 1u);
}

}  // namespace zub::counted_log_test
