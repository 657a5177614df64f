// The group guard: a small process forked by the server at start, before any thread exists,
// that ends the server's agents when the server ends in any way (kill -9 included). The server
// tells it each process group it starts and each one that has ended, over a socket that only
// the server holds (close-on-exec); when the socket reaches end-of-file the guard kills every
// group still registered (SIGKILL to the group) and exits. It ignores the terminal's and the
// service manager's signals, so it outlives the server by that moment.
// The server keeps the groups still running too: when the guard itself dies, a thread of the
// server notices it at once, logs it at ERROR and starts a new guard told every one of them.
// start_group_guard: once, while the process has a single thread. The other two: any thread;
// they do nothing when no guard was started (tests, the client).
#pragma once

#include <string>

#include "common/expected.hpp"

namespace zub {

Expected<void, std::string> start_group_guard();

void guard_group_started(int pgid);
void guard_group_ended(int pgid);

}  // namespace zub
