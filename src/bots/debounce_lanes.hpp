// The clock of the chat debounce in the server: a lane of work per bot. One timer thread keeps
// the deadlines; each function that falls due joins its lane's queue, and the lane's functions
// run one at a time, in the order they fell due, whoever runs them. So one bot's batches (the
// many starts of a flood included) never wait behind another bot's, nor behind the runtime's
// shared pools, whose queues the runs' own work fills. The lane threads are interactive work
// (chat messages, see common/work_lane.hpp). A running bot's answering thread takes its lane over
// (attach_lane): it is asked to take the lane's calls and runs them while it waits, so the bot
// costs no thread here. A lane without one (a bot not running or restarting, a start before the
// bot's answering begins) gets a thread ("bot-lane") while it has due calls, which ends once the
// lane has been idle for two seconds or taken over. A hand-over in either direction waits for the
// call under way: a lane's calls never run on two threads at once.
// Thread-safe. The destructor drops the functions that have not begun and waits for those
// running, but one running on the destroying thread itself (a due call that held the last owner
// of the timers), which ends on its own.
#pragma once

#include <memory>

#include "bots/message_debounce.hpp"

namespace zub {

std::shared_ptr<DebounceTimers> make_lane_debounce_timers();

}  // namespace zub
