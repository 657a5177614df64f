/*
 * Builds the spdlog console logger and filters and writes log lines through it. A call first tests
 * its level against an atomic threshold, which takes no lock; only write then fetches the shared
 * logger under a mutex, creating it if init has not run. The logger itself accepts trace and
 * above, so the threshold test in enabled is what drops lines, and write does not repeat it.
 */
#include "common/log.hpp"

#include <cstdlib>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "common/mutex.hpp"

namespace zub::log {
namespace log_impl {

std::atomic<int> current_level{static_cast<int>(Level::info)};
Mutex init_mutex;
std::shared_ptr<spdlog::logger> logger GUARDED_BY(init_mutex);

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// Five-letter level names (TRACE DEBUG  INFO  WARN ERROR) in place of spdlog's own.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's own level number, so the order matters: err is 4 and critical is 5, and
    // both print as ERROR.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::shared_ptr<spdlog::logger> make_logger(spdlog::color_mode mode) {
  const char* nc = std::getenv("NO_COLOR");
  if (nc && *nc) mode = spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  auto made = std::make_shared<spdlog::logger>("zub", sink);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before the pattern is set, since set_pattern looks up '*' as it parses.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  made->set_formatter(std::move(formatter));
  made->set_level(spdlog::level::trace);
  made->flush_on(spdlog::level::trace);
  return made;
}

// The logger installed by init, or else one made on first use that colours only a terminal.
std::shared_ptr<spdlog::logger> get() {
  // Held across the creation too, so that two threads logging first share one logger. The returned
  // copy keeps that logger alive if init replaces it meanwhile.
  MutexLock lock(init_mutex);
  if (!logger) logger = make_logger(spdlog::color_mode::automatic);
  return logger;
}

}  // namespace log_impl

void init(Level level) {
  log_impl::current_level = static_cast<int>(level);
  // Colours only on a terminal (never in a journal or a log file), and never with NO_COLOR set.
  auto installed = log_impl::make_logger(spdlog::color_mode::automatic);
  MutexLock lock(log_impl::init_mutex);
  log_impl::logger = std::move(installed);
}

Level parse_level(std::string_view text) {
  std::string upper;
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF.
  for (char c : text) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper == "TRACE" || upper == "5") return Level::trace;
  if (upper == "DEBUG" || upper == "4") return Level::debug;
  if (upper == "INFO" || upper == "3") return Level::info;
  if (upper == "WARN" || upper == "2") return Level::warn;
  if (upper == "ERROR" || upper == "1") return Level::error;
  return Level::info;
}

// With the threshold at info (2), warn passes as 3 >= 2 and debug fails as 1 >= 2.
bool enabled(Level level) { return static_cast<int>(level) >= log_impl::current_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  auto logger = log_impl::get();
  // The message is an argument, not the format string, so braces in it print unchanged.
  logger->log(log_impl::to_spdlog(level), "{}: {}", target, message);
}

}  // namespace zub::log
