// The output pipeline: statistics, batch text, batch taking with one write in flight, failed
// appends, the flusher, and the two stream readers over a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "db/log_chunks.hpp"
#include "db/log_elements.hpp"
#include "engine/engine_fixtures.hpp"

namespace zub::pipeline_test {

using namespace zub::engine_test;

ParsedLogEntry numbered(int i) { return ParsedLogEntry::create("text", std::to_string(i)); }

// The entries a text holds, read back.
std::vector<ParsedLogEntry> entries_of(const LogText& text) {
  if (text.entries == 0) return {};
  auto entries = json::decode<std::vector<ParsedLogEntry>>(text.array());
  EXPECT_TRUE(entries.has_value()) << text.array();
  return entries ? *entries : std::vector<ParsedLogEntry>{};
}

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("text: " + std::to_string(i));
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() : runtime_(2, 2), store_(std::make_shared<FakeStore>()) {
    record_ = store_->add_record(1);
    state_ = std::make_shared<PipelineState>(runtime_, store_, record_);
  }

  void add(int i) {
    state_->add_pending({numbered(i)});
    batch_trigger(state_);
  }
  bool idle() {
    return eventually([&] { return state_->append_handles.running() == 0; });
  }
  std::vector<std::string> stored() { return describe(store_->record(record_)->logs); }

  Runtime runtime_;
  std::shared_ptr<FakeStore> store_;
  std::int64_t record_ = 0;
  std::shared_ptr<PipelineState> state_;
};

TEST_F(PipelineTest, StatisticsCountExactTypes) {
  EXPECT_EQ(state_->stats(), (ExecutionStats{0, 0, 0}));
  for (const char* type : {"tool", "tool_use", "tool_call", "Tool_Use", "text", "result", "assistant", "thinking",
                           "Thinking", "stderr", "error"}) {
    state_->count_entry(ParsedLogEntry::create(type, "x"));
  }
  EXPECT_EQ(state_->stats(), (ExecutionStats{3, 3, 1}));
}

TEST(LogBatchText, KeyOrderAndAbsentFields) {
  ParsedLogEntry plain{"2026-12-14T10:00:00.000Z", "text", "héllo \"q\"", std::nullopt, std::nullopt, std::nullopt};
  ParsedLogEntry tool{"2026-12-14T10:00:01.000Z",
                      "tool_use",
                      "c",
                      ExecutionUsage{1, 2, std::nullopt, 3, 0.5, std::nullopt},
                      "Bash",
                      R"({"a":1})"};
  EXPECT_EQ(serialize_log_batch({plain, tool}),
            R"([{"timestamp":"2026-12-14T10:00:00.000Z","type":"text","content":"héllo \"q\""},)"
            R"({"timestamp":"2026-12-14T10:00:01.000Z","type":"tool_use","content":"c","usage":{"input_tokens":1,)"
            R"("output_tokens":2,"cache_read_input_tokens":null,"cache_creation_input_tokens":3,"total_cost_usd":0.5,)"
            R"("duration_ms":null},"tool_name":"Bash","tool_input_json":"{\"a\":1}"}])");
  EXPECT_EQ(serialize_log_batch({}), "[]");
}

// A read's entries are written once, as they are stored: cut into pieces within the batch bounds,
// each the merged form of its entries (through the general writer for usage figures), and while
// asked the entries as json::encode writes them; joined pieces read as the entries in order.
TEST(LogBatchText, ReadsAreWrittenInBoundedPiecesAsTheyAreStored) {
  std::vector<ParsedLogEntry> entries;
  for (std::size_t i = 0; i < kMaxLogBatch + 3; ++i) entries.push_back(numbered(static_cast<int>(i)));
  entries[7].usage = ExecutionUsage{1, 2, std::nullopt, 3, 0.5, 9};  // only the general writer writes it
  entries.push_back(ParsedLogEntry::create("text", std::string(kMaxLogBatchBytes, 'x')));  // alone over the bound
  entries.push_back(numbered(-1));

  const auto pieces = log_texts(entries, true);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].entries, kMaxLogBatch);
  EXPECT_EQ(pieces[1].entries, 3u);
  EXPECT_EQ(pieces[2].entries, 1u);
  EXPECT_EQ(pieces[3].entries, 1u);
  LogText joined;
  std::size_t first = 0;
  for (const auto& piece : pieces) {
    const std::vector<ParsedLogEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(first),
                                           entries.begin() + static_cast<std::ptrdiff_t>(first + piece.entries));
    first += piece.entries;
    const std::string text = json::encode(part);
    EXPECT_EQ(piece.elements, db::log_piece(text).elements);
    // The count stored with the elements, in either writer's form.
    EXPECT_EQ(piece.element_count, db::count_elements(piece.elements));
    ASSERT_TRUE(piece.as_written);
    EXPECT_EQ("[" + *piece.as_written + "]", text);
    EXPECT_LE(piece.bytes, std::max(kMaxLogBatchBytes, piece.entries == 1 ? piece.bytes : 0));
    append_log_text(joined, LogText(piece));
  }
  EXPECT_EQ(joined.entries, entries.size());
  EXPECT_EQ(joined.element_count, static_cast<std::int64_t>(entries.size()));
  EXPECT_EQ(joined.array(), json::encode(entries));  // as written: byte for byte
  EXPECT_EQ(entries_of(joined), entries);

  // Without as_written (a record with chunks already), and joined with a piece that has it.
  auto merged = log_texts({numbered(1), numbered(2)}, false);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged[0].as_written);
  append_log_text(merged[0], std::move(log_texts({numbered(3)}, true)[0]));
  EXPECT_FALSE(merged[0].as_written);
  EXPECT_EQ(describe(entries_of(merged[0])), (std::vector<std::string>{"text: 1", "text: 2", "text: 3"}));
  EXPECT_EQ(merged[0].element_count, 3);
  // A piece whose elements were not counted leaves the joined count unknown (counted when stored).
  LogText uncounted = log_texts({numbered(4)}, false)[0];
  uncounted.element_count.reset();
  append_log_text(merged[0], std::move(uncounted));
  EXPECT_FALSE(merged[0].element_count);
}

TEST_F(PipelineTest, FifthEntryTakesBatchAndEntriesWaitWhileWriteInFlight) {
  store_->close_gate();
  for (int i = 1; i <= 4; ++i) add(i);
  EXPECT_EQ(state_->append_handles.running(), 0u);
  add(5);
  ASSERT_TRUE(store_->wait_appends(1));
  for (int i = 6; i <= 12; ++i) add(i);  // the write is in flight: they wait
  flush_tick(state_);                    // so does the flusher
  EXPECT_EQ(state_->append_handles.running(), 1u);
  store_->open_gate();
  ASSERT_TRUE(idle());
  std::this_thread::sleep_for(kLeastBatchGap);  // the pause after a write
  add(13);                                      // the first entry after the write takes everything waiting
  ASSERT_TRUE(idle());
  flush_tick(state_);  // nothing new
  add(14);
  add(15);
  flush_tick(state_);
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{5, 8, 2}));
  EXPECT_EQ(stored(), numbers(1, 15));
  EXPECT_EQ(state_->take_pending().entries, 0u);
}

// Output that outpaces the writes never makes one write hold a large part of the log: what
// waits goes in writes of at most kMaxLogBatch entries, the full ones one after another.
TEST_F(PipelineTest, ABacklogIsWrittenInBoundedBatchesOneAfterAnother) {
  store_->close_gate();
  for (int i = 1; i <= 5; ++i) add(i);
  ASSERT_TRUE(store_->wait_appends(1));
  const int backlog = static_cast<int>(2 * kMaxLogBatch + 7);
  for (int i = 6; i < 6 + backlog; ++i) add(i);  // all wait behind the write in flight
  store_->open_gate();
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{5, kMaxLogBatch, kMaxLogBatch}));
  flush_tick(state_);  // less than a full batch left: it goes with the flusher (or the next entry)
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{5, kMaxLogBatch, kMaxLogBatch, 7}));
  EXPECT_EQ(stored(), numbers(1, 5 + backlog));
  EXPECT_EQ(state_->take_pending().entries, 0u);
}

TEST_F(PipelineTest, FailedAppendIsRetriedOnceThenKeptInOrder) {
  store_->fail_appends(2);  // first try and retry fail
  for (int i = 1; i <= 5; ++i) add(i);
  ASSERT_TRUE(idle());
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(state_->flush_in_flight.load());
  add(6);  // the kept batch goes out in front of the new entry
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored(), numbers(1, 6));

  std::this_thread::sleep_for(kLeastBatchGap);  // the pause after a write
  store_->fail_appends(1);                      // the retry succeeds
  for (int i = 7; i <= 11; ++i) add(i);
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored(), numbers(1, 11));
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{6, 5}));
}

// After a write a run's next batch waits a moment (fewer, larger writes), unless a full batch
// waits; the flusher takes what is left.
TEST_F(PipelineTest, NextBatchWaitsForThePauseAfterAWriteUnlessItIsFull) {
  const auto far_ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch())
                             .count();
  state_->last_write_end.store(far_ahead);  // a write "just" ended
  for (int i = 1; i <= 20; ++i) add(i);
  EXPECT_EQ(state_->append_handles.running(), 0u);
  EXPECT_TRUE(stored().empty());
  for (int i = 21; i <= static_cast<int>(kMaxLogBatch); ++i) add(i);  // a full batch goes at once
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{kMaxLogBatch}));
  state_->last_write_end.store(far_ahead);
  for (int i = 1; i <= 7; ++i) add(static_cast<int>(kMaxLogBatch) + i);
  flush_tick(state_);
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored(), numbers(1, static_cast<int>(kMaxLogBatch) + 7));
}

TEST_F(PipelineTest, KeptBatchIsWrittenByTheFlusher) {
  store_->fail_appends(2);
  for (int i = 1; i <= 5; ++i) add(i);
  ASSERT_TRUE(idle());
  flush_tick(state_);
  ASSERT_TRUE(idle());
  EXPECT_EQ(stored(), numbers(1, 5));
}

TEST_F(PipelineTest, FlusherWritesFewEntriesAndStops) {
  auto strand = boost::asio::make_strand(io_context(runtime_));
  auto control = std::make_shared<FlusherControl>(strand);
  control->period = std::chrono::milliseconds(50);
  std::promise<void> ended;
  boost::asio::co_spawn(strand, log_flusher(state_, control), [&](std::exception_ptr) { ended.set_value(); });
  for (int i = 1; i <= 3; ++i) add(i);
  EXPECT_TRUE(eventually([&] { return store_->record(record_)->logs.size() == 3; }, 20s));
  boost::asio::post(strand, [control] { control->stop(); });
  EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(stored(), numbers(1, 3));
}

// Writes `bytes` into a pipe whose read end a LineReader gets.
class PipeReaderTest : public PipelineTest {
 protected:
  LineReader reader_with(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    return LineReader(io_context(runtime_).get_executor(), fds[0]);
  }
  ReaderContext context() { return ReaderContext{"task-1", std::make_shared<LineAdapter>(), tx_, state_, {}}; }

  std::shared_ptr<EventSender> tx_ = make_event_channel();
};

TEST_F(PipeReaderTest, StdoutLinesGiveSessionProgressStatsAndOutputInOrder) {
  EventCollector events(runtime_, tx_);
  std::string input =
      "skip sid=first\n"                                              // no entry, but its session id counts
      "text hello sid=second\n"                                       // only the first session id is stored
      "thinking hmm\r\n"                                              // CR LF removed
      "todo {\"todos\":[{\"content\":\"a\",\"status\":\"done\"}]}\n"  // progress, a tool call
      "Tool_Use x\n"                                                  // not a tool call: letter case
      "text bad\xff\xfe end\n";                                       // repaired, reading goes on
  for (int i = 6; i <= 10; ++i) input += "text " + std::to_string(i) + "\n";
  input += "text last";  // no line feed
  run_sync(runtime_, stdout_reader(reader_with(input), context()));
  // Sent a read at a time, the events keep the order of the entries they come from.
  ASSERT_TRUE(eventually([&] { return events.events().size() == 14; }));

  EXPECT_EQ(events.types(), (std::vector<std::string>{"Output", "Output", "TodoProgress", "ExecutionStats", "Output",
                                                      "Output", "Output", "Output", "Output", "Output", "Output",
                                                      "ExecutionStats", "Output", "Output"}));
  auto all = events.events();
  EXPECT_EQ(
      event_json(all[2]),
      R"({"type":"TodoProgress","task_id":"task-1","progress":[{"id":null,"content":"a","status":"completed"}]})");
  EXPECT_EQ(std::get<events::Stats>(all[3]).stats, (ExecutionStats{1, 1, 1}));
  EXPECT_EQ(std::get<events::Stats>(all[11]).stats, (ExecutionStats{1, 7, 1}));  // the tenth entry: whole run so far

  const std::vector<std::string> expected = {"text: hello sid=second",
                                             "thinking: hmm",
                                             "tool_use: todo",
                                             "Tool_Use: x",
                                             "text: bad\xEF\xBF\xBD\xEF\xBF\xBD end",
                                             "text: 6",
                                             "text: 7",
                                             "text: 8",
                                             "text: 9",
                                             "text: 10",
                                             "text: last"};
  EXPECT_EQ(describe(events.outputs()), expected);

  run_sync(runtime_, state_->append_handles.wait());
  auto logs = store_->record(record_)->logs;
  auto rest = entries_of(state_->take_pending());
  logs.insert(logs.end(), rest.begin(), rest.end());
  EXPECT_EQ(describe(logs), expected);  // nothing lost, in order

  auto record = store_->record(record_);
  EXPECT_EQ(record->session_id, "first");
  EXPECT_EQ(record->todo_progress, R"([{"id":null,"content":"a","status":"completed"}])");
  auto calls = store_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "update_execution_record_session_id"), 1);
}

TEST_F(PipeReaderTest, StderrLinesAlwaysGiveOneEntryAndShareTheBatchCount) {
  EventCollector events(runtime_, tx_);
  store_->close_gate();
  for (int i = 1; i <= 4; ++i) add(i);
  run_sync(runtime_, stderr_reader(reader_with("err boom\nplain line\n"), context()));
  ASSERT_TRUE(store_->wait_appends(1));  // four from one side and the other's read make a batch
  store_->open_gate();
  ASSERT_TRUE(idle());
  EXPECT_EQ(store_->append_sizes(), (std::vector<std::size_t>{6}));
  EXPECT_EQ(state_->take_pending().entries, 0u);
  ASSERT_TRUE(eventually([&] { return events.events().size() == 2; }));
  EXPECT_EQ(describe(events.outputs()), (std::vector<std::string>{"error: boom", "stderr: plain line"}));
  EXPECT_EQ(events.types(), (std::vector<std::string>{"Output", "Output"}));  // no statistics from stderr
}

// While the writes cannot keep up, the entries waiting stay within their bound: the reader stops
// reading (the agent then waits on its full pipe) until a write has taken some; nothing is
// dropped and the order is kept.
TEST_F(PipeReaderTest, AReaderWaitsWhileTheBacklogIsFullAndNothingIsDropped) {
  store_->close_gate();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int total = static_cast<int>(3 * kMaxPendingEntries);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 1; i <= total; ++i) {
      const std::string line = "text " + std::to_string(i) + "\n";
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      written.fetch_add(1);
    }
    ::close(fds[1]);
  });
  std::promise<void> read_all;
  boost::asio::co_spawn(io_context(runtime_),
                        stdout_reader(LineReader(io_context(runtime_).get_executor(), fds[0]), context()),
                        [&](std::exception_ptr) { read_all.set_value(); });
  ASSERT_TRUE(store_->wait_appends(1));
  ASSERT_TRUE(eventually([&] { return state_->backlogged(); }));
  std::this_thread::sleep_for(300ms);  // were the reader going on, it would take in far more
  // The reader stops after the read that passed the bound: at most one read (64 KiB) more.
  EXPECT_LE(state_->entries_added.load(), kMaxPendingEntries + 65536 / std::string("text 1\n").size());
  EXPECT_LT(written.load(), total) << "the agent's output was read past the bound";

  store_->open_gate();
  writer.join();
  ASSERT_EQ(read_all.get_future().wait_for(30s), std::future_status::ready);
  run_sync(runtime_, state_->append_handles.wait());
  auto logs = store_->record(record_)->logs;
  auto rest = entries_of(state_->take_pending());
  logs.insert(logs.end(), rest.begin(), rest.end());
  EXPECT_EQ(describe(logs), numbers(1, total));
}

TEST(EventChannel, LaggingReceiverIsToldAndLateSubscriberMissesEarlierEvents) {
  auto tx = make_event_channel();
  send_event(tx, events::Stats{"t", {}});  // nobody listens: dropped
  auto rx = tx->subscribe();
  for (std::size_t i = 0; i <= kEventChannelCapacity; ++i) send_event(tx, events::Stats{std::to_string(i), {}});
  auto first = rx.try_receive();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), (RecvError{RecvError::Kind::lagged, 1}));
  auto next = rx.try_receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::get<events::Stats>((*next)->event()).task_id, "1");  // the oldest kept
}

}  // namespace zub::pipeline_test
