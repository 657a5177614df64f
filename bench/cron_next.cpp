// Next-run computation of cron schedules: the common daily case, a leap-day schedule and the
// worst case, a schedule that never fires and so is searched over the whole 400-year span.
#include <chrono>
#include <cstdio>

#include "common/cron.hpp"

namespace zub::cron_bench {

void run(const char* expr, int rounds) {
  using namespace std::chrono;
  auto schedule = cron::Schedule::parse(expr);
  if (!schedule) {
    std::printf("%s: %s\n", expr, schedule.error().c_str());
    return;
  }
  auto now = sys_days{year{2026} / 12 / 14} + hours{10};
  int found = 0;
  auto t0 = steady_clock::now();
  for (int i = 0; i < rounds; ++i) found += schedule->next_after(now + seconds{i * 37}) ? 1 : 0;
  auto per = duration<double, std::micro>(steady_clock::now() - t0).count() / rounds;
  std::printf("%-28s %10.3f us per next run (%d of %d found)\n", expr, per, found, rounds);
}

}  // namespace zub::cron_bench

int main() {
  zub::cron_bench::run("0 0 9 * * *", 200000);
  zub::cron_bench::run("0 */45 22-23,0-8 * * 1-5", 200000);
  zub::cron_bench::run("0 0 0 29 2 *", 20000);
  zub::cron_bench::run("0 0 0 30 2 *", 2000);
  zub::cron_bench::run("0 0 0 31 4,6,9,11 *", 2000);
  return 0;
}
