// The clock of the chat debounce in the server: a lane of work per bot. One timer thread keeps
// the deadlines; each function that falls due runs on its lane's runner, the lane's functions one
// at a time in the order they fell due. So one bot's batches (the many starts of a flood
// included) never wait behind another bot's, nor behind the runtime's shared pools, whose queues
// the runs' own work fills. The lane threads are interactive work (chat messages, see
// common/work_lane.hpp). A running bot's answering thread takes its lane over (attach_lane): the
// calls that fall due are handed to it and run while it waits, so the bot costs no thread here.
// A lane without one (a bot not running, a start before the bot's answering begins) gets a thread
// ("bot-lane") with its first due call, which ends once the lane has been idle for two seconds or
// taken over, so a bot gone quiet, stopped or removed keeps no thread here.
// Thread-safe. The destructor drops the functions that have not begun and waits for those
// running, but one running on the destroying thread itself (a due call that held the last owner
// of the timers), which ends on its own.
#pragma once

#include <memory>

#include "bots/message_debounce.hpp"

namespace zub {

std::shared_ptr<DebounceTimers> make_lane_debounce_timers();

}  // namespace zub
