// UTC time stamps as the system stores and sends them. Thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace zub {

// "%Y-%m-%dT%H:%M:%S.mmmZ": 24 characters, milliseconds cut (never rounded).
std::string format_utc_timestamp(std::chrono::system_clock::time_point t);

// The current time in the form above.
std::string utc_timestamp();

}  // namespace zub
