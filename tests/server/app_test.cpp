// In-process tests of the server's application: JSON bodies and the body limit through the
// assembled route table, the event stream's snapshot and relay, handler-error conversion and
// the todo lookup, the data folder and the log level.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/broadcast.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "handlers/events.hpp"
#include "handlers/routes.hpp"
#include "http/body.hpp"
#include "server/app.hpp"
#include "server/run_server.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/in_process_app.hpp"

namespace zub::server::app_test {

struct TitleBody {
  std::string title;
};

}  // namespace zub::server::app_test

template <>
struct zub::json::Describe<zub::server::app_test::TitleBody> {
  static constexpr std::string_view name = "UpdateTodoRequest";
  static constexpr auto fields = std::make_tuple(field("title", &zub::server::app_test::TitleBody::title));
};

namespace zub::server::app_test {

namespace fs = std::filesystem;
using handlers::app_routes;
using handlers::AppState;
using handlers::events_session;
using handlers::from_db_error;
using handlers::SharedConfig;

// The state of a server over an in-memory database.
using StateFixture = test::InProcessApp;

// The route table with one more route that reads its body through ApiJson.
http::Router routes_with_json_route(const StateFixture& f) {
  auto router = app_routes(f.state);
  router.put("/xyz/probe/{id}", [](http::Request& req) {
    auto body = http::ApiJson<TitleBody>::from_request(req);
    if (!body) return body.error().into_response();
    return http::ok_json(static_cast<std::int64_t>(body->value.title.size()));
  });
  return router;
}

TEST(AppTest, JsonBodyRejectionsAndTheBodyLimit) {
  StateFixture f;
  test::TestServer server(routes_with_json_route(f));
  test::HttpClient client(server.port());
  const test::HeaderList json = {{"Content-Type", "application/json"}};
  const auto envelope = [](const std::string& message) {
    return R"({"code":40002,"data":null,"message":)" + nlohmann::json(message).dump() + "}";
  };

  struct Case {
    test::HeaderList headers;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"Content-Type", "text/plain"}}, R"({"title":"x"})", "Expected request with `Content-Type: application/json`"},
      {json, "", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {json, R"({"title": 5})",
       "Failed to deserialize the JSON body into the target type: title: invalid type: integer `5`, expected a "
       "string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = client.request("PUT", "/xyz/probe/1", c.headers, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, envelope(c.message)) << c.body;
  }

  // A body of exactly the limit is read; one byte more is refused.
  const std::string frame_start = R"({"title":")";
  const std::string frame_end = R"("})";
  std::string at_limit =
      frame_start + std::string(http::kBodyLimit - frame_start.size() - frame_end.size(), 'x') + frame_end;
  ASSERT_EQ(at_limit.size(), 10485760u);
  auto read = client.request("PUT", "/xyz/probe/1", json, at_limit);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, R"({"code":0,"data":)" + std::to_string(http::kBodyLimit - 12) + R"(,"message":"ok"})");
  at_limit.insert(frame_start.size(), "y");
  auto over = test::http_request(server.port(), "PUT", "/xyz/probe/1", json, at_limit);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, envelope("Failed to buffer the request body: length limit exceeded"));
}

TEST(AppTest, SyncSnapshotCarriesStoredLogsThenEventsFollow) {
  StateFixture f;
  auto& db = *f.state.db;
  auto todo = db::create_todo(db, "stored", "p");
  ASSERT_TRUE(todo);
  ASSERT_TRUE(db::create_execution_record(db, *todo, "claude -p", "claudecode", "manual", "t-stored", std::nullopt,
                                          std::nullopt));
  auto record = db::get_execution_record_by_task_id(db, "t-stored");
  ASSERT_TRUE(record && *record);
  ASSERT_TRUE(db::append_execution_record_logs(
      db, (*record)->id, R"([{"timestamp":"2026-01-01T00:00:00.000Z","type":"info","content":"hi"}])"));
  const std::string stored_logs = (*db::get_execution_record_by_task_id(db, "t-stored"))->logs;
  ASSERT_NE(stored_logs, "[]");
  f.state.task_manager->register_info("t-stored", TaskInfo{"t-stored", *todo, "stored", "claudecode", "[]"});
  f.state.task_manager->register_info("t-unrecorded", TaskInfo{"t-unrecorded", 9, "no record", "codex", "[]"});

  test::TestServer server(app_routes(f.state));
  test::WsClient ws(server.port(), "/xyz/events");
  ASSERT_EQ(ws.response().status, 101);
  const std::string sync_text = ws.read_text().value_or("null");
  // Written in pieces, read as one frame: the same text as the event's own JSON.
  EXPECT_EQ(sync_text, event_json(ExecEvent{events::Sync{handlers::running_tasks_snapshot(f.state)}}));
  auto sync = nlohmann::json::parse(sync_text);
  ASSERT_EQ(sync["type"], "Sync");
  std::map<std::string, nlohmann::json> tasks;
  for (const auto& t : sync["tasks"]) tasks[t["task_id"].get<std::string>()] = t;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks["t-stored"]["logs"], stored_logs);
  EXPECT_EQ(tasks["t-stored"]["todo_title"], "stored");
  EXPECT_EQ(tasks["t-unrecorded"]["logs"], "[]");

  // Frames from the client are not read and change nothing; events are relayed in order.
  EXPECT_TRUE(ws.send_frame(9, "ping"));
  const std::vector<ExecEvent> sent = {
      events::Started{"t-stored", *todo, "stored", "claudecode"},
      events::Finished{"t-stored", *todo, "stored", "claudecode", true, std::nullopt},
  };
  for (const auto& e : sent) send_event(f.state.tx, e);
  for (const auto& e : sent) EXPECT_EQ(ws.read_text().value_or("none"), event_json(e));
}

// With lines=1 the events come as lines of frames: the same texts, in the same order, with every
// event ready at once in one frame.
TEST(AppTest, EventsFramedAsLinesCarryEachEventOnceInOrder) {
  StateFixture f;
  test::TestServer server(app_routes(f.state));
  test::WsClient ws(server.port(), "/xyz/events?lines=1");
  ASSERT_EQ(ws.response().status, 101);
  EXPECT_EQ(ws.read_text().value_or("none"), event_json(ExecEvent{events::Sync{}}));
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const ExecEvent e =
        events::Output{"t", ParsedLogEntry{"2026-01-01T00:00:00.000Z", "info", "line\n" + std::to_string(i)}};
    expected.push_back(event_json(e));
    send_event(f.state.tx, e);
  }
  std::vector<std::string> got;
  std::size_t frames = 0;
  while (got.size() < expected.size()) {
    auto frame = ws.read_text();
    ASSERT_TRUE(frame) << got.size() << " of " << expected.size();
    ++frames;
    std::size_t start = 0;
    for (std::size_t end; (end = frame->find('\n', start)) != std::string::npos; start = end + 1)
      got.push_back(frame->substr(start, end - start));
    got.push_back(frame->substr(start));
  }
  EXPECT_EQ(got, expected);
  EXPECT_LT(frames, expected.size());
}

// A WebSocket that records frames; `on_send` decides each send's outcome and may act meanwhile.
class FakeWebSocket : public http::WebSocket {
 public:
  std::function<bool(std::size_t index, const std::string& text)> on_send;
  std::vector<std::string> frames;

  const http::Request& request() const override { return request_; }
  boost::asio::awaitable<bool> send_text(std::string text) override {
    frames.push_back(text);
    co_return on_send(frames.size() - 1, text);
  }
  boost::asio::awaitable<void> wait_closed() override { co_return; }
  // The client never hangs up: waits until cancelled.
  boost::asio::awaitable<void> wait_hung_up() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool closed() const override { return false; }

 private:
  http::Request request_;
};

// Runs one session over the fake until it ends (true), or `enough` holds or `timeout` passes
// (false).
bool run_session(StateFixture& f, const std::shared_ptr<FakeWebSocket>& ws, const std::vector<ExecEvent>& events,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20),
                 const std::function<bool()>& enough = nullptr) {
  boost::asio::io_context ioc;
  std::atomic<bool> ended{false};
  boost::asio::co_spawn(ioc, events_session(f.state, ws), [&](std::exception_ptr) { ended = true; });
  std::thread loop([&] { ioc.run_for(timeout); });
  // Publish once the session has subscribed (the channel has no other receiver).
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  constexpr std::chrono::milliseconds poll(1);
  (void)test::eventually([&] { return f.state.tx->receiver_count() > 0; }, left(), poll);
  for (const auto& e : events) send_event(f.state.tx, e);
  (void)test::eventually([&] { return ended.load() || (enough && enough()); }, left(), poll);
  // Enough: a little longer, for a session that would end now to show it.
  if (!ended && enough) (void)test::eventually([&] { return ended.load(); }, std::chrono::milliseconds(200), poll);
  ioc.stop();
  loop.join();
  return ended;
}

ExecEvent started(int n) { return events::Started{"t-" + std::to_string(n), n, "todo", "claudecode"}; }

TEST(EventSessionTest, EndsWhenItFallsBehindOrASendFails) {
  constexpr int kCapacity = static_cast<int>(kEventChannelCapacity);
  const std::string sync = R"({"type":"Sync","tasks":[]})";
  {
    // While the first event is being sent, the channel's capacity and 50 more are published: the
    // receiver has lost events it had not received, so the session ends instead of sending stale ones.
    StateFixture f;
    auto ws = std::make_shared<FakeWebSocket>();
    ws->on_send = [&](std::size_t i, const std::string&) {
      if (i == 1) {
        for (int n = 2; n <= kCapacity + 51; ++n) send_event(f.state.tx, started(n));
      }
      return true;
    };
    ASSERT_TRUE(run_session(f, ws, {started(1)}));
    EXPECT_EQ(ws->frames, (std::vector<std::string>{sync, event_json(started(1))}));
  }
  {
    // A failed Sync send is ignored; the first failed relay ends the session.
    StateFixture f;
    auto ws = std::make_shared<FakeWebSocket>();
    ws->on_send = [](std::size_t i, const std::string&) { return i == 1; };
    ASSERT_TRUE(run_session(f, ws, {started(1), started(2), started(3)}));
    EXPECT_EQ(ws->frames, (std::vector<std::string>{sync, event_json(started(1)), event_json(started(2))}));
  }
  {
    // The channel's capacity behind is still in time: all arrive, and the session keeps waiting.
    StateFixture f;
    auto ws = std::make_shared<FakeWebSocket>();
    std::atomic<std::size_t> sent{0};
    ws->on_send = [&](std::size_t i, const std::string&) {
      if (i == 1) {
        for (int n = 2; n <= kCapacity + 1; ++n) send_event(f.state.tx, started(n));
      }
      ++sent;
      return true;
    };
    const auto all_sent = [&] { return sent == static_cast<std::size_t>(kCapacity) + 2; };
    EXPECT_FALSE(run_session(f, ws, {started(1)}, std::chrono::seconds(20), all_sent));
    ASSERT_EQ(ws->frames.size(), static_cast<std::size_t>(kCapacity) + 2);
    EXPECT_EQ(ws->frames.back(), event_json(started(kCapacity + 1)));
  }
}

TEST(EventSessionTest, ClientThatDoesNotReadIsDroppedAndReadersGetEverything) {
  // Events far larger than the socket buffers: the client that never reads blocks its session's
  // write until the write time-out ends it, while two readers get every event, then Finished.
  StateFixture f;
  http::ServerOptions options;
  // Long enough for a reader of a busy machine, short enough for the test.
  options.websocket_write_timeout = std::chrono::seconds(3);
  test::TestServer server(app_routes(f.state), options);
  // Its receive buffer kept small: the server's send buffer alone cannot hold every event.
  test::WsClient silent(server.port(), "/xyz/events", {}, 4096);
  ASSERT_EQ(silent.response().status, 101);

  constexpr int kEvents = 3000;  // 4 KB each: 12 MB per client
  struct Reader {
    std::atomic<int> outputs{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> connected{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 2; ++i) {
    auto& r = *readers.emplace_back(std::make_unique<Reader>());
    r.thread = std::thread([&r, port = server.port()] {
      test::WsClient ws(port, "/xyz/events");
      r.connected = ws.response().status == 101;
      int expected = 0;
      while (auto text = ws.read_text(std::chrono::seconds(60))) {
        const auto event = nlohmann::json::parse(*text);
        if (event["type"] == "Finished") {
          r.finished = true;
          return;
        }
        // Every entry in order, none twice.
        if (event["type"] == "Output" &&
            event["entry"]["content"] == std::to_string(expected) + std::string(4096, '.')) {
          r.outputs = ++expected;
        }
      }
    });
  }
  ASSERT_TRUE(test::eventually([&] { return f.state.tx->receiver_count() == 3; }));

  // The publisher stays within the channel's capacity of the readers (never of the silent one).
  for (int n = 0; n < kEvents; ++n) {
    send_event(f.state.tx,
               events::Output{"t", ParsedLogEntry::create("text", std::to_string(n) + std::string(4096, '.'))});
    if (n % 50 == 49) {
      ASSERT_TRUE(test::eventually(
          [&] {
            return std::all_of(readers.begin(), readers.end(), [&](const auto& r) { return r->outputs > n - 50; });
          },
          std::chrono::seconds(60), std::chrono::milliseconds(1)));
    }
  }
  send_event(f.state.tx, events::Finished{"t", 1, "todo", "claudecode", true, std::string("done")});
  for (auto& r : readers) {
    r->thread.join();
    EXPECT_TRUE(r->connected);
    EXPECT_EQ(r->outputs, kEvents);
    EXPECT_TRUE(r->finished);
  }
  // The silent client's session ends by the write time-out while it still does not read; the
  // readers have hung up since: their sessions are gone too, without a further event.
  EXPECT_TRUE(test::eventually([&] { return f.state.tx->receiver_count() == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(60)));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(EventSessionTest, ClientsThatHangUpAreReleasedAtOnce) {
  // No event is ever published: each session must notice by itself that its client left.
  StateFixture f;
  test::TestServer server(app_routes(f.state));
  {
    test::WsClient warm_up(server.port(), "/xyz/events");  // the server's threads and pools are up
    ASSERT_TRUE(warm_up.read_text().has_value());
  }
  ASSERT_TRUE(test::eventually([&] { return f.state.tx->receiver_count() == 0; }));
  const std::size_t before = open_descriptors();
  constexpr int kClients = 500;
  for (int i = 0; i < kClients; ++i) {
    test::WsClient ws(server.port(), "/xyz/events");
    ASSERT_EQ(ws.response().status, 101);
    if (i % 2 == 0) {
      ASSERT_TRUE(ws.read_text().has_value());  // half of them take their Sync first
    }
    if (i % 5 == 0) {
      EXPECT_TRUE(ws.send_frame(8, ""));  // a close frame changes nothing by itself
    }
  }
  EXPECT_TRUE(test::eventually([&] { return f.state.tx->receiver_count() == 0; }, std::chrono::seconds(10)))
      << f.state.tx->receiver_count() << " sessions left";
  EXPECT_TRUE(test::eventually([&] { return open_descriptors() <= before + 10; }, std::chrono::seconds(10)))
      << open_descriptors() - before << " more descriptors than before";

  // A client that stays is still served: its Sync, then the events.
  test::WsClient stays(server.port(), "/xyz/events");
  ASSERT_TRUE(stays.read_text().has_value());
  EXPECT_TRUE(stays.send_frame(9, "ping"));
  ASSERT_TRUE(test::eventually([&] { return f.state.tx->receiver_count() == 1; }));
  send_event(f.state.tx, started(1));
  EXPECT_EQ(stays.read_text().value_or("none"), event_json(started(1)));
}

// Holds the only blocking thread of `runtime` until release() (or the end of the scope).
struct BlockedPool {
  explicit BlockedPool(Runtime& runtime) {
    runtime.post_blocking([this] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return released; });
    });
  }
  ~BlockedPool() { release(); }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

std::string joined(const handlers::SyncText& pieces) {
  std::string out;
  for (const auto& p : pieces) out += *p;
  return out;
}

TEST(SyncSnapshotsTest, SessionsThatAskTogetherShareOneSnapshotAndGoneOnesAreNotBuilt) {
  using namespace boost::asio::experimental::awaitable_operators;
  StateFixture f;
  f.state.runtime = std::make_shared<Runtime>(1, 1);  // one blocking thread: a build waits behind it
  auto todo = db::create_todo(f.db(), "t", "p");
  ASSERT_TRUE(todo);
  f.state.task_manager->register_info("t-1", TaskInfo{"t-1", *todo, "t", "claudecode", "[]"});
  auto snapshots = std::make_shared<handlers::SyncSnapshots>(f.state);
  boost::asio::io_context ioc;
  int gave_up = 0;
  auto ask = [&](std::shared_ptr<const handlers::SyncText>& out) {
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out = co_await snapshots->get(); }, boost::asio::detached);
  };
  auto ask_and_leave = [&] {
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          boost::asio::steady_timer soon(ioc, std::chrono::milliseconds(20));
          auto r = co_await (snapshots->get() || soon.async_wait(boost::asio::use_awaitable));
          if (r.index() == 1) ++gave_up;
        },
        boost::asio::detached);
  };
  // Runs `ioc` while the blocking thread is held, then after it is free and has done its work.
  auto run_held = [&] {
    {
      BlockedPool blocked(*f.state.runtime);
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(100));
    }
    std::promise<void> drained;  // queued behind whatever the pool had
    f.state.runtime->post_blocking([&] { drained.set_value(); });
    drained.get_future().wait();
    ioc.restart();
    ioc.run_for(std::chrono::seconds(5));
  };

  // Ten sessions ask while the pool is busy, and three more leave before it is free.
  constexpr int kSessions = 10;
  std::vector<std::shared_ptr<const handlers::SyncText>> texts(kSessions);
  for (auto& t : texts) ask(t);
  for (int i = 0; i < 3; ++i) ask_and_leave();
  run_held();
  EXPECT_EQ(gave_up, 3);
  EXPECT_EQ(snapshots->built(), 1u);
  ASSERT_TRUE(texts[0]);
  EXPECT_EQ(nlohmann::json::parse(joined(*texts[0]))["tasks"][0]["task_id"], "t-1");
  for (const auto& t : texts) EXPECT_EQ(t.get(), texts[0].get());  // one text, shared
  EXPECT_EQ(joined(*texts[0]), event_json(ExecEvent{events::Sync{handlers::running_tasks_snapshot(f.state)}}));

  // Nobody waits any more when the pool is free: nothing is built.
  for (int i = 0; i < 3; ++i) ask_and_leave();
  run_held();
  EXPECT_EQ(gave_up, 6);
  EXPECT_EQ(snapshots->built(), 1u);

  // A snapshot asked for later is begun later: it shows the task registered since.
  f.state.task_manager->register_info("t-2", TaskInfo{"t-2", *todo, "t", "claudecode", "[]"});
  std::shared_ptr<const handlers::SyncText> later;
  ask(later);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(later);
  EXPECT_EQ(nlohmann::json::parse(joined(*later))["tasks"].size(), 2u);
  EXPECT_EQ(snapshots->built(), 2u);
}

TEST(SyncSnapshotsTest, EachTextMatchesTheEventAndSharesTheLogsThatDidNotChange) {
  StateFixture f;
  auto todo = db::create_todo(f.db(), "t", "p");
  ASSERT_TRUE(todo);
  ASSERT_TRUE(db::create_execution_record(f.db(), *todo, "claude -p", "claudecode", "manual", "t-1", std::nullopt,
                                          std::nullopt));
  const auto record_id = (*db::get_execution_record_by_task_id(f.db(), "t-1"))->id;
  f.state.task_manager->register_info("t-1", TaskInfo{"t-1", *todo, "t \"quoted\"", "claudecode", "[]"});
  f.state.task_manager->register_info("t-none", TaskInfo{"t-none", 7, "no record", "codex", "[]"});
  auto entries = [](const std::string& content) {
    return json::encode(std::vector<ParsedLogEntry>{ParsedLogEntry::create("text", content)});
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool shares;  // the previous text's log pieces are reused
  };
  const std::vector<Step> steps = {
      {"empty log", [] {}, false},
      {"first entries",
       [&] { ASSERT_TRUE(db::append_execution_record_logs(f.db(), record_id, entries("one \"1\" \\ é"))); }, true},
      {"no change", [] {}, true},
      {"more entries", [&] { ASSERT_TRUE(db::append_execution_record_logs(f.db(), record_id, entries("two\nlines"))); },
       true},
  };
  handlers::SyncTextWriter writer;
  std::optional<handlers::SyncText> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto text = writer.write(f.state);
    ASSERT_TRUE(text);
    EXPECT_EQ(joined(*text), event_json(ExecEvent{events::Sync{handlers::running_tasks_snapshot(f.state)}}));
    if (before) {
      std::size_t shared = 0;
      for (const auto& p : *text) shared += std::count(before->begin(), before->end(), p);
      EXPECT_EQ(shared > 0, step.shares);
    }
    before = std::move(text);
  }
  // Once no text holds them, the pieces are gone: the next text writes the logs anew.
  std::weak_ptr<const std::string> last = before->back();
  before.reset();
  EXPECT_TRUE(last.expired());
  auto again = writer.write(f.state);
  ASSERT_TRUE(again);
  EXPECT_EQ(joined(*again), event_json(ExecEvent{events::Sync{handlers::running_tasks_snapshot(f.state)}}));
  // Given up as soon as nobody wants it.
  EXPECT_FALSE(writer.write(f.state, [] { return false; }));
}

TEST(AppStateTest, DatabaseErrorsAsHandlerErrors) {
  struct Case {
    db::DbError error;
    http::AppError expected;
  };
  const std::vector<Case> cases = {
      {db::DbError::not_found("Record not found"), http::AppError::NotFound()},
      {db::DbError::from_sqlite(db::DbErrorKind::query, 1, "no such table: x"),
       http::AppError::Internal("Query Error: error returned from database: no such table: x")},
      {db::DbError::not_updated(), http::AppError::Internal("None of the records are updated")},
      {db::DbError{db::DbErrorKind::connection_acquire, "Connection pool timed out", 0},
       http::AppError::Internal("Failed to acquire connection from pool: Connection pool timed out")},
  };
  for (const auto& c : cases) EXPECT_EQ(from_db_error(c.error), c.expected) << c.error.to_string();
}

TEST(AppStateTest, RequireTodoFindsLiveTodosOnly) {
  StateFixture f;
  auto& db = *f.state.db;
  auto id = db::create_todo(db, "write tests", "p");
  auto tag = db::create_tag(db, "urgent", "#ff0000");
  ASSERT_TRUE(id && tag);
  ASSERT_TRUE(db::add_todo_tag(db, *id, *tag));

  auto found = f.state.require_todo(*id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "write tests");
  EXPECT_EQ(found->tag_ids, std::vector<std::int64_t>{*tag});

  EXPECT_EQ(f.state.require_todo(*id + 100).error(), http::AppError::NotFound());
  ASSERT_TRUE(db::delete_todo(db, *id));
  auto deleted = f.state.require_todo(*id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().into_response().body, R"({"code":40001,"data":null,"message":"Not found"})");
}

int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(StartupTest, DataFolderIsCreatedWithItsAncestors) {
  test::TempDir dir("zub-app-test");
  const fs::path& root = dir.path;
  const mode_t mask = ::umask(022);
  ::umask(mask);

  EXPECT_FALSE(create_data_dir((root / "home/.zub/nested").string()));
  EXPECT_EQ(mode_of(root / "home"), 0777 & ~mask);
  EXPECT_EQ(mode_of(root / "home/.zub"), 0700);
  EXPECT_EQ(mode_of(root / "home/.zub/nested"), 0777 & ~mask);
  EXPECT_FALSE(create_data_dir((root / "home/.zub/nested").string())) << "an existing folder is fine";
  std::ofstream(root / "file") << "x";
  EXPECT_TRUE(create_data_dir((root / "file/db").string())) << "a file in the way";
}

TEST(StartupTest, LogLevelWordsAndNumbers) {
  using log::Level;
  const std::vector<std::pair<std::string, Level>> cases = {
      {"WARN", Level::warn},   {"warn", Level::warn}, {"2", Level::warn},       {"1", Level::error},
      {"Error", Level::error}, {"3", Level::info},    {"debug", Level::debug},  {"4", Level::debug},
      {"TRACE", Level::trace}, {"5", Level::trace},   {"verbose", Level::info}, {"", Level::info},
      {"0", Level::info},      {"6", Level::info},    {" warn", Level::info},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(log::parse_level(text), level) << "'" << text << "'";
}

}  // namespace zub::server::app_test
