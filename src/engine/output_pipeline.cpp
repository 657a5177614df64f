#include "engine/output_pipeline.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "common/utf8.hpp"
#include "common/work_lane.hpp"
#include "db/log_chunks.hpp"
#include "engine/todo_progress.hpp"

namespace zub {
namespace output_pipeline_impl {

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace output_pipeline_impl

std::string serialize_log_batch(const std::vector<ParsedLogEntry>& entries) { return json::encode(entries); }

// ---- TaskGroup ----------------------------------------------------------------------------

void TaskGroup::add(std::size_t n) {
  MutexLock lock(mutex_);
  running_ += n;
}

void TaskGroup::done() {
  bool idle = false;
  {
    MutexLock lock(mutex_);
    idle = --running_ == 0;
  }
  if (idle) wakeup_.notify();
}

std::size_t TaskGroup::running() const {
  MutexLock lock(mutex_);
  return running_;
}

boost::asio::awaitable<void> TaskGroup::wait() {
  while (running() != 0) {
    const bool woken = co_await wakeup_.wait();
    if (!woken) break;  // cancelled
  }
  co_return;
}

void spawn_in_group(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                    std::shared_ptr<TaskGroup> group) {
  boost::asio::co_spawn(executor, std::move(task), [group = std::move(group)](std::exception_ptr) { group->done(); });
}

// ---- PipelineState ------------------------------------------------------------------------

ExecutionStats PipelineState::count_entry(const ParsedLogEntry& entry) {
  if (is_tool_entry(entry.type)) {
    tool_calls.fetch_add(1);
  } else if (is_answer_entry(entry.type)) {
    conversation_turns.fetch_add(1);
  } else if (is_thinking_entry(entry.type)) {
    thinking_count.fetch_add(1);
  }
  return stats();
}

ExecutionStats PipelineState::stats() const {
  return ExecutionStats{tool_calls.load(), conversation_turns.load(), thinking_count.load()};
}

namespace output_pipeline_impl {

std::size_t text_bytes(const ParsedLogEntry& e) {
  return e.content.size() + e.type.size() + e.timestamp.size() + (e.tool_name ? e.tool_name->size() : 0) +
         (e.tool_input_json ? e.tool_input_json->size() : 0);
}

// One piece of log_texts: the entries in merged form, or through their JSON text when they hold
// what only the general writer writes (usage figures).
LogText piece_text(std::span<const ParsedLogEntry> entries, std::size_t bytes, bool as_written) {
  LogText piece;
  piece.entries = entries.size();
  piece.bytes = bytes;
  auto written = [&] {
    std::string out;
    for (const auto& e : entries) {
      if (!out.empty()) out += ',';
      json::encode_to(out, e);
    }
    return out;
  };
  if (auto elements = db::merged_elements(entries)) {
    piece.elements = std::move(*elements);
    piece.element_count = static_cast<std::int64_t>(entries.size());  // one object per entry
    if (as_written) piece.as_written = written();
    return piece;
  }
  std::string text = written();
  db::LogPiece merged = db::log_piece("[" + text + "]");
  if (merged.batch_error)
    ZLOG_WARN("zub::engine", "{} log entries cannot be stored: {}", entries.size(), *merged.batch_error);
  piece.elements = std::move(merged.elements);
  piece.element_count = merged.entries;
  if (as_written) piece.as_written = std::move(text);
  return piece;
}

}  // namespace output_pipeline_impl

std::vector<LogText> log_texts(const std::vector<ParsedLogEntry>& entries, bool as_written) {
  std::vector<LogText> out;
  std::size_t first = 0;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t more = output_pipeline_impl::text_bytes(entries[i]);
    if (i > first && (i - first == kMaxLogBatch || bytes + more > kMaxLogBatchBytes)) {
      out.push_back(output_pipeline_impl::piece_text({entries.data() + first, i - first}, bytes, as_written));
      first = i;
      bytes = 0;
    }
    bytes += more;
  }
  if (first < entries.size())
    out.push_back(
        output_pipeline_impl::piece_text({entries.data() + first, entries.size() - first}, bytes, as_written));
  return out;
}

void append_log_text(LogText& to, LogText&& piece) {
  if (piece.entries == 0) return;
  if (to.entries == 0) {
    to = std::move(piece);
    return;
  }
  if (!piece.elements.empty()) {
    if (!to.elements.empty()) to.elements += ',';
    to.elements += piece.elements;
  }
  if (to.as_written && piece.as_written) {
    if (!to.as_written->empty() && !piece.as_written->empty()) *to.as_written += ',';
    *to.as_written += *piece.as_written;
  } else {
    to.as_written.reset();
  }
  if (to.element_count && piece.element_count)
    *to.element_count += *piece.element_count;
  else
    to.element_count.reset();
  to.entries += piece.entries;
  to.bytes += piece.bytes;
}

std::int64_t PipelineState::add_pending(const std::vector<ParsedLogEntry>& entries) {
  if (entries.empty()) return 0;
  entries_added.fetch_add(entries.size());
  // Written before the lock is taken; a batch stored meanwhile only makes as_written unneeded.
  std::vector<LogText> texts;
  if (!record_gone.load()) texts = log_texts(entries, !batch_stored.load());
  MutexLock lock(mutex);
  const std::int64_t first = next_position;
  next_position += static_cast<std::int64_t>(entries.size());
  digest.add_all(entries);
  if (record_gone.load()) return first;
  for (auto& text : texts) {
    pending_entries += text.entries;
    pending_bytes += text.bytes;
    pending_logs.push_back(std::move(text));
  }
  waiting_bytes.store(pending_bytes);
  return first;
}

LogText PipelineState::take_pending() {
  MutexLock lock(mutex);
  LogText out;
  for (auto& piece : pending_logs) append_log_text(out, std::move(piece));
  pending_logs = {};
  pending_entries = 0;
  pending_bytes = 0;
  waiting_bytes.store(0);
  return out;
}

LogText PipelineState::take_rest() {
  LogText rest = take_pending();
  if (rest.entries > 0) {
    MutexLock lock(mutex);
    taken.push_back(std::make_shared<const LogText>(rest));
  }
  return rest;
}

TakenBatch PipelineState::take_batch() {
  MutexLock lock(mutex);
  LogText batch;
  while (!pending_logs.empty()) {
    const LogText& next = pending_logs.front();
    if (batch.entries > 0 &&
        (batch.entries + next.entries > kMaxLogBatch || batch.bytes + next.bytes > kMaxLogBatchBytes))
      break;
    pending_entries -= std::min(pending_entries, next.entries);
    pending_bytes -= std::min(pending_bytes, next.bytes);
    append_log_text(batch, std::move(pending_logs.front()));
    pending_logs.pop_front();
  }
  if (pending_logs.empty()) pending_logs = {};  // a drained backlog gives its blocks back
  waiting_bytes.store(pending_bytes);
  new_entry_count.store(pending_entries);
  auto shared = std::make_shared<const LogText>(std::move(batch));
  if (shared->entries > 0) taken.push_back(shared);
  return shared;
}

void PipelineState::stored(const TakenBatch& batch) {
  MutexLock lock(mutex);
  if (auto it = std::find(taken.begin(), taken.end(), batch); it != taken.end()) {
    stored_entries += static_cast<std::int64_t>(batch->entries);
    taken.erase(it);
  }
}

void PipelineState::put_back(const TakenBatch& batch) {
  const std::size_t n = batch->entries;
  if (n == 0) return;
  {
    MutexLock lock(mutex);
    std::erase(taken, batch);
    pending_entries += n;
    pending_bytes += batch->bytes;
    pending_logs.push_front(*batch);
    waiting_bytes.store(pending_bytes);
  }
  new_entry_count.fetch_add(n);
}

UnstoredLog PipelineState::unstored_log() {
  MutexLock lock(mutex);
  UnstoredLog log;
  log.first = stored_entries;
  const auto add = [&log](const LogText& text) {
    if (text.elements.empty()) return;
    if (!log.elements.empty()) log.elements += ',';
    log.elements += text.elements;
  };
  for (const auto& batch : taken) add(*batch);
  for (const auto& text : pending_logs) add(text);
  return log;
}

bool PipelineState::full_batch_waiting() const {
  return new_entry_count.load() >= kMaxLogBatch || waiting_bytes.load() >= kMaxLogBatchBytes;
}

bool PipelineState::backlogged() {
  MutexLock lock(mutex);
  return pending_entries >= kMaxPendingEntries || pending_bytes >= kMaxPendingBytes;
}

// ---- batches ------------------------------------------------------------------------------

void append_log_batch(const std::shared_ptr<PipelineState>& state, const TakenBatch& batch) {
  if (batch->entries > 0) {
    auto appended = state->store->append_execution_log_text(state->record_id, *batch);
    if (!appended && !appended.error().gone)
      appended = state->store->append_execution_log_text(state->record_id, *batch);
    if (!appended && appended.error().gone) {
      // The record or its todo was deleted (by an import, say): nothing of this run can be stored
      // any more, and its agent is ended (the run's end says so, in one line).
      const bool first = !state->record_gone.exchange(true);
      (void)state->take_pending();
      {
        MutexLock lock(state->mutex);
        state->taken.clear();
      }
      if (first && state->on_record_gone) state->on_record_gone();
    } else if (!appended) {
      // Keep the entries, in front of those added since, for the next flush or the run's end.
      // The next write is left to the next read, the flusher or the wait for room (which waits
      // longer each time): starting it at once would retry a failing database in a busy loop.
      state->put_back(batch);
      state->flush_in_flight.store(false);
      return;
    } else {
      state->stored(batch);
      state->batch_stored.store(true);
      state->entries_stored.fetch_add(batch->entries);
      state->last_write_end.store(output_pipeline_impl::steady_now());
    }
  }
  state->flush_in_flight.store(false);
  // A full batch already waiting (output faster than the writes) goes now, not at the next entry.
  if (state->full_batch_waiting() && !state->flush_in_flight.exchange(true))
    start_batch_writer(state, state->take_batch());
}

void start_batch_writer(const std::shared_ptr<PipelineState>& state, TakenBatch batch) {
  state->append_handles.add();
  state->runtime.post_blocking([state, batch = std::move(batch)]() mutable {
    ScopedWorkLane lane(state->agent_exited.load() ? WorkLane::ending : WorkLane::background);
    append_log_batch(state, batch);
    state->append_handles.done();
  });
}

void batch_trigger(const std::shared_ptr<PipelineState>& state, std::uint64_t added) {
  const std::uint64_t waiting = state->new_entry_count.fetch_add(added) + added;
  if (waiting < kLogBatchSize) return;
  if (waiting < kMaxLogBatch && !state->full_batch_waiting() &&
      output_pipeline_impl::steady_now() - state->last_write_end.load() <
          std::chrono::duration_cast<std::chrono::nanoseconds>(kLeastBatchGap).count())
    return;
  if (state->flush_in_flight.exchange(true)) return;  // a write is in flight: the entries wait
  start_batch_writer(state, state->take_batch());
}

void flush_tick(const std::shared_ptr<PipelineState>& state) {
  if (state->flush_in_flight.load()) return;
  const std::uint64_t count = state->new_entry_count.exchange(0);
  if (count == 0) return;
  if (state->flush_in_flight.exchange(true)) {
    state->new_entry_count.fetch_add(count);  // a reader took a batch in between
    return;
  }
  start_batch_writer(state, state->take_batch());
}

namespace output_pipeline_impl {
// How often, at most, a reader waiting for room looks again: a write of a batch takes about this
// long, so a longer pause would leave the writer idle with the agent waiting.
constexpr std::chrono::milliseconds kRoomRecheck{5};
}  // namespace output_pipeline_impl

boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<PipelineState>& state) {
  using output_pipeline_impl::kRoomRecheck;
  namespace asio = boost::asio;
  if (!state->backlogged()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (state->backlogged()) {
    // A write under way, or one started now (a batch that failed waits here for its retry).
    if (!state->flush_in_flight.exchange(true)) start_batch_writer(state, state->take_batch());
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, kRoomRecheck);
  }
  co_return;
}

boost::asio::awaitable<void> log_flusher(std::shared_ptr<PipelineState> state,
                                         std::shared_ptr<FlusherControl> control) {
  namespace asio = boost::asio;
  auto next = std::chrono::steady_clock::now();
  while (!control->stopped) {
    flush_tick(state);
    next += control->period;
    control->timer.expires_at(next);
    co_await control->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return;
}

// ---- readers ------------------------------------------------------------------------------

namespace output_pipeline_impl {

// The line as UTF-8 text: bytes that are not UTF-8 become U+FFFD (kept in `repaired`) and
// reading goes on.
std::string_view utf8_text(std::string_view raw, std::string& repaired) {
  if (is_valid_utf8(raw)) return raw;
  repaired = decode_utf8_lossy(std::string(raw));
  return repaired;
}

// Hands on one read at once, its `added` entries already added (add_pending, which writes their
// text): one batch trigger, one send of its events (`events`, in the order they arose; the
// entries moved into them) and one look at the backlog per read, never per line.
boost::asio::awaitable<void> hand_on(ReaderContext& ctx, std::size_t added, std::vector<ExecEvent>& events) {
  auto& state = ctx.state;
  if (added > 0) batch_trigger(state, added);
  // The last read's events have been taken by now, as a rule: let go of here, on the reader's
  // side, where they were made.
  ctx.sent_last.clear();
  send_events(ctx.tx, events, &ctx.sent_last);
  co_await wait_for_room(state);
}

}  // namespace output_pipeline_impl

namespace output_pipeline_impl {

// The entries of one read of standard output, appended to `entries`; the session id when this
// read holds the first one.
std::optional<std::string> parse_stdout(const ReaderContext& ctx, const std::vector<std::string_view>& lines,
                                        std::vector<ParsedLogEntry>& entries, bool& session_id_found,
                                        std::string& repaired) {
  std::optional<std::string> session_id;
  for (const std::string_view raw : lines) {
    const std::string_view line = utf8_text(raw, repaired);
    if (!session_id_found) {
      session_id = ctx.executor->extract_session_id(line);
      session_id_found = session_id.has_value();
    }
    if (auto entry = ctx.executor->parse_output_line(line)) entries.push_back(std::move(*entry));
  }
  return session_id;
}

// The todo lists of one read's entries, with the index of the entry each came from, in order.
using ReadProgress = std::vector<std::pair<std::size_t, std::vector<TodoItem>>>;
ReadProgress read_progress(const std::vector<ParsedLogEntry>& entries) {
  ReadProgress progress;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto items = try_extract_todo_progress(entries[i])) progress.emplace_back(i, std::move(*items));
  }
  return progress;
}

// The events of one read's entries in the order they arose, an entry's todo list and statistics
// before its Output (the entries and lists are moved into them); the first entry is at `position`.
void stdout_events(const ReaderContext& ctx, std::vector<ParsedLogEntry>& entries, ReadProgress& progress,
                   std::int64_t position, std::vector<ExecEvent>& events, std::uint64_t& stdout_entry_count) {
  auto next_progress = progress.begin();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    if (next_progress != progress.end() && next_progress->first == i) {
      events.emplace_back(events::TodoProgress{ctx.task_id, std::move(next_progress->second)});
      ++next_progress;
    }
    ++stdout_entry_count;
    const ExecutionStats stats = ctx.state->count_entry(entry);
    if (is_tool_entry(entry.type) || stdout_entry_count % 10 == 0)
      events.emplace_back(events::Stats{ctx.task_id, stats});
    events.emplace_back(events::Output{ctx.task_id, std::move(entry), position + static_cast<std::int64_t>(i)});
  }
}

}  // namespace output_pipeline_impl

boost::asio::awaitable<void> stdout_reader(LineReader reader, ReaderContext ctx) {
  using namespace output_pipeline_impl;
  auto& state = ctx.state;
  auto& store = *state->store;
  const std::int64_t record_id = state->record_id;
  std::uint64_t stdout_entry_count = 0;
  bool session_id_found = false;
  std::vector<std::string_view> lines;
  std::vector<ParsedLogEntry> entries;
  std::vector<ExecEvent> events;
  std::string repaired;

  while (co_await reader.read_lines(lines)) {
    const std::optional<std::string> session_id = parse_stdout(ctx, lines, entries, session_id_found, repaired);
    if (session_id) {
      std::function<void()> write = [&] { (void)store.update_execution_record_session_id(record_id, *session_id); };
      co_await run_blocking(state->runtime, std::move(write));
    }
    ReadProgress progress = read_progress(entries);
    if (!progress.empty()) {
      const std::string progress_text = json::encode(progress.back().second);
      std::function<void()> write = [&] {
        (void)store.update_execution_record_todo_progress(record_id, progress_text);
      };
      co_await run_blocking(state->runtime, std::move(write));
    }
    // From here to the send in hand_on nothing suspends.
    const std::int64_t position = state->add_pending(entries);
    stdout_events(ctx, entries, progress, position, events, stdout_entry_count);
    const std::size_t added = entries.size();
    entries.clear();
    co_await hand_on(ctx, added, events);
  }
  co_return;
}

boost::asio::awaitable<void> stderr_reader(LineReader reader, ReaderContext ctx) {
  using namespace output_pipeline_impl;
  std::vector<std::string_view> lines;
  std::vector<ParsedLogEntry> entries;
  std::vector<ExecEvent> events;
  std::string repaired;
  while (co_await reader.read_lines(lines)) {
    for (const std::string_view raw : lines) {
      const std::string_view line = utf8_text(raw, repaired);
      auto entry = ctx.executor->parse_stderr_line(line);
      if (!entry) entry = ParsedLogEntry::create("stderr", std::string(line));
      ctx.state->count_entry(*entry);
      entries.push_back(std::move(*entry));
    }
    std::int64_t position = ctx.state->add_pending(entries);
    for (auto& entry : entries) events.emplace_back(events::Output{ctx.task_id, std::move(entry), position++});
    const std::size_t added = entries.size();
    entries.clear();
    co_await hand_on(ctx, added, events);
  }
  co_return;
}

}  // namespace zub
