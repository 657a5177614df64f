// One execution's output: stream readers, batch writers (one at a time, on the blocking pool), the
// flusher, statistics and batch text. PipelineState is shared (std::shared_ptr) and says how each
// member is guarded; readers and flusher run on the execution's run thread (run_executor of
// common/runtime_asio.hpp: an io_context of its own, run by that one thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapters/code_executor.hpp"
#include "common/broadcast.hpp"
#include "common/mutex.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "engine/exec_event.hpp"
#include "engine/execution_store.hpp"
#include "engine/task_manager.hpp"

namespace zub {

// The flusher's period.
inline constexpr std::chrono::seconds kLogFlushInterval{3};
// A batch is taken once this many entries have been added since the last take.
inline constexpr std::uint64_t kLogBatchSize = 5;
// After a write, the next batch of one run waits this long (unless a full batch is waiting), so
// that a run printing fast makes a few larger writes rather than one per few lines: every write
// takes the database's write lock, which the API's writes wait for.
inline constexpr std::chrono::milliseconds kLeastBatchGap{100};
// At most this many entries go into one write, so that a run whose output outpaces the database
// never has one write hold a large part of its log; the rest follows in the next writes.
inline constexpr std::size_t kMaxLogBatch = 5000;
// And at most about this many bytes of text (never less than one entry): the buffers of one write
// (its elements' text, SQLite's record) then stay below the allocator's mapping threshold
// (common/memory_return.cpp) and are reused from write to write, not mapped and faulted in anew.
// Above the text of one whole read of the pipe (common/process.cpp), so a run printing fast
// writes a read's entries in one write: each write has a fixed cost (the hand-over to the
// blocking pool, the write turn, the commit's locks, the wake-up of the reader), about a tenth of
// the whole per line when a read's text was cut in two.
inline constexpr std::size_t kMaxLogBatchBytes = std::size_t{240} << 10;
// The entries waiting to be written are bounded: past this many, or this many bytes of text, a
// reader stops reading the agent's output until a write has taken some (the agent then waits on
// its full pipe); nothing is dropped. At most two writes' worth: when the writes cannot keep up (a
// machine busier than its cores, many chatty runs), what is left to write once an agent has
// ended is no more than two writes and a read, so its run ends soon after it.
inline constexpr std::size_t kMaxPendingEntries = 2 * kMaxLogBatch;
inline constexpr std::size_t kMaxPendingBytes = std::size_t{320} << 10;

// The entries as one compact JSON array, keys in the order timestamp, type, content, usage,
// tool_name, tool_input_json, absent optional fields left out.
std::string serialize_log_batch(const std::vector<ParsedLogEntry>& entries);

// The entries as stored texts, in order, cut into pieces of at most kMaxLogBatch entries and
// kMaxLogBatchBytes of their own texts (never less than one entry); with `as_written`, each piece
// also keeps the entries as json::encode writes them.
std::vector<LogText> log_texts(const std::vector<ParsedLogEntry>& entries, bool as_written);
// Appends `piece` to `to`, as if their entries had been written as one (as_written kept only
// while both have it).
void append_log_text(LogText& to, LogText&& piece);

// A batch taken from the entries waiting, shared with the snapshots of what is not stored yet.
using TakenBatch = std::shared_ptr<const LogText>;

// Counts tasks that are running and lets one coroutine wait until none is. add() and done() may
// be called from any thread; wait() by one coroutine at a time.
class TaskGroup {
 public:
  void add(std::size_t n = 1);
  void done();
  std::size_t running() const;
  boost::asio::awaitable<void> wait();

 private:
  mutable Mutex mutex_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  broadcast_detail::Wakeup wakeup_;
};

// Runs `task` on `executor` now; `group` (already counted by the caller) learns when it has
// ended, also by an exception, which is dropped.
void spawn_in_group(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::shared_ptr<TaskGroup> group);

struct PipelineState {
  PipelineState(Runtime& rt, std::shared_ptr<ExecutionStore> st, std::int64_t record,
                LogDigest run_digest = LogDigest(FinalResultRule::last_text_or_result))
      : runtime(rt), store(std::move(st)), record_id(record), digest(std::move(run_digest)) {}

  Runtime& runtime;  // outlives every execution it runs
  const std::shared_ptr<ExecutionStore> store;
  const std::int64_t record_id;

  // The texts of the entries added by the readers and not yet taken into a batch (log_texts:
  // each read's entries are written once, by their reader), in the order added, with their
  // number of entries and bytes. A batch whose append failed twice is put back at the front.
  Mutex mutex;
  std::deque<LogText> pending_logs GUARDED_BY(mutex);
  std::size_t pending_entries GUARDED_BY(mutex) = 0;
  std::size_t pending_bytes GUARDED_BY(mutex) = 0;
  std::atomic<std::size_t> waiting_bytes{0};  // pending_bytes as of its last change, read without the lock
  // Every entry added, in the same order: what the end of the run makes its result of.
  LogDigest digest GUARDED_BY(mutex);
  // The position in the run's stored log of the next entry added (the number added so far).
  std::int64_t next_position GUARDED_BY(mutex) = 0;
  // The batches taken for a write (and the run's last entries, taken for its end) that are not
  // known to be stored yet, oldest first, and the number of entries known to be stored: the
  // entries of `taken` and then of pending_logs are those from that position on.
  std::deque<TakenBatch> taken GUARDED_BY(mutex);
  std::int64_t stored_entries GUARDED_BY(mutex) = 0;

  std::atomic<std::uint64_t> new_entry_count{0};  // entries added since the last take
  std::atomic<std::uint64_t> entries_added{0};    // entries added in all
  std::atomic<std::uint64_t> entries_stored{0};   // entries of the batches written
  std::atomic<bool> flush_in_flight{false};       // a batch is taken and its writer not finished
  std::atomic<std::int64_t> last_write_end{0};    // steady-clock nanoseconds when the last write succeeded
  std::atomic<bool> record_gone{false};           // the record or its todo no longer exists: entries are not kept
  // A batch was stored: the record has its first chunk, and texts added later need no as_written.
  std::atomic<bool> batch_stored{false};
  // The agent has exited: what is left of its output is the end of the run, written in the
  // ending lane (common/work_lane.hpp).
  std::atomic<bool> agent_exited{false};
  // Called once, by the batch writer that first finds the record or its todo gone. Set before the
  // readers start; not changed afterwards.
  std::function<void()> on_record_gone;
  TaskGroup append_handles;  // batch writers started and not finished

  // Statistics of every entry of the run so far, from both streams.
  std::atomic<std::uint64_t> tool_calls{0};
  std::atomic<std::uint64_t> conversation_turns{0};
  std::atomic<std::uint64_t> thinking_count{0};

  // Counts `entry` into the run's statistics and gives them; by exact entry type:
  // "tool"/"tool_use"/"tool_call" are tool calls, "text"/"result"/"assistant" conversation turns,
  // "thinking" thinking steps.
  ExecutionStats count_entry(const ParsedLogEntry& entry);
  // The statistics of every entry counted.
  ExecutionStats stats() const;
  // Adds the entries of one read, in order: their texts are written here, the lock taken once.
  // Gives the position of the first in the run's stored log (the others follow it): entries are
  // stored in the order they are added, so a reader that sends their events before it next
  // suspends sends every Output in the order of its position.
  std::int64_t add_pending(const std::vector<ParsedLogEntry>& entries);
  // Every entry waiting, as one text (none waiting: no entries).
  LogText take_pending();
  // The same for the run's end, whose write stores them: until then unstored_log still has them.
  LogText take_rest();
  // The first pieces waiting, at most kMaxLogBatch entries and kMaxLogBatchBytes of text (at
  // least one piece), as one text, kept in `taken` until stored() or put_back(); new_entry_count
  // becomes the number left waiting. Costs no more than the batch taken.
  TakenBatch take_batch();
  // A taken batch was stored.
  void stored(const TakenBatch& batch);
  // Puts a batch whose write failed back in front of the entries waiting.
  void put_back(const TakenBatch& batch);
  // The entries added and not known to be stored, with the position of the first: a reader who
  // reads the stored log after this call finds every entry before them there, and every entry
  // added before this call either there or here. Copies their texts under the lock.
  UnstoredLog unstored_log();
  // More entries wait than kMaxPendingEntries or kMaxPendingBytes allow.
  bool backlogged();
  // A whole batch (kMaxLogBatch entries or kMaxLogBatchBytes) waits. Takes no lock.
  bool full_batch_waiting() const;
};

// What the readers of one execution share.
struct ReaderContext {
  std::string task_id;
  std::shared_ptr<CodeExecutor> executor;
  std::shared_ptr<EventSender> tx;
  std::shared_ptr<PipelineState> state;
  std::vector<SentEventPtr> sent_last;  // the events of the reader's last read, kept until its next
};

// Reads the agent's standard output to its end: session id, entries, todo progress, live
// statistics, batches, Output events. Lines that are not UTF-8 are repaired with U+FFFD. What one
// read of the pipe brings is handled as one batch: its entries are added together and its events
// sent together, in the order they arose (an entry's todo list, then Stats for a tool entry and
// every tenth stdout entry, then its Output, with the entry's position); its session id and
// todo-list writes go before them, and before its entries are added, so that nothing suspends the
// reader between the adding and the sending (the other reader of the run then cannot add entries
// in between, and Output events go in the order of their positions).
boost::asio::awaitable<void> stdout_reader(LineReader reader, ReaderContext ctx);

// Reads the agent's standard error to its end: one entry per line ("stderr" when the adapter
// has none), added a read's batch at a time, Output events with their positions.
boost::asio::awaitable<void> stderr_reader(LineReader reader, ReaderContext ctx);

// After `added` entries were added: takes a batch when five or more entries wait, no write is in
// flight and the last write ended kLeastBatchGap ago or more (at once when a full batch waits).
void batch_trigger(const std::shared_ptr<PipelineState>& state, std::uint64_t added = 1);

// Takes a batch when entries were added since the last take and no write is in flight.
void flush_tick(const std::shared_ptr<PipelineState>& state);

// Returns once the entries waiting are no longer backlogged (at once when they are not), a write
// kept under way meanwhile.
boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<PipelineState>& state);

// Writes `batch` on the blocking pool (append_log_batch); already counted in append_handles.
void start_batch_writer(const std::shared_ptr<PipelineState>& state, TakenBatch batch);

// Appends `batch` to the record, retrying once; a batch that still fails goes back to the front
// of pending_logs for the next flush, unless the record or its todo is gone (then it and every
// later entry are dropped, and on_record_gone is called). Clears flush_in_flight, then starts the next write at once
// when a full batch is waiting. Runs on a blocking thread.
void append_log_batch(const std::shared_ptr<PipelineState>& state, const TakenBatch& batch);

// Stops a log flusher. Used on the flusher's own executor (the execution's run thread).
struct FlusherControl {
  explicit FlusherControl(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
  std::chrono::milliseconds period{kLogFlushInterval};
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

// flush_tick at once and then every control->period until control->stop().
boost::asio::awaitable<void> log_flusher(std::shared_ptr<PipelineState> state, std::shared_ptr<FlusherControl> control);

}  // namespace zub
