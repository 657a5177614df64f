#include "handlers/events.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "common/memory_return.hpp"
#include "common/runtime.hpp"
#include "db/execution.hpp"
#include "db/log_elements.hpp"
#include "db/log_reader.hpp"
#include "engine/task_manager.hpp"
#include "handlers/events_backlog.hpp"
#include "handlers/query_number.hpp"

namespace zub::handlers {

namespace asio = boost::asio;

namespace events_impl {

// The task with the logs of its record (its own when there is none or it cannot be read).
void fill_logs(const AppState& state, TaskInfo& task) {
  auto record = db::get_execution_record_by_task_id(*state.db, task.task_id);
  if (!record) {
    ZLOG_DEBUG("zub::handlers", "No execution record found for task_id {}: {}", task.task_id,
               record.error().to_string());
    return;
  }
  if (*record) task.logs = std::move((*record)->logs);
}

// `text`, the last `tail` entries of a log of `count` entries, with the entries of `unstored`
// that the log did not have when it was read: the last `tail` of them all; gives their count.
std::int64_t with_unstored(std::string& text, std::int64_t count, const UnstoredLog& unstored, std::int64_t tail) {
  std::int64_t skip = count - unstored.first;  // the first entries of `unstored` that were stored by then
  if (skip < 0) return count;                  // a log that lost entries: as read
  std::size_t from = unstored.elements.size();
  db::ElementScanner scan;
  scan.feed(unstored.elements, [&](std::int64_t at) {
    if (skip-- == 0) from = static_cast<std::size_t>(at);
    return true;
  });
  if (from == unstored.elements.size()) return count;  // every one was stored by then
  const db::ArrayTail stored = db::array_tail(text, tail);
  std::string joined = "[";
  joined.append(text, stored.begin, stored.end - stored.begin);
  if (stored.end > stored.begin) joined += ',';
  joined.append(unstored.elements, from);
  joined += ']';
  const db::TailText kept = db::tail_of(joined, tail);
  text = kept.whole ? std::move(joined) : "[" + std::string(kept.inner) + "]";
  return unstored.first + scan.count();
}

// The task with the last `tail` entries of its record's log (of its own logs when there is no
// record or it cannot be read); gives the number of all the entries. The entries its run has read
// and not stored yet count as the log's last: every Output sent before this call is then in the
// text or before it, and the next Output's position is the count given.
std::int64_t fill_log_tail(const AppState& state, TaskInfo& task, std::int64_t tail) {
  // Asked before the record is read: what it leaves out is stored by then.
  const std::optional<UnstoredLog> unstored = state.task_manager->unstored_log(task.task_id);
  auto record = db::get_execution_record_by_task_id(*state.db, task.task_id, db::RecordLogs::left_out);
  if (record && *record) {
    db::LogReader reader(*state.db, (*record)->id, db::LogReader::kPartBytes, tail);
    std::string text;
    for (;;) {
      auto more = reader.next([&text](std::string_view part) { text += part; });
      if (!more) {
        ZLOG_DEBUG("zub::handlers", "The log of task_id {} could not be read: {}", task.task_id,
                   more.error().to_string());
        break;
      }
      if (!*more) {
        task.logs = std::move(text);
        return unstored ? with_unstored(task.logs, reader.entries(), *unstored, tail) : reader.entries();
      }
    }
  } else if (!record) {
    ZLOG_DEBUG("zub::handlers", "No execution record found for task_id {}: {}", task.task_id,
               record.error().to_string());
  }
  const db::TailText own = db::tail_of(task.logs, tail);
  if (!own.whole) task.logs = "[" + std::string(own.inner) + "]";
  return own.count;
}

// What return_free_memory is told when the last session has ended.
constexpr std::size_t kSessionsMemoryHint = 16 * 1024 * 1024;

// Counts a session among the users of its snapshots for as long as it lives.
class CountedSession {
 public:
  explicit CountedSession(SyncSnapshots& snapshots) : snapshots_(snapshots) { snapshots_.session_began(); }
  ~CountedSession() { snapshots_.session_ended(); }
  CountedSession(const CountedSession&) = delete;
  CountedSession& operator=(const CountedSession&) = delete;

 private:
  SyncSnapshots& snapshots_;
};

}  // namespace events_impl

std::vector<TaskInfo> running_tasks_snapshot(const AppState& state) {
  auto tasks = state.task_manager->get_all_task_infos();
  for (auto& task : tasks) events_impl::fill_logs(state, task);
  return tasks;
}

namespace events_impl {

std::shared_ptr<const std::string> piece(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The text as the inside of a JSON string (escaped, without the quotes).
std::string escaped(std::string_view text) {
  std::string quoted = json::encode(std::string(text));
  return quoted.substr(1, quoted.size() - 2);
}

// A log's pieces are joined into one once there are this many.
constexpr std::size_t kMostLogPieces = 64;

}  // namespace events_impl

std::optional<SyncText> SyncTextWriter::write(const AppState& state, const std::function<bool()>& wanted) {
  using events_impl::piece;
  auto tasks = state.task_manager->get_all_task_infos();
  const std::string empty = event_json(ExecEvent{events::Sync{}});  // {"type":"Sync","tasks":[]}
  SyncText text;
  text.push_back(piece(empty.substr(0, empty.size() - 2)));
  std::map<std::string, LogPrefix> logs;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (wanted && !wanted()) return std::nullopt;
    TaskInfo& task = tasks[i];
    if (tail_) {
      // {"task_id":...,"logs":"  then the tail, escaped  then ","log_count":N}
      const std::int64_t count = events_impl::fill_log_tail(state, task, *tail_);
      const std::string log = std::exchange(task.logs, std::string());
      std::string head = i > 0 ? "," : "";
      json::encode_to(head, task);
      head.resize(head.size() - 2);
      head += events_impl::escaped(log);
      head += R"(","log_count":)" + std::to_string(count) + "}";
      text.push_back(piece(std::move(head)));
      continue;
    }
    events_impl::fill_logs(state, task);
    const std::string log = std::exchange(task.logs, std::string());
    // {"task_id":...,"logs":"  then the log, escaped  then "}
    std::string head = i > 0 ? "," : "";
    json::encode_to(head, task);
    head.resize(head.size() - 2);
    text.push_back(piece(std::move(head)));

    const std::string_view all(log);
    const std::size_t size = all.ends_with(']') ? all.size() - 1 : all.size();
    const std::hash<std::string_view> hash;
    SyncText pieces;
    auto before = logs_.find(task.task_id);
    if (before != logs_.end() && before->second.size <= size &&
        before->second.pieces.size() < events_impl::kMostLogPieces &&
        hash(all.substr(0, before->second.size)) == before->second.hash) {
      for (const auto& p : before->second.pieces) {
        auto kept = p.lock();
        if (!kept) {
          pieces.clear();
          break;
        }
        pieces.push_back(std::move(kept));
      }
    }
    if (!pieces.empty()) {  // unchanged: shared, and what was added since
      if (size > before->second.size) {
        pieces.push_back(piece(events_impl::escaped(all.substr(before->second.size, size - before->second.size))));
      }
    } else {
      pieces.push_back(piece(events_impl::escaped(all.substr(0, size))));
    }
    text.insert(text.end(), pieces.begin(), pieces.end());
    text.push_back(piece(events_impl::escaped(all.substr(size)) + "\"}"));
    logs.insert_or_assign(task.task_id, LogPrefix{size, hash(all.substr(0, size)), {pieces.begin(), pieces.end()}});
  }
  text.push_back(piece(empty.substr(empty.size() - 2)));
  logs_ = std::move(logs);  // the tasks that have ended are forgotten
  return text;
}

// ---- SyncSnapshots ---------------------------------------------------------------------------

// One session waiting for a snapshot: the text is handed over through a channel of one place,
// made on the session's executor. The builder holds it weakly: a session that has left is gone.
struct SyncSnapshots::Waiter {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<const SyncText>)>;
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
};

namespace events_impl {

bool anyone_waits(const std::vector<std::weak_ptr<SyncSnapshots::Waiter>>& waiters) {
  for (const auto& w : waiters) {
    if (!w.expired()) return true;
  }
  return false;
}

// How many events a session takes from the channel per write at most.
constexpr std::size_t kRelayBatch = 1024;

// What a session with output_tail lets wait to go to its client beyond what the client's side of
// the connection holds.
constexpr std::size_t kMostUnsentBytes = 32 * 1024;

// The texts one after the other with a line break between each two, as the pieces of one text.
std::shared_ptr<const http::TextPieces> as_lines(std::vector<std::shared_ptr<const std::string>> texts) {
  static const auto line_break = std::make_shared<const std::string>("\n");
  auto pieces = std::make_shared<http::TextPieces>();
  pieces->reserve(texts.size() * 2);
  for (auto& text : texts) {
    if (!pieces->empty()) pieces->push_back(line_break);
    pieces->push_back(std::move(text));
  }
  return pieces;
}

}  // namespace events_impl

SyncSnapshots::SyncSnapshots(const AppState& state, std::optional<std::int64_t> log_tail)
    : writer_(log_tail), runtime_(state.runtime) {
  state_.db = state.db;
  state_.task_manager = state.task_manager;
}

asio::awaitable<std::shared_ptr<const SyncText>> SyncSnapshots::get() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    MutexLock lock(mutex_);
    if (next_.size() >= 64) std::erase_if(next_, [](const auto& w) { return w.expired(); });
    next_.push_back(waiter);
    if (!building_) start();
  }
  auto [ec, text] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec ? nullptr : text;
}

std::size_t SyncSnapshots::built() const {
  MutexLock lock(mutex_);
  return built_;
}

void SyncSnapshots::session_began() {
  MutexLock lock(mutex_);
  ++sessions_;
}

void SyncSnapshots::session_ended() {
  {
    MutexLock lock(mutex_);
    if (--sessions_ > 0) return;
  }
  // Enough to make it trim: what many clients took is far more than its threshold.
  if (auto runtime = runtime_.lock())
    runtime->post_blocking([] { return_free_memory(events_impl::kSessionsMemoryHint); });
}

// One task on the blocking pool builds snapshots until nobody waits for the next one.
void SyncSnapshots::start() {
  auto runtime = runtime_.lock();
  if (!runtime) return;  // shutting down: the sessions end with their connections
  building_ = true;
  runtime->post_blocking([self = shared_from_this()] {
    for (;;) {
      std::vector<std::weak_ptr<Waiter>> waiters;
      {
        MutexLock lock(self->mutex_);
        if (self->next_.empty()) {
          self->building_ = false;
          return;
        }
        waiters.swap(self->next_);
      }
      self->build(waiters);
    }
  });
}

void SyncSnapshots::build(const std::vector<std::weak_ptr<Waiter>>& waiters) {
  std::shared_ptr<const SyncText> text;
  bool done = false;
  try {
    if (events_impl::anyone_waits(waiters)) {
      auto json = writer_.write(state_, [&waiters] { return events_impl::anyone_waits(waiters); });
      if (json) {
        text = std::make_shared<const SyncText>(std::move(*json));
        done = true;
      }
    }
  } catch (const std::exception& e) {  // the sessions go on without a snapshot (no Sync frame)
    ZLOG_ERROR("zub::handlers", "Building the snapshot of the running executions failed: {}", e.what());
  }
  if (done) {
    MutexLock lock(mutex_);
    ++built_;
  }
  for (const auto& w : waiters) {
    if (auto waiter = w.lock()) waiter->channel.try_send(boost::system::error_code(), text);
  }
}

// ---- the session -----------------------------------------------------------------------------

namespace events_impl {

// The texts of `batch` in `form` (none for an event whose text could not be written), each owning
// its event.
std::vector<std::shared_ptr<const std::string>> texts_of(std::vector<SentEventPtr>& batch, EventForm form) {
  std::vector<std::shared_ptr<const std::string>> texts;
  texts.reserve(batch.size());
  for (auto& event : batch) {
    const std::string* text = &event->text(form);
    if (!text->empty()) texts.emplace_back(std::move(event), text);  // owns the event, points at its text
  }
  return texts;
}

// Sends `texts` framed as the client asked; false when the send failed.
asio::awaitable<bool> send_framed(http::WebSocket& ws, std::vector<std::shared_ptr<const std::string>> texts,
                                  Framing framing) {
  if (texts.empty()) co_return true;
  if (framing == Framing::lines) co_return co_await ws.send_text_pieces(as_lines(std::move(texts)));
  co_return co_await ws.send_texts(std::move(texts));
}

using EventReceiver = BroadcastReceiver<SentEventPtr>;

// The next events of the channel into `batch` (emptied first): those ready, else the first that
// come. False once the client has hung up, the channel closed, the receiver fell behind or the
// wait was cancelled. `ready` (when given) tells whether they were there at once.
asio::awaitable<bool> next_events(EventReceiver& rx, http::WebSocket& ws, std::vector<SentEventPtr>& batch,
                                  bool* ready = nullptr) {
  batch.clear();
  auto got = rx.try_receive_many(batch, kRelayBatch);
  if (ready) *ready = got.has_value();
  if (!got && got.error().kind == RecvError::Kind::empty) {
    using namespace asio::experimental::awaitable_operators;
    auto woken = co_await (rx.receive_many(batch, kRelayBatch) || ws.wait_hung_up());
    if (woken.index() == 1) co_return false;  // the client hung up
    got = std::move(std::get<0>(woken));
  }
  co_return got.has_value();
}

// Relays every event ready at each wake-up, one send after the other.
asio::awaitable<void> relay_in_turn(EventReceiver& rx, http::WebSocket& ws, const StreamOptions& options,
                                    EventForm form) {
  std::vector<SentEventPtr> batch;
  while (co_await next_events(rx, ws, batch))
    if (!co_await send_framed(ws, texts_of(batch, form), options.framing)) co_return;
}

// What the two halves of a session with output_tail share, on the session's thread.
struct Held {
  explicit Held(std::size_t output_tail) : backlog(output_tail) {}
  EventBacklog backlog;
  broadcast_detail::Wakeup wakeup;  // the backlog has something new
};

// Takes every event from the channel as it comes into the backlog; returns when the client hangs
// up, the channel closes, the receiver falls behind or more than kMostHeldEvents are held.
asio::awaitable<void> take_events(EventReceiver& rx, http::WebSocket& ws, Held& held) {
  std::vector<SentEventPtr> batch;
  bool ready = false;
  while (co_await next_events(rx, ws, batch, &ready)) {
    // More may be ready: let a send that has completed go on first.
    if (ready) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (auto& event : batch) held.backlog.push(std::move(event));
    if (held.backlog.kept_events() > kMostHeldEvents) co_return;  // a client that does not read
    held.wakeup.notify();
  }
}

// Sends the Sync, then whatever the backlog holds at each send, until a send fails.
asio::awaitable<void> send_held(SyncSnapshots& snapshots, http::WebSocket& ws, Held& held, const StreamOptions& options,
                                EventForm form) {
  if (auto text = co_await snapshots.get()) (void)co_await ws.send_text_pieces(std::move(text));
  for (;;) {
    if (held.backlog.empty()) {
      if (!co_await held.wakeup.wait()) co_return;
      continue;
    }
    std::vector<std::shared_ptr<const std::string>> texts;
    for (auto& item : held.backlog.take()) {
      if (!item.event) {
        std::string mark = EventBacklog::skipped_json(item);
        texts.push_back(std::make_shared<const std::string>(form.line_safe ? line_safe_json(mark) : std::move(mark)));
        continue;
      }
      const std::string* text = &item.event->text(form);
      if (!text->empty()) texts.emplace_back(std::move(item.event), text);
    }
    if (!co_await send_framed(ws, std::move(texts), options.framing)) co_return;
  }
}

}  // namespace events_impl

asio::awaitable<void> events_session(AppState state, std::shared_ptr<SyncSnapshots> snapshots,
                                     std::shared_ptr<http::WebSocket> ws, StreamOptions options) {
  using namespace asio::experimental::awaitable_operators;
  const events_impl::CountedSession counted(*snapshots);
  const EventForm form{options.positions, options.framing == Framing::lines};
  // Subscribe before the snapshot so that nothing published from now on is lost.
  auto rx = state.tx->subscribe();
  if (options.output_tail) {
    // A client that reads slowly holds the sends back at once, so what waits for it is coalesced
    // here rather than queued in frames it would read late.
    ws->limit_unsent(events_impl::kMostUnsentBytes);
    // The events are taken as they come from now on, also while the snapshot is made and sent.
    events_impl::Held held(*options.output_tail);
    co_await (events_impl::take_events(rx, *ws, held) || events_impl::send_held(*snapshots, *ws, held, options, form));
    co_return;
  }
  auto sync = co_await (snapshots->get() || ws->wait_hung_up());
  if (sync.index() == 1) co_return;  // the client left before its snapshot was ready
  if (auto text = std::move(std::get<0>(sync))) (void)co_await ws->send_text_pieces(std::move(text));
  // Every event ready is written per wake-up, as one batch of frames; each event's JSON is
  // written once for all clients and shared with the writes.
  co_await events_impl::relay_in_turn(rx, *ws, options, form);
}

asio::awaitable<void> events_session(AppState state, std::shared_ptr<http::WebSocket> ws) {
  auto snapshots = std::make_shared<SyncSnapshots>(state);
  co_await events_session(std::move(state), std::move(snapshots), std::move(ws));
}

namespace events_impl {

// The snapshots of the sessions, one set per `log_tail` asked (none: whole logs), made at the
// first session that asks. Past kMostTails values, a session with a new one gets snapshots of its
// own.
class SnapshotsByTail {
 public:
  explicit SnapshotsByTail(AppState state) : state_(std::move(state)) {}

  std::shared_ptr<SyncSnapshots> get(std::optional<std::int64_t> tail) {
    MutexLock lock(mutex_);
    auto found = by_tail_.find(tail);
    if (found != by_tail_.end()) return found->second;
    auto made = std::make_shared<SyncSnapshots>(state_, tail);
    if (by_tail_.size() < kMostTails) by_tail_.emplace(tail, made);
    return made;
  }

 private:
  static constexpr std::size_t kMostTails = 16;
  const AppState state_;
  Mutex mutex_;
  std::map<std::optional<std::int64_t>, std::shared_ptr<SyncSnapshots>> by_tail_ GUARDED_BY(mutex_);
};

}  // namespace events_impl

namespace events_impl {

// The "output_tail" key of a query string, a decimal number from 1 to kMostOutputTail, none when
// absent; a repeated key is an error.
Expected<std::optional<std::int64_t>, json::Error> parse_output_tail_query(std::string_view query) {
  return parse_query_key<std::int64_t>(
      query, "output_tail", [](std::string_view text) -> Expected<std::int64_t, std::string> {
        auto number = parse_decimal<std::int64_t>(text);
        if (number && *number > kMostOutputTail)
          return unexpected("number too large: at most " + std::to_string(kMostOutputTail));
        if (number && *number < 1) return unexpected(std::string("number too small: at least 1"));
        return number;
      });
}

// What the query asks of the stream and of its Sync (log_tail), or the first key that does not
// read.
struct StreamQuery {
  std::optional<std::int64_t> log_tail;
  StreamOptions options;
};
Expected<StreamQuery, json::Error> parse_stream_query(std::string_view query) {
  StreamQuery asked;
  ZUB_ASSIGN_OR_RETURN(asked.log_tail, parse_log_tail_query(query));
  ZUB_ASSIGN_OR_RETURN(const bool lines, parse_flag_query(query, "lines"));
  asked.options.framing = lines ? Framing::lines : Framing::one_per_frame;
  ZUB_ASSIGN_OR_RETURN(asked.options.positions, parse_flag_query(query, "positions"));
  ZUB_ASSIGN_OR_RETURN(const auto output_tail, parse_output_tail_query(query));
  if (output_tail) asked.options.output_tail = static_cast<std::size_t>(*output_tail);
  return asked;
}

}  // namespace events_impl

void add_events_route(http::Router& router, AppState state) {
  auto snapshots = std::make_shared<events_impl::SnapshotsByTail>(state);
  http::add_websocket(
      router, "/xyz/events",
      [state = std::move(state), snapshots = std::move(snapshots)](std::shared_ptr<http::WebSocket> ws) {
        // The check below has refused a request whose query does not read.
        auto asked = events_impl::parse_stream_query(ws->request().query).value_or(events_impl::StreamQuery{});
        return events_session(state, snapshots->get(asked.log_tail), std::move(ws), asked.options);
      },
      [](const http::Request& req) -> std::optional<http::Response> {
        auto asked = events_impl::parse_stream_query(req.query);
        if (!asked) return http::query_rejection(asked.error().to_string());
        return std::nullopt;
      });
}

}  // namespace zub::handlers
