// The calling thread's share of the CPU beside the process's other threads. Threads that work
// through bulk output lower theirs, so on a busy machine what a person waits for (API answers
// and the writes they queue for) gets the CPU first; on an idle machine nothing changes. The
// change lasts for the thread's life: an unprivileged thread cannot raise itself again.
#pragma once

namespace zub {

// Adds `steps` (0 to 19) to the calling thread's nice value; false, with nothing changed, when
// the system refuses.
bool lower_thread_priority(int steps);

}  // namespace zub
