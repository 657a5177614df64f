// The WebSocket event stream GET "/xyz/events": per client, a Sync snapshot of the running
// executions, then every broadcast execution event as one JSON text frame. Each session runs
// as a coroutine of its own; sessions share only the channel, the task manager, the database
// and the snapshots being built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/mutex.hpp"
#include "engine/exec_event.hpp"
#include "handlers/app_state.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

namespace zub::handlers {

// The running executions, each with the logs stored in its execution record so far; a task
// whose record is missing or cannot be read keeps its own logs. Blocks on the database.
std::vector<TaskInfo> running_tasks_snapshot(const AppState& state);

// The JSON text of a Sync event in pieces, sent one after the other and never joined.
using SyncText = http::TextPieces;

// Writes the JSON text of the Sync event of running_tasks_snapshot, again and again, one task at a
// time (so that only one task's log is held beside the text). A running record's log only grows:
// each text shares with the text written before it the pieces of every log that has not changed
// there, so that only the entries added since take new memory, however many texts are still
// being sent. Not thread-safe: one text at a time.
//
// With `log_tail`, each task's `logs` holds the last `log_tail` entries of its record's log only
// (db::LogReader's tail), followed by `log_count`, the number of all its entries; nothing is
// shared between texts then. There the entries its run has read and not stored yet
// (TaskManager::unstored_log) count as the log's last: a task's entries are those at positions 0
// to log_count - 1, every Output sent before the text was begun is among them, and the run's next
// entry has position log_count.
class SyncTextWriter {
 public:
  explicit SyncTextWriter(std::optional<std::int64_t> log_tail = std::nullopt) : tail_(log_tail) {}

  // `wanted` is asked before each record is read: once it says no, the work is given up (none).
  std::optional<SyncText> write(const AppState& state, const std::function<bool()>& wanted = {});

 private:
  // What the last text held of one task's log: its first `size` bytes (all but the closing
  // bracket), escaped, in pieces, and their hash to know them again. The pieces are held weakly:
  // once no text that holds them is being sent any more they are gone, and the next text
  // writes that log anew.
  struct LogPrefix {
    std::size_t size = 0;
    std::size_t hash = 0;
    std::vector<std::weak_ptr<const std::string>> pieces;
  };
  std::optional<std::int64_t> tail_;
  std::map<std::string, LogPrefix> logs_;
};

// The Sync snapshots of the sessions, built on the blocking pool one at a time and shared: every
// session that asks while one is being built gets the next one, begun once the current one is
// done (so each snapshot is begun after the request it answers), and one that nobody waits for
// any more is not built or is given up part-way. Thread-safe; shared as std::shared_ptr.
class SyncSnapshots : public std::enable_shared_from_this<SyncSnapshots> {
 public:
  // Uses the state's database, task manager and runtime (held weakly: the last holder of a
  // runtime must not be one of its own threads).
  // `log_tail` as SyncTextWriter has it.
  explicit SyncSnapshots(const AppState& state, std::optional<std::int64_t> log_tail = std::nullopt);

  // The JSON text of a Sync event begun after this call (null when it could not be written).
  // Leaving the wait (cancelling it) gives up this session's interest in the snapshot.
  boost::asio::awaitable<std::shared_ptr<const SyncText>> get();

  // How many snapshots have been built so far (given-up ones not counted).
  std::size_t built() const;

  // Counts the sessions that use these snapshots. When the last one ends, the memory their
  // snapshots and frames took is handed back to the system, on the blocking pool: the allocator
  // would otherwise keep it in its arenas after the clients have gone.
  void session_began();
  void session_ended();

  struct Waiter;

 private:
  void start() REQUIRES(mutex_);
  void build(const std::vector<std::weak_ptr<Waiter>>& waiters);

  AppState state_;         // the database and the task manager only
  SyncTextWriter writer_;  // used by one build at a time
  const std::weak_ptr<Runtime> runtime_;
  mutable Mutex mutex_;
  bool building_ GUARDED_BY(mutex_) = false;
  std::vector<std::weak_ptr<Waiter>> next_ GUARDED_BY(mutex_);  // waiting for the next snapshot
  std::size_t built_ GUARDED_BY(mutex_) = 0;
  std::size_t sessions_ GUARDED_BY(mutex_) = 0;
};

// How a session frames the events it relays.
enum class Framing {
  one_per_frame,  // each event is one text frame
  // every event ready at a wake-up goes in one text frame, one event's JSON per line ("\n"
  // between them; an event's JSON never holds a line break): a client of a chatty run then
  // takes tens of frames a second instead of thousands
  lines,
};

// What a client asked of its stream. The defaults give every frame as event_json writes it.
struct StreamOptions {
  Framing framing = Framing::one_per_frame;
  // Each Output of a stored entry carries its position in the run's stored log (EventForm).
  bool positions = false;
  // A client behind on a run's output gets only the last `output_tail` Output events of that run
  // held for it at once, after a Skipped mark that counts the others (EventBacklog); the events
  // are taken from the channel while a send is in flight, so output alone never makes the session
  // fall behind.
  std::optional<std::size_t> output_tail;
};

// How many events other than coalesced output a session with output_tail holds for a client
// that does not read before it ends the session, as the channel's capacity ends a session behind.
inline constexpr std::size_t kMostHeldEvents = kEventChannelCapacity;

// One client's session: subscribes, sends the Sync snapshot (a failed send is ignored), then
// relays events, every event ready at each wake-up in one batch of frames (one frame with
// Framing::lines, where U+2028 and U+2029 are escaped so that "\n" is the only line break any
// reader sees), until a send fails, the receiver falls behind, the channel closes or the client
// hangs up (noticed at once; its frames are never parsed). With output_tail, events are taken
// from the channel as they come, held in an EventBacklog, and what is held is sent at each send;
// the session then falls behind only when kMostHeldEvents other events are held. The snapshot
// comes from `snapshots`; the session gives it up when its client leaves first.
boost::asio::awaitable<void> events_session(AppState state, std::shared_ptr<SyncSnapshots> snapshots,
                                            std::shared_ptr<http::WebSocket> ws, StreamOptions options = {});
// The same with snapshots of its own.
boost::asio::awaitable<void> events_session(AppState state, std::shared_ptr<http::WebSocket> ws);

// The most Output events of one run an `output_tail` may keep.
inline constexpr std::int64_t kMostOutputTail = 100000;

// Registers GET "/xyz/events": with `?log_tail=N` (as the execution-record routes take it) each
// Sync task's log is its last N entries and its count (SyncTextWriter); with `?lines=1` events
// are framed as Framing::lines; with `?positions=1` Output events carry their positions; with
// `?output_tail=N` (1 to kMostOutputTail) a run's output is coalesced for a client behind on it
// (StreamOptions). A value that does not read is refused with 400 naming it, before the upgrade.
void add_events_route(http::Router& router, AppState state);

}  // namespace zub::handlers
