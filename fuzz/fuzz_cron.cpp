// The cron parser: any text is parsed or refused, never a crash; a parsed schedule's next run
// is a whole second strictly after the given time, and nothing matches between the two.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/cron.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto schedule = zub::cron::Schedule::parse(text);
  if (!schedule) return 0;
  FUZZ_CHECK(schedule->text() == text);
  // 2026-12-14T12:34:56.789Z and a leap day.
  for (const auto from :
       {zub::cron::TimePoint{milliseconds{1797856496789}}, zub::cron::TimePoint{seconds{1709164800}}}) {
    auto next = schedule->next_after(from);
    if (!next) continue;
    FUZZ_CHECK(*next > from);
    FUZZ_CHECK(next->time_since_epoch() % seconds{1} == zub::cron::TimePoint::duration::zero());
    FUZZ_CHECK(schedule->next_after(*next - seconds{1}) == next);
    auto after = schedule->next_after(*next);
    if (after) FUZZ_CHECK(*after > *next);
  }
  (void)zub::cron::next_run_timestamp(text, zub::cron::TimePoint{seconds{1797856496}});
  return 0;
}
