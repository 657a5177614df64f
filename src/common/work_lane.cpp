/*
 * Holds the lane in a thread-local variable; nested scopes must end in reverse order, since each
 * restores what it found.
 */
#include "common/work_lane.hpp"

namespace zub {

namespace work_lane_impl {
thread_local WorkLane current = WorkLane::interactive;
}

WorkLane current_work_lane() { return work_lane_impl::current; }

ScopedWorkLane::ScopedWorkLane(WorkLane lane) : former_(work_lane_impl::current) { work_lane_impl::current = lane; }

ScopedWorkLane::~ScopedWorkLane() { work_lane_impl::current = former_; }

}  // namespace zub
