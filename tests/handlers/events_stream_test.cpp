// The event stream's optional forms, in process: Output events with their positions in the
// run's stored log (across a Sync taken with log_tail, and with identical lines), a run's output
// coalesced for a client behind on it, line-framed events that any line splitter reads one per
// line, and the query values refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/executor_registry.hpp"
#include "common/broadcast.hpp"
#include "db/todo.hpp"
#include "engine/task_manager.hpp"
#include "handlers/events.hpp"
#include "handlers/events_backlog.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace zub::events_stream_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test::eventually;

// The lines of a line-framed message ("\n" between events).
std::vector<std::string> split_lines(const std::string& frame) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = frame.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(frame.substr(start, end - start));
  lines.push_back(frame.substr(start));
  return lines;
}

// The events of a stream's message, one JSON object per line.
std::vector<Json> events_of(const std::string& frame) {
  std::vector<Json> out;
  for (const auto& line : split_lines(frame)) out.push_back(Json::parse(line));
  return out;
}

// The entry of an Output event or of a stored log as one comparable text.
std::string entry_text(const Json& entry) {
  return entry.at("timestamp").get<std::string>() + " " + entry.at("type").get<std::string>() + " " +
         entry.at("content").get<std::string>();
}

ExecEvent output(const std::string& task, std::optional<std::int64_t> position, const std::string& content = "x") {
  return events::Output{task, ParsedLogEntry{"2026-12-18T10:00:00.000Z", "text", content}, position};
}

// ---- the query ----------------------------------------------------------------------------------

// A value of positions or output_tail that does not read is refused with 400 naming it, before
// the upgrade; good values are taken with the stream's other keys.
TEST(EventsQueryTest, BadValuesAreRefusedNamingTheKey) {
  test::InProcessApp app;
  test::TestServer server(app.routes());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"positions=2", "positions"},
      {"positions=", "positions"},
      {"positions=yes", "positions"},
      {"positions=1&positions=1", "positions"},
      {"output_tail=0", "output_tail"},
      {"output_tail=100001", "output_tail"},
      {"output_tail=-1", "output_tail"},
      {"output_tail=", "output_tail"},
      {"output_tail=1.5", "output_tail"},
      {"output_tail=5&output_tail=5", "output_tail"},
      {"lines=1&log_tail=5&positions=1&output_tail=x", "output_tail"},
  };
  for (const auto& [query, key] : refused) {
    SCOPED_TRACE(query);
    test::WsClient ws(server.port(), "/xyz/events?" + query);
    EXPECT_EQ(ws.response().status, 400);
    EXPECT_NE(ws.response().body.find(key), std::string::npos) << ws.response().body;
  }
  for (const char* query : {"positions=0", "positions=1", "output_tail=1", "output_tail=100000",
                            "lines=1&log_tail=5000&positions=1&output_tail=200"}) {
    SCOPED_TRACE(query);
    test::WsClient ws(server.port(), std::string("/xyz/events?") + query);
    EXPECT_EQ(ws.response().status, 101);
    EXPECT_TRUE(ws.read_text().has_value());  // the Sync
  }
}

// ---- the forms of an event --------------------------------------------------------------------

// An Output's position is its last member only when asked for; each form is written once for all
// the clients that ask for it, and a form that changes nothing is the plain text itself.
TEST(EventFormTest, PositionsAndLineSafeTextsAreWrittenOncePerEvent) {
  const SentEvent stored(output("t", 41, "a\u2028b"));
  const SentEvent shown(output("t", std::nullopt));
  const SentEvent started(events::Started{"t", 1, "todo", "claudecode"});
  const std::string plain = event_json(output("t", 41, "a\u2028b"));
  EXPECT_EQ(stored.json(), plain);
  EXPECT_EQ(stored.text({}), plain);
  EXPECT_EQ(stored.text({.positions = true}), plain.substr(0, plain.size() - 1) + R"(,"position":41})");
  EXPECT_EQ(stored.text({.line_safe = true}), R"({"type":"Output","task_id":"t","entry":{"timestamp":)"
                                              R"("2026-12-18T10:00:00.000Z","type":"text","content":"a\u2028b"}})");
  EXPECT_EQ(stored.text({.positions = true, .line_safe = true}),
            R"({"type":"Output","task_id":"t","entry":{"timestamp":)"
            R"("2026-12-18T10:00:00.000Z","type":"text","content":"a\u2028b"},"position":41})");
  EXPECT_EQ(&stored.text({.positions = true}), &stored.text({.positions = true}));
  EXPECT_EQ(&shown.text({.positions = true, .line_safe = true}), &shown.json());
  EXPECT_EQ(&started.text({.positions = true, .line_safe = true}), &started.json());
}

// ---- line framing ---------------------------------------------------------------------------

// The line breaks of Python's str.splitlines and of most editors.
std::vector<std::string> split_unicode_lines(const std::string& text) {
  static const std::vector<std::string> breaks = {"\r\n", "\n",   "\r",       "\v",     "\f",    "\x1c",
                                                  "\x1d", "\x1e", "\xC2\x85", "\u2028", "\u2029"};
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    bool broke = false;
    for (const auto& b : breaks) {
      if (text.compare(i, b.size(), b) == 0) {
        lines.push_back(line);
        line.clear();
        i += b.size();
        broke = true;
        break;
      }
    }
    if (!broke) line += text[i++];
  }
  lines.push_back(line);
  return lines;
}

// U+2028 and U+2029 in output: with lines=1 each event is one line for "\n" and for a Unicode line
// splitter alike, and reads back as the same entry; without lines=1 the frames are as before.
TEST(LineFramedEventsTest, LineSeparatorsInOutputLeaveOneEventPerLine) {
  test::InProcessApp app;
  test::TestServer server(app.routes());
  test::WsClient lines(server.port(), "/xyz/events?lines=1&positions=1");
  test::WsClient frames(server.port(), "/xyz/events");
  ASSERT_TRUE(lines.read_text() && frames.read_text());  // the Syncs
  const std::vector<std::string> contents = {"a\u2028b", "\u2029", "plain", "c\u2028\u2029d\ne", "\u2028\u2028"};
  std::vector<ExecEvent> events;
  for (std::size_t i = 0; i < contents.size(); ++i)
    events.push_back(output("t", static_cast<std::int64_t>(i), contents[i]));
  std::vector<ExecEvent> sent = events;
  send_events(app.state.tx, sent);

  std::vector<std::string> got;
  while (got.size() < contents.size()) {
    auto frame = lines.read_text();
    ASSERT_TRUE(frame) << got.size();
    const auto by_newline = split_lines(*frame);
    EXPECT_EQ(split_unicode_lines(*frame), by_newline);
    got.insert(got.end(), by_newline.begin(), by_newline.end());
  }
  ASSERT_EQ(got.size(), contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Json event = Json::parse(got[i]);
    EXPECT_EQ(event.at("entry").at("content"), contents[i]);
    EXPECT_EQ(event.at("position"), i);
  }
  for (const auto& e : events) EXPECT_EQ(frames.read_text().value_or("none"), event_json(e));
}

// ---- output coalesced for a client behind -----------------------------------------------------

// A WebSocket whose sends `on_send` sees (and may act in) before they complete.
class FakeWebSocket : public http::WebSocket {
 public:
  explicit FakeWebSocket(std::string query) { request_.query = std::move(query); }
  std::function<void(std::size_t index)> on_send;
  std::vector<std::string> frames;

  const http::Request& request() const override { return request_; }
  boost::asio::awaitable<bool> send_text(std::string text) override {
    frames.push_back(std::move(text));
    if (on_send) on_send(frames.size() - 1);
    co_return true;
  }
  boost::asio::awaitable<void> wait_closed() override { co_return; }
  boost::asio::awaitable<void> wait_hung_up() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  bool closed() const override { return false; }

 private:
  http::Request request_;
};

// Runs one session over the fake until `frames` frames were sent (true) or it ended (false).
bool run_session(test::InProcessApp& app, const std::shared_ptr<FakeWebSocket>& ws, handlers::StreamOptions options,
                 const std::vector<ExecEvent>& first, std::size_t frames) {
  boost::asio::io_context ioc;
  std::atomic<bool> ended{false};
  auto snapshots = std::make_shared<handlers::SyncSnapshots>(app.state);
  boost::asio::co_spawn(ioc, handlers::events_session(app.state, snapshots, ws, options),
                        [&](std::exception_ptr) { ended = true; });
  std::atomic<std::size_t> sent{0};
  auto counted = ws->on_send;
  ws->on_send = [&, counted](std::size_t i) {
    if (counted) counted(i);
    sent = i + 1;
  };
  std::thread loop([&] { ioc.run_for(std::chrono::seconds(60)); });
  EXPECT_TRUE(eventually([&] { return app.state.tx->receiver_count() > 0; }));
  for (const auto& e : first) send_event(app.state.tx, e);
  const bool reached = eventually([&] { return sent >= frames || ended; }, std::chrono::seconds(30));
  ioc.stop();
  loop.join();
  return reached && !ended;
}

// While a send is in flight the events keep coming: of a run's output only the last output_tail
// are sent, after one Skipped in the place of the first left out, and every other event, and an
// Output that is not stored, keeps its place; a run with no more than output_tail is untouched.
TEST(OutputTailTest, OutputHeldBehindASendIsCoalescedAndOtherEventsKeepTheirOrder) {
  test::InProcessApp app;
  auto ws = std::make_shared<FakeWebSocket>("");
  std::vector<ExecEvent> burst;
  for (int p = 0; p < 10; ++p) burst.push_back(output("r", p));
  burst.push_back(events::Started{"x", 2, "other", "claudecode"});
  burst.push_back(output("y", 0));
  for (int p = 10; p < 15; ++p) burst.push_back(output("r", p));
  burst.push_back(events::TodoProgress{"r", {}});
  burst.push_back(events::Stats{"r", ExecutionStats{1, 2, 3}});
  burst.push_back(events::Finished{"x", 2, "other", "claudecode", true, std::string("done")});
  for (int p = 15; p < 20; ++p) burst.push_back(output("r", p));
  burst.push_back(output("y", 1));
  burst.push_back(output("r", std::nullopt, "Executor finished"));
  burst.push_back(events::Finished{"r", 1, "chatty", "claudecode", true, std::string("done")});
  const std::vector<ExecEvent> copy = burst;
  // The burst comes while the first event is being sent (frame 1, after the Sync).
  ws->on_send = [&](std::size_t i) {
    if (i == 1) {
      std::vector<ExecEvent> events = copy;
      send_events(app.state.tx, events);
    }
  };
  handlers::StreamOptions options;
  options.framing = handlers::Framing::lines;
  options.positions = true;
  options.output_tail = 3;
  ASSERT_TRUE(run_session(app, ws, options, {events::Started{"r", 1, "chatty", "claudecode"}}, 3));
  ASSERT_EQ(ws->frames.size(), 3u);

  const SentEvent started_r(events::Started{"r", 1, "chatty", "claudecode"});
  EXPECT_EQ(ws->frames[1], started_r.json());
  const auto text = [](const ExecEvent& e) { return SentEvent(e).text({.positions = true, .line_safe = true}); };
  const std::vector<std::string> expected = {
      R"({"type":"Skipped","task_id":"r","count":17})",
      text(burst[10]),  // Started x
      text(burst[11]),  // y 0
      text(burst[17]),  // TodoProgress r
      text(burst[18]),  // Stats r
      text(burst[19]),  // Finished x
      text(output("r", 17)),
      text(output("r", 18)),
      text(output("r", 19)),
      text(output("y", 1)),
      text(output("r", std::nullopt, "Executor finished")),
      text(burst.back()),  // Finished r
  };
  EXPECT_EQ(split_lines(ws->frames[2]), expected);
}

// The backlog alone, through many of one run's lines left out (past the point where their empty
// places are dropped): the marks count them exactly, the others keep their places, and a run with
// no more than the tail held loses nothing.
TEST(EventBacklogTest, KeepsEachRunsLastLinesAndEveryOtherEventInOrder) {
  handlers::EventBacklog backlog(3);
  const auto sent = [](ExecEvent e) { return std::make_shared<const SentEvent>(std::move(e)); };
  std::vector<std::string> expected_others;
  for (int p = 0; p < 20000; ++p) {
    backlog.push(sent(output("r", p)));
    if (p % 1000 == 0) {
      backlog.push(sent(events::Stats{"r", ExecutionStats{static_cast<std::uint64_t>(p), 0, 0}}));
      expected_others.push_back(
          SentEvent(events::Stats{"r", ExecutionStats{static_cast<std::uint64_t>(p), 0, 0}}).json());
    }
    if (p == 10) backlog.push(sent(output("y", 0)));
  }
  backlog.push(sent(output("r", std::nullopt, "end")));
  EXPECT_EQ(backlog.kept_events(), expected_others.size() + 1);
  std::vector<std::string> got;
  for (const auto& item : backlog.take())
    got.push_back(item.event ? item.event->json() : handlers::EventBacklog::skipped_json(item));
  EXPECT_TRUE(backlog.empty());
  std::vector<std::string> expected = {R"({"type":"Skipped","task_id":"r","count":19997})"};
  expected.push_back(expected_others[0]);
  expected.push_back(SentEvent(output("y", 0)).json());
  expected.insert(expected.end(), expected_others.begin() + 1, expected_others.end());
  for (int p = 19997; p < 20000; ++p) expected.push_back(SentEvent(output("r", p)).json());
  expected.push_back(SentEvent(output("r", std::nullopt, "end")).json());
  EXPECT_EQ(got, expected);

  // A generation with no more than the tail of each run keeps everything.
  for (int p = 0; p < 3; ++p) backlog.push(sent(output("r", 20000 + p)));
  const auto kept = backlog.take();
  ASSERT_EQ(kept.size(), 3u);
  for (const auto& item : kept) EXPECT_TRUE(item.event);
}

// A client that does not read beside a run printing far more than the channel holds keeps its
// session: once it reads it gets the other run's start and end, the chatty run's last lines and
// its end, and the Skipped marks account for every line it did not get.
TEST(OutputTailTest, AClientThatReadsLateBesideAChattyRunKeepsItsSession) {
  test::InProcessApp app;
  test::TestServer server(app.routes());
  test::WsClient ws(server.port(), "/xyz/events?lines=1&positions=1&output_tail=50", {}, 4096);
  ASSERT_EQ(ws.response().status, 101);
  ASSERT_TRUE(ws.read_text());  // the Sync
  constexpr int kLines = 3 * static_cast<int>(kEventChannelCapacity);
  const std::string filler(1024, '.');  // far more than the sockets' buffers hold in all
  std::vector<ExecEvent> events;
  for (int p = 0; p < kLines; ++p) {
    if (p == kLines / 3) events.push_back(events::Started{"x", 2, "other", "claudecode"});
    if (p == 2 * kLines / 3) events.push_back(events::Finished{"x", 2, "other", "claudecode", true, std::nullopt});
    events.push_back(output("r", p, std::to_string(p) + filler));
    if (events.size() >= 500) send_events(app.state.tx, events);
  }
  events.push_back(events::Finished{"r", 1, "chatty", "claudecode", true, std::nullopt});
  send_events(app.state.tx, events);

  std::vector<std::string> order;  // "x started", "x finished", "r finished"
  std::int64_t next = 0;           // the position the next line of r must have, Skipped counted
  std::int64_t lines = 0;
  while (order.size() < 3 || order.back() != "r finished") {
    auto frame = ws.read_text(std::chrono::seconds(30));
    ASSERT_TRUE(frame) << "the session ended after " << lines << " lines";
    for (const Json& e : events_of(*frame)) {
      const std::string type = e.at("type");
      if (type == "Skipped") {
        next += e.at("count").get<std::int64_t>();
      } else if (type == "Output") {
        ASSERT_EQ(e.at("position"), next);
        ++next;
        ++lines;
      } else {
        order.push_back(e.at("task_id").get<std::string>() + (type == "Started" ? " started" : " finished"));
      }
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"x started", "x finished", "r finished"}));
  EXPECT_EQ(next, kLines);
  EXPECT_LT(lines, kLines);
}

// ---- positions of a real run ----------------------------------------------------------------

class RunPositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(fs::path(ZUB_FAKES_DIR) / "fake_agent", dir_.path / "claude");
    ASSERT_TRUE(app_.state.executor_registry->register_by_name("claude_code", (dir_.path / "claude").string()));
    server_ = std::make_unique<test::TestServer>(app_.routes());
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return app_.state.task_manager->get_all_task_infos().empty(); }));
    server_.reset();
    app_.state.runtime.reset();
  }

  // Starts a run of the fake agent following `steps` (its script); the record's id.
  std::int64_t start(const std::vector<std::string>& steps) {
    const fs::path script = dir_.path / ("script-" + std::to_string(++scripts_));
    std::ofstream out(script);
    for (const auto& step : steps) out << step << "\n";
    out.close();
    auto todo = db::create_todo(*app_.state.db, "run", "[[fake:scenario=script;file=" + script.string() + "]]");
    EXPECT_TRUE(todo);
    auto r = test::http_request(server_->port(), "POST", "/xyz/execute", {{"Content-Type", "application/json"}},
                                R"({"todo_id":)" + std::to_string(*todo) + "}");
    const Json answer = Json::parse(r.body);
    EXPECT_TRUE(answer.at("data").is_object()) << r.body;
    return answer.at("data").value("record_id", std::int64_t{0});
  }

  // The record's stored log, once the run has ended.
  std::vector<Json> stored_log(std::int64_t record) {
    auto r = test::http_request(server_->port(), "GET", "/xyz/execution-records/" + std::to_string(record));
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(Json::parse(r.body).at("data").at("logs").get<std::string>()).get<std::vector<Json>>();
  }

  test::TempDir dir_{"zub-events-stream"};
  test::InProcessApp app_;
  std::unique_ptr<test::TestServer> server_;
  int scripts_ = 0;
};

// The same line printed many times at once on both streams, todo lists among them: every stored
// entry comes as one Output whose position is its index in the stored log, in the order of the
// positions; the lines the run shows and does not store carry none.
TEST_F(RunPositionsTest, EveryStoredEntryComesOnceWithItsIndex) {
  test::WsClient ws(server_->port(), "/xyz/events?lines=1&positions=1");
  ASSERT_TRUE(ws.read_text());  // the Sync
  const std::string todo_list =
      R"(1 {"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"TodoWrite",)"
      R"("input":{"todos":[{"id":"1","content":"step","status":"in_progress"}]}}]}})";
  std::vector<std::string> steps;
  for (int i = 0; i < 400; ++i) {
    steps.push_back(i % 2 ? "2 same" : "1 same");
    if (i % 50 == 0) steps.push_back(todo_list);
  }
  steps.push_back("exit 0");
  const std::int64_t record = start(steps);

  std::vector<Json> outputs;
  for (bool finished = false; !finished;) {
    auto frame = ws.read_text(std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    for (Json& e : events_of(*frame)) {
      finished = finished || e.at("type") == "Finished";
      if (e.at("type") == "Output") outputs.push_back(std::move(e));
    }
  }
  const std::vector<Json> log = stored_log(record);
  ASSERT_EQ(log.size(), 408u);
  std::size_t next = 0;
  for (const Json& e : outputs) {
    if (!e.contains("position")) continue;
    ASSERT_EQ(e.at("position"), next);
    EXPECT_EQ(entry_text(e.at("entry")), entry_text(log[next])) << next;
    ++next;
  }
  EXPECT_EQ(next, log.size());
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_FALSE(outputs.front().contains("position"));  // "Starting claudecode"
  EXPECT_FALSE(outputs.back().contains("position"));   // "Executor finished ..."
  EXPECT_EQ(outputs.size(), log.size() + 2);
}

// A client that joins while a run goes, with log_tail: its Sync counts every entry whose Output
// was sent before it joined (stored or not yet), its tail holds the last of them, and from the
// count on every entry comes in the stream once, in order; an Output the Sync already holds is
// known by its position, also when its text is the same as the next one's.
TEST_F(RunPositionsTest, ASyncWithLogTailAndTheStreamMeetExactly) {
  test::WsClient first(server_->port(), "/xyz/events?lines=1&positions=1");
  ASSERT_TRUE(first.read_text());  // the Sync
  // Fewer lines than a batch, after the flusher's first look: they wait in memory for its next one
  // when the second client joins, as a rule (the test holds in any order).
  const std::int64_t record =
      start({"sleep 300", "1 same", "1 same", "2 same", "sleep 1000", "1 same", "2 same", "sleep 600000"});
  for (std::int64_t seen = 0; seen < 3;) {
    auto frame = first.read_text(std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    for (const Json& e : events_of(*frame)) seen += e.contains("position") ? 1 : 0;
  }

  test::WsClient second(server_->port(), "/xyz/events?lines=1&positions=1&log_tail=2");
  auto sync_text = second.read_text(std::chrono::seconds(30));
  ASSERT_TRUE(sync_text);
  const Json sync = Json::parse(*sync_text);
  ASSERT_EQ(sync.at("tasks").size(), 1u) << *sync_text;
  const Json& task = sync.at("tasks")[0];
  const std::int64_t count = task.at("log_count");
  EXPECT_GE(count, 3);
  std::vector<Json> held = Json::parse(task.at("logs").get<std::string>()).get<std::vector<Json>>();
  ASSERT_EQ(held.size(), 2u);
  std::int64_t next = count;
  while (next < 5) {
    auto frame = second.read_text(std::chrono::seconds(30));
    ASSERT_TRUE(frame);
    for (Json& e : events_of(*frame)) {
      if (!e.contains("position")) continue;
      const std::int64_t position = e.at("position");
      if (position < count) continue;  // the Sync holds it
      ASSERT_EQ(position, next);
      held.push_back(e.at("entry"));
      ++next;
    }
  }
  auto stop = test::http_request(server_->port(), "POST", "/xyz/execute/stop", {{"Content-Type", "application/json"}},
                                 R"({"record_id":)" + std::to_string(record) + "}");
  EXPECT_EQ(stop.status, 200) << stop.body;
  ASSERT_TRUE(eventually([&] { return app_.state.task_manager->get_all_task_infos().empty(); }));
  const std::vector<Json> log = stored_log(record);
  ASSERT_EQ(log.size(), 5u);
  ASSERT_EQ(held.size(), static_cast<std::size_t>(5 - count + 2));
  for (std::size_t i = 0; i < held.size(); ++i)
    EXPECT_EQ(entry_text(held[i]), entry_text(log[static_cast<std::size_t>(count) - 2 + i])) << i;
}

}  // namespace zub::events_stream_test
