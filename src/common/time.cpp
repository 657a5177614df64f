#include "common/time.hpp"

#include <cstdio>
#include <ctime>

namespace zub {

std::string format_utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  auto frac = (ms - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(frac));
  return buf;
}

std::string utc_timestamp() { return format_utc_timestamp(std::chrono::system_clock::now()); }

}  // namespace zub
