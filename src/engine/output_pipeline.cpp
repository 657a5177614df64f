#include "engine/output_pipeline.hpp"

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

}  // namespace output_pipeline_impl

void PipelineState::add_pending(std::vector<ParsedLogEntry> entries) {
  entries_added.fetch_add(entries.size());
  MutexLock lock(mutex);
  digest.add_all(entries);
  if (record_gone.load()) return;
  for (auto& entry : entries) {
    pending_bytes += output_pipeline_impl::text_bytes(entry);
    pending_logs.push_back(std::move(entry));
  }
  waiting_bytes.store(pending_bytes);
}

std::vector<ParsedLogEntry> PipelineState::take_pending() {
  MutexLock lock(mutex);
  std::vector<ParsedLogEntry> out(std::make_move_iterator(pending_logs.begin()),
                                  std::make_move_iterator(pending_logs.end()));
  pending_logs = {};
  pending_bytes = 0;
  waiting_bytes.store(0);
  return out;
}

std::vector<ParsedLogEntry> PipelineState::take_batch() {
  MutexLock lock(mutex);
  std::size_t n = 0;
  for (std::size_t bytes = 0; n < pending_logs.size() && n < kMaxLogBatch; ++n) {
    bytes += output_pipeline_impl::text_bytes(pending_logs[n]);
    if (n > 0 && bytes > kMaxLogBatchBytes) break;
  }
  std::vector<ParsedLogEntry> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    pending_bytes -= std::min(pending_bytes, output_pipeline_impl::text_bytes(pending_logs.front()));
    batch.push_back(std::move(pending_logs.front()));
    pending_logs.pop_front();
  }
  if (pending_logs.empty()) pending_logs = {};  // a drained backlog gives its blocks back
  waiting_bytes.store(pending_bytes);
  new_entry_count.store(pending_logs.size());
  return batch;
}

void PipelineState::put_back(std::vector<ParsedLogEntry> batch) {
  const std::size_t n = batch.size();
  {
    MutexLock lock(mutex);
    for (const auto& e : batch) pending_bytes += output_pipeline_impl::text_bytes(e);
    pending_logs.insert(pending_logs.begin(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
    waiting_bytes.store(pending_bytes);
  }
  new_entry_count.fetch_add(n);
}

bool PipelineState::full_batch_waiting() const {
  return new_entry_count.load() >= kMaxLogBatch || waiting_bytes.load() >= kMaxLogBatchBytes;
}

bool PipelineState::backlogged() {
  MutexLock lock(mutex);
  return pending_logs.size() >= kMaxPendingEntries || pending_bytes >= kMaxPendingBytes;
}

// ---- batches ------------------------------------------------------------------------------

void append_log_batch(const std::shared_ptr<PipelineState>& state, std::vector<ParsedLogEntry> batch) {
  if (!batch.empty()) {
    auto appended = state->store->append_execution_log_entries(state->record_id, batch);
    if (!appended && !appended.error().gone)
      appended = state->store->append_execution_log_entries(state->record_id, batch);
    if (!appended && appended.error().gone) {
      // The record or its todo was deleted (by an import, say): nothing of this run can be stored
      // any more, and its agent is ended (the run's end says so, in one line).
      const bool first = !state->record_gone.exchange(true);
      (void)state->take_pending();
      if (first && state->on_record_gone) state->on_record_gone();
    } else if (!appended) {
      // Keep the entries, in front of those added since, for the next flush or the run's end.
      state->put_back(std::move(batch));
    } else {
      state->entries_stored.fetch_add(batch.size());
      state->last_write_end.store(output_pipeline_impl::steady_now());
    }
  }
  state->flush_in_flight.store(false);
  // A full batch already waiting (output faster than the writes) goes now, not at the next entry.
  if (state->full_batch_waiting() && !state->flush_in_flight.exchange(true))
    start_batch_writer(state, state->take_batch());
}

void start_batch_writer(const std::shared_ptr<PipelineState>& state, std::vector<ParsedLogEntry> batch) {
  state->append_handles.add();
  state->runtime.post_blocking([state, batch = std::move(batch)]() mutable {
    append_log_batch(state, std::move(batch));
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

boost::asio::awaitable<void> wait_for_room(const std::shared_ptr<PipelineState>& state) {
  namespace asio = boost::asio;
  if (!state->backlogged()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = std::chrono::milliseconds(1);
  while (state->backlogged()) {
    // A write under way, or one started now (a batch that failed waits here for its retry).
    if (!state->flush_in_flight.exchange(true)) start_batch_writer(state, state->take_batch());
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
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

// Hands on the entries of one read at once: one lock, one batch trigger, one send of its events
// (`events`, in the order they arose) and one look at the backlog per read, never per line.
boost::asio::awaitable<void> hand_on(ReaderContext& ctx, std::vector<ParsedLogEntry>& entries,
                                     std::vector<ExecEvent>& events) {
  auto& state = ctx.state;
  if (!entries.empty()) {
    const std::size_t added = entries.size();
    state->add_pending(std::move(entries));
    batch_trigger(state, added);
  }
  entries.clear();
  send_events(ctx.tx, std::move(events));
  events.clear();
  co_await wait_for_room(state);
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
    std::optional<std::string> session_id;
    for (const std::string_view raw : lines) {
      const std::string_view line = utf8_text(raw, repaired);
      if (!session_id_found) {
        session_id = ctx.executor->extract_session_id(line);
        session_id_found = session_id.has_value();
      }
      if (auto entry = ctx.executor->parse_output_line(line)) entries.push_back(std::move(*entry));
    }
    if (session_id) {
      std::function<void()> write = [&] { (void)store.update_execution_record_session_id(record_id, *session_id); };
      co_await run_blocking(state->runtime, std::move(write));
    }
    // The events of the batch in the order they arose: an entry's todo list and statistics
    // before its Output. The record keeps the batch's last todo list.
    std::optional<std::string> progress_text;
    for (const auto& entry : entries) {
      if (auto items = try_extract_todo_progress(entry)) {
        progress_text = json::encode(*items);
        events.emplace_back(events::TodoProgress{ctx.task_id, std::move(*items)});
      }
      ++stdout_entry_count;
      const ExecutionStats stats = state->count_entry(entry);
      if (is_tool_entry(entry.type) || stdout_entry_count % 10 == 0)
        events.emplace_back(events::Stats{ctx.task_id, stats});
      events.emplace_back(events::Output{ctx.task_id, entry});
    }
    if (progress_text) {
      std::function<void()> write = [&] {
        (void)store.update_execution_record_todo_progress(record_id, *progress_text);
      };
      co_await run_blocking(state->runtime, std::move(write));
    }
    co_await hand_on(ctx, entries, events);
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
      events.emplace_back(events::Output{ctx.task_id, *entry});
      entries.push_back(std::move(*entry));
    }
    co_await hand_on(ctx, entries, events);
  }
  co_return;
}

}  // namespace zub
