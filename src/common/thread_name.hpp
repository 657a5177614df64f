// The calling thread's name as the system shows it (gdb, `top -H`, /proc/<pid>/task/*/comm and
// profilers), so each of the server's threads can be told by its role. Thread-safe: it names
// only the calling thread.
#pragma once

#include <string_view>

namespace zub {

// Names the calling thread. The system keeps at most 15 bytes: a longer name is cut there (at a
// character's start, so the name stays valid UTF-8).
void name_this_thread(std::string_view name);

}  // namespace zub
