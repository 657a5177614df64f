#include "common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zub {
namespace {

using namespace std::chrono;

system_clock::time_point at(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

TEST(UtcTimestamp, FormatsMillisecondsCutAcrossSecondsInAnyOrder) {
  // Within one second, across seconds and back in time: each text is
  // the time's own, whatever the one before it was.
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1'765'876'030'123, "2025-12-16T09:07:10.123Z"},
      {1'765'876'030'999, "2025-12-16T09:07:10.999Z"},
      {1'765'876'031'000, "2025-12-16T09:07:11.000Z"},
      {1'765'876'030'007, "2025-12-16T09:07:10.007Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'765'876'030'050, "2025-12-16T09:07:10.050Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(at(c.ms)), c.text) << c.ms;
}

TEST(UtcTimestamp, EachThreadWritesItsOwnSecond) {
  std::string other;
  std::thread t([&] { other = format_utc_timestamp(at(86'400'000 + 5)); });
  const std::string mine = format_utc_timestamp(at(5));
  t.join();
  EXPECT_EQ(mine, "1970-01-01T00:00:00.005Z");
  EXPECT_EQ(other, "1970-01-02T00:00:00.005Z");
}

}  // namespace
}  // namespace zub
