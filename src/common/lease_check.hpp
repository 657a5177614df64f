// Checks on leases that must be given back before a thread waits or a coroutine suspends (a
// pooled database connection): each thread's leases are counted, a lease taken while the thread
// already holds one, one given back on another thread than the one that took it, and one held
// where a coroutine suspends, are violations. Debug builds report a violation to the handler
// (by default: the text on standard error, then abort); release builds compile every check out.
// Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace zub::lease_check {

#ifdef NDEBUG
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif

// This thread is about to take a lease of `kind` (a short name such as "database connection"):
// reports a violation when it holds one already, since leases of one bounded pool taken in turn
// can leave every holder waiting for a second one. Called before the wait for a lease.
void before_take(std::string_view kind);
// This thread took a lease; gives the thread, to be passed to returned.
std::thread::id taken();
// The lease taken by `owner` is given back on this thread.
void returned(std::thread::id owner, std::string_view kind);

// The leases this thread holds.
std::size_t held_here();

// Reports a violation when this thread holds a lease; `where` names the suspension point.
// Called where the runtime suspends a coroutine or hands work to another thread.
void before_suspend(std::string_view where);

// Replaces the handler of violations (none: the default); gives the former one. For tests.
using Handler = std::function<void(const std::string&)>;
Handler set_violation_handler(Handler handler);

}  // namespace zub::lease_check
