// Which lane of shared resources (database connections) the work on this thread draws from:
// interactive work (API requests, chat messages) or background work (scheduled fires, a run's
// writes, everything on the runtime's blocking pool), so that neither waits behind the other for
// a resource. The end of a run (its writes once its agent has exited) is background work that
// takes its turns to write in the interactive line (db/write_queue.hpp): a run ends within
// seconds of its agent however busy the other lines are, while its connections still come from
// the background pool. A thread is interactive unless it is marked. Thread-local; no locks.
#pragma once

namespace zub {

enum class WorkLane { interactive, background, ending };

// The lane of the calling thread.
WorkLane current_work_lane();

// Puts the calling thread in `lane` for the scope's life, then back where it was.
class ScopedWorkLane {
 public:
  explicit ScopedWorkLane(WorkLane lane);
  ~ScopedWorkLane();
  ScopedWorkLane(const ScopedWorkLane&) = delete;
  ScopedWorkLane& operator=(const ScopedWorkLane&) = delete;

 private:
  WorkLane former_;
};

}  // namespace zub
