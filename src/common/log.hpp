// Logging facade. The one unit log.cpp talks to spdlog; everywhere else uses ZLOG_* macros,
// which format only when the level is enabled. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zub::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Installs the console logger: standard output, UTC time stamps with microseconds, colours
// only when standard output is a terminal and NO_COLOR is unset or empty. Call it before other
// threads log; until then lines go to a logger that colours only a terminal.
void init(Level level);

// Parses "TRACE", "debug", "Info", "WARN", "error" (any case) and the numbers "1" (error) to
// "5" (trace); anything else gives info.
Level parse_level(std::string_view text);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace zub::log

#define ZLOG_AT(lvl, target, ...)                                                             \
  do {                                                                                        \
    if (::zub::log::enabled(lvl)) ::zub::log::write(lvl, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define ZLOG_TRACE(target, ...) ZLOG_AT(::zub::log::Level::trace, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG_AT(::zub::log::Level::debug, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG_AT(::zub::log::Level::info, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG_AT(::zub::log::Level::warn, target, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG_AT(::zub::log::Level::error, target, __VA_ARGS__)
