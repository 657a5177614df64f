// The calling thread's share of the CPU beside the process's other threads. Threads that work
// through bulk output lower theirs, so on a busy machine what a person waits for (API answers
// and the writes they queue for) gets the CPU first; on an idle machine nothing changes. The
// change lasts for the thread's life: an unprivileged thread cannot raise itself again.
//
// A nice value weighs a thread against everything in its scheduling group. With the kernel's
// session groups (autogroup), a process that leads its own session (a service, or a server
// started with setsid) shares its group only with its own children: a lowered thread then yields
// to the process's other threads and never to other programs. In any other arrangement (a server
// started from a shell, beside the shell's other jobs; no autogroup) it yields to whatever runs
// beside it. Whether any thread is lowered is the settings' choice, never the start's; children
// keep the process's own priority whichever thread starts them (common/process.hpp).
#pragma once

namespace zub {

// Adds `steps` (0 to 19) to the calling thread's nice value; false, with nothing changed, when
// the system refuses.
bool lower_thread_priority(int steps);

// True when this process leads its own session and the kernel groups sessions for the CPU
// (/proc/sys/kernel/sched_autogroup_enabled is 1): lowering a thread then orders only this
// process's own work. Told in the start-up log.
bool has_own_cpu_group();

}  // namespace zub
