#include "common/time.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ctime>

namespace zub {

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const int frac = static_cast<int>((ms - secs).count());
  // The date and time of day change once a second; an agent's lines come many to a second, so
  // each thread keeps the last second's text and writes only the milliseconds.
  thread_local std::int64_t cached_second = std::numeric_limits<std::int64_t>::min();
  thread_local char cached[20];  // "YYYY-MM-DDTHH:MM:SS"
  const std::int64_t second = secs.time_since_epoch().count();
  if (second != cached_second) {
    std::time_t tt = static_cast<std::time_t>(second);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // Four-digit years: the clock's range is about 1677 to 2262.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(cached, buf, sizeof cached);
    cached_second = second;
  }
  std::string out;
  out.resize(24);
  std::memcpy(out.data(), cached, 19);
  out[19] = '.';
  out[20] = static_cast<char>('0' + frac / 100);
  out[21] = static_cast<char>('0' + frac / 10 % 10);
  out[22] = static_cast<char>('0' + frac % 10);
  out[23] = 'Z';
  return out;
}

std::string utc_timestamp() { return format_utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace zub
