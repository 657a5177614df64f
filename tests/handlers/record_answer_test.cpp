// The routes that answer execution records with their logs, through a real HTTP server over an
// in-process state: the answers written as they are sent carry the same bytes as the whole records
// written at once (plain and gzip), a slow or vanished client holds no database connection, and a
// record deleted while its answer is sent ends that answer with an error every client sees.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/log_chunks.hpp"
#include "db/todo.hpp"
#include "http/app_error.hpp"
#include "http/compression.hpp"
#include "support/db_test_support.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/in_process_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace zub::record_answer_test {

class RecordAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::TestServer>(app_.routes());
    auto todo = db::create_todo(db(), "t", "p");
    ASSERT_TRUE(todo);
    todo_id_ = *todo;
  }
  void TearDown() override { server_.reset(); }

  db::Database& db() { return *app_.state.db; }

  std::int64_t record(const std::string& task = "task") {
    auto id = db::create_execution_record(db(), todo_id_, "claude -p x", "claudecode", "manual", task,
                                          std::string("session"), std::nullopt);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  // About `mb` MB of log in batches of 200 entries of about 330 bytes, with text to escape.
  void add(std::int64_t id, int mb) {
    const std::string filler(300, 'x');
    for (int b = 0; b < mb * 16; ++b) {
      std::string batch = "[";
      for (int i = 0; i < 200; ++i) {
        if (i) batch += ',';
        batch += R"({"type":"text","content":"\"q\" \\ \n é )" + std::to_string(b) + "-" + std::to_string(i) + filler +
                 R"(","timestamp":"t"})";
      }
      batch += ']';
      ASSERT_TRUE(db::append_execution_record_logs(db(), id, batch));
    }
  }
  // Finishes the record and folds its log to the end.
  void finish(std::int64_t id) {
    ASSERT_TRUE(db::update_execution_record(db(), id, ExecutionStatus::success, "[]", std::string("done"), std::nullopt,
                                            std::nullopt));
    std::int64_t after = 0;
    for (;;) {
      auto next = db::fold_log_slice(db(), id, after);
      ASSERT_TRUE(next);
      if (!*next) break;
      after = **next;
    }
  }

  std::int64_t chunks_of(std::int64_t id) {
    auto row = db().query_row("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = ?1", id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->get<std::int64_t>(0).value_or(-1) : -1;
  }

  test::HttpResponse get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpClient client(server_->port(), std::chrono::seconds(60));
    return client.request("GET", target, headers);
  }

  test::TempDir dir_;
  test::InProcessApp app_{test::InProcessApp::open_database((dir_.path / "data.db").string())};
  std::unique_ptr<test::TestServer> server_;
  std::int64_t todo_id_ = 0;
};

// The answers as ok_json writes the whole records read at once, plain and gzip, whether the log is
// in the row, in large pieces after the fold, or live; small answers keep their length, large ones
// go in chunks.
TEST_F(RecordAnswerTest, AnswersCarryTheBytesOfTheWholeRecords) {
  const std::int64_t small = record();
  add(small, 0);
  ASSERT_TRUE(db::append_execution_record_logs(db(), small, R"([{"type":"text","content":"a \"b\""}])"));
  finish(small);
  const std::int64_t large = record();
  add(large, 9);
  finish(large);
  ASSERT_GE(chunks_of(large), 2);
  const std::int64_t live = record();
  add(live, 2);

  struct Case {
    std::string target;
    std::string whole;
  };
  std::vector<Case> cases;
  for (std::int64_t id : {small, large, live}) {
    auto r = db::get_execution_record(db(), id);
    ASSERT_TRUE(r && *r);
    cases.push_back({"/xyz/execution-records/" + std::to_string(id), http::ok_json(**r).body});
  }
  auto page = db::get_execution_records(db(), todo_id_, 1, 10);
  ASSERT_TRUE(page);
  cases.push_back(
      {"/xyz/execution-records?todo_id=" + std::to_string(todo_id_),
       http::ok_json(ExecutionRecordsPage{page->first, static_cast<std::int64_t>(page->second), 1, 10}).body});
  auto session = db::get_execution_records_by_session(db(), "session");
  ASSERT_TRUE(session);
  cases.push_back({"/xyz/execution-records/session/session", http::ok_json(*session).body});
  auto running = db::get_running_execution_records(db());
  ASSERT_TRUE(running);
  cases.push_back({"/xyz/execution-records/running", http::ok_json(*running).body});

  for (const auto& c : cases) {
    const bool streamed = c.whole.size() > (std::size_t{1} << 20);
    auto plain = get(c.target);
    ASSERT_EQ(plain.status, 200) << c.target << ": " << plain.error;
    EXPECT_TRUE(plain.body == c.whole) << c.target << ": " << plain.body.size() << " bytes, " << c.whole.size()
                                       << " expected";
    EXPECT_EQ(plain.header("Transfer-Encoding").has_value(), streamed) << c.target;
    EXPECT_EQ(plain.header("Content-Length").has_value(), !streamed) << c.target;

    auto gzip = get(c.target, {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(gzip.status, 200) << c.target << ": " << gzip.error;
    EXPECT_EQ(gzip.header("Content-Encoding").value_or(""), "gzip") << c.target;
    EXPECT_TRUE(gzip.body == http::gzip_compress(c.whole).value()) << c.target;
  }

  // HEAD gives the length of the answer (of its gzip form when asked for); a client of HTTP/1.0,
  // which takes no chunks, gets a large one up to the connection's end, a small one with its
  // length as ever.
  const Case& big = cases[1];
  test::HttpClient head(server_->port(), std::chrono::seconds(60));
  auto h = head.request("HEAD", big.target);
  EXPECT_EQ(h.header("Content-Length").value_or(""), std::to_string(big.whole.size()));
  EXPECT_TRUE(h.body.empty());
  auto gzip_head = head.request("HEAD", big.target, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gzip_head.header("Content-Length").value_or(""),
            std::to_string(http::gzip_compress(big.whole).value().size()));
  EXPECT_EQ(gzip_head.header("Content-Encoding").value_or(""), "gzip");
  const Case* const small_case = &cases[0];
  for (const Case* c : {small_case, &big}) {
    const bool streamed = c == &big;
    test::HttpClient old(server_->port(), std::chrono::seconds(60));
    auto one_zero = old.raw("GET " + c->target + " HTTP/1.0\r\nHost: " + server_->host() + "\r\n\r\n");
    EXPECT_EQ(one_zero.status, 200) << c->target << ": " << one_zero.error;
    EXPECT_EQ(one_zero.header("Content-Length").has_value(), !streamed) << c->target;
    EXPECT_FALSE(one_zero.header("Transfer-Encoding").has_value()) << c->target;
    EXPECT_TRUE(one_zero.body == c->whole) << c->target << ": " << one_zero.body.size() << " bytes";
    EXPECT_TRUE(old.peer_closed()) << c->target;
  }
}

// The entries of a record's or task's `logs`.
nlohmann::json entries_of(const nlohmann::ordered_json& record) {
  const std::string text = record.at("logs");
  return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text);
}

// The records of an answer: its `data`, or the records of a page.
std::vector<nlohmann::ordered_json> records_of(const nlohmann::ordered_json& answer) {
  const auto& data = answer.at("data");
  if (data.is_array()) return {data.begin(), data.end()};
  if (data.contains("records")) return {data["records"].begin(), data["records"].end()};
  return {data};
}

// Checks `tailed`, a record or Sync task read with log_tail=`tail`, against `whole`, the same read
// without: its log is the whole log's last `tail` entries (the whole text when it has no more),
// `log_count` follows `logs` and counts all the entries, and every other member is the same.
// `entries` are those of the whole log, parsed.
void expect_tail_of(nlohmann::ordered_json tailed, nlohmann::ordered_json whole, const nlohmann::json& entries,
                    std::int64_t tail) {
  const std::string whole_text = whole.at("logs");
  const std::int64_t count = static_cast<std::int64_t>(entries.size());
  std::vector<std::string> keys;
  for (const auto& item : tailed.items()) keys.push_back(item.key());
  const auto logs_at = std::find(keys.begin(), keys.end(), "logs");
  ASSERT_NE(logs_at, keys.end());
  ASSERT_NE(logs_at + 1, keys.end());
  EXPECT_EQ(*(logs_at + 1), "log_count");
  EXPECT_EQ(tailed.at("log_count"), count);
  const std::string tail_text = tailed.at("logs");
  if (tail >= count) {
    EXPECT_TRUE(tail_text == whole_text) << "a tail of every entry is the whole text";
  } else {
    EXPECT_EQ(nlohmann::json::parse(tail_text),
              nlohmann::json(std::vector<nlohmann::json>(entries.end() - tail, entries.end())));
  }
  tailed.erase("logs");
  tailed.erase("log_count");
  whole.erase("logs");
  EXPECT_EQ(tailed, whole);
}

// With log_tail, every route answers each record with its last entries as stored and the count of
// all of them, whatever form the log is kept in; the event stream's Sync does the same for each
// task. Answers without it are those of the test above.
TEST_F(RecordAnswerTest, ATailCarriesTheLastEntriesAndTheCountOfAll) {
  const std::int64_t small = record("t-small");
  add(small, 0);
  ASSERT_TRUE(db::append_execution_record_logs(db(), small, R"([{"type":"text","content":"a \"b\""}])"));
  finish(small);
  // Pieces joined by the fold (in slices of 256 KiB), a log folded into its row (larger than one
  // part of an answer), a live log and an empty one.
  const std::int64_t folded = record("t-folded");
  add(folded, 1);
  ASSERT_TRUE(db::update_execution_record(db(), folded, ExecutionStatus::success, "[]", std::string("done"),
                                          std::nullopt, std::nullopt));
  for (std::int64_t after = 0;;) {
    auto next = db().with_connection([&](db::Connection& c) { return db::fold_log_step(c, folded, after, 256 << 10); });
    ASSERT_TRUE(next);
    if (!*next) break;
    after = **next;
  }
  ASSERT_GE(chunks_of(folded), 2);
  const std::int64_t in_row = record("t-row");
  add(in_row, 2);
  finish(in_row);
  ASSERT_EQ(chunks_of(in_row), 0);
  const std::int64_t live = record("t-live");
  add(live, 1);
  const std::int64_t empty = record("t-empty");
  const std::int64_t entries = 2 * 16 * 200;

  std::vector<std::string> targets = {"/xyz/execution-records?todo_id=" + std::to_string(todo_id_) + "&",
                                      "/xyz/execution-records/session/session?", "/xyz/execution-records/running?"};
  for (std::int64_t id : {small, folded, in_row, live, empty})
    targets.push_back("/xyz/execution-records/" + std::to_string(id) + "?");
  for (const auto& target : targets) {
    auto whole = get(target);
    ASSERT_EQ(whole.status, 200) << target;
    const auto whole_records = records_of(nlohmann::ordered_json::parse(whole.body));
    std::vector<nlohmann::json> whole_entries;
    for (const auto& r : whole_records) whole_entries.push_back(entries_of(r));
    for (std::int64_t tail : {std::int64_t{0}, std::int64_t{7}, entries - 1, std::int64_t{100000}}) {
      SCOPED_TRACE(target + "log_tail=" + std::to_string(tail));
      auto tailed = get(target + "log_tail=" + std::to_string(tail));
      ASSERT_EQ(tailed.status, 200) << tailed.error;
      const auto tailed_answer = nlohmann::ordered_json::parse(tailed.body);
      const auto tailed_records = records_of(tailed_answer);
      ASSERT_EQ(tailed_records.size(), whole_records.size());
      for (std::size_t i = 0; i < whole_records.size(); ++i)
        expect_tail_of(tailed_records[i], whole_records[i], whole_entries[i], tail);
      auto rest = tailed_answer;
      rest.erase("data");
      auto whole_rest = nlohmann::ordered_json::parse(whole.body);
      whole_rest.erase("data");
      EXPECT_EQ(rest, whole_rest);
    }
  }

  // The Sync of the event stream: each running task's record, and a task without one.
  for (std::int64_t id : {folded, live, empty}) {
    auto r = db::get_execution_record(db(), id);
    ASSERT_TRUE(r && *r);
    app_.state.task_manager->register_info(*(*r)->task_id, TaskInfo{*(*r)->task_id, todo_id_, "t", "claudecode", "[]"});
  }
  app_.state.task_manager->register_info("t-none", TaskInfo{"t-none", 7, "none", "codex", R"([{"a":1},{"b":2}])"});
  auto sync = [&](const std::string& query) {
    test::WsClient ws(server_->port(), "/xyz/events" + query);
    EXPECT_EQ(ws.response().status, 101) << query;
    auto text = ws.read_text(std::chrono::seconds(60));
    EXPECT_TRUE(text) << query;
    return nlohmann::ordered_json::parse(text.value_or("{}"));
  };
  const auto whole_sync = sync("");
  for (const auto& task : whole_sync.at("tasks")) EXPECT_FALSE(task.contains("log_count"));
  for (std::int64_t tail : {std::int64_t{0}, std::int64_t{1}, entries - 1, std::int64_t{100000}}) {
    SCOPED_TRACE("Sync, log_tail=" + std::to_string(tail));
    const auto tailed = sync("?log_tail=" + std::to_string(tail));
    ASSERT_EQ(tailed.at("tasks").size(), whole_sync.at("tasks").size());
    ASSERT_EQ(tailed.at("tasks").size(), 4u);
    for (std::size_t i = 0; i < tailed.at("tasks").size(); ++i)
      expect_tail_of(tailed.at("tasks")[i], whole_sync.at("tasks")[i], entries_of(whole_sync.at("tasks")[i]), tail);
  }
}

// A log_tail that is not a whole number from 0 to 100000 is refused with 400 naming it, on every
// route and on the event stream (before its upgrade).
TEST_F(RecordAnswerTest, ABadLogTailIsRefusedNamingIt) {
  const std::int64_t id = record();
  const std::vector<std::string> targets = {"/xyz/execution-records/" + std::to_string(id) + "?",
                                            "/xyz/execution-records?todo_id=" + std::to_string(todo_id_) + "&",
                                            "/xyz/execution-records/running?",
                                            "/xyz/execution-records/session/session?", "/xyz/events?"};
  for (const auto& target : targets) {
    for (const char* value : {"x", "-1", "100001", "", "1.5", "99999999999999999999", "5&log_tail=6"}) {
      SCOPED_TRACE(target + "log_tail=" + value);
      auto answer = get(target + "log_tail=" + value);
      EXPECT_EQ(answer.status, 400);
      EXPECT_NE(answer.body.find("log_tail"), std::string::npos) << answer.body;
    }
  }
  test::WsClient refused(server_->port(), "/xyz/events?log_tail=-1");
  EXPECT_EQ(refused.response().status, 400);
  EXPECT_NE(refused.response().body.find("log_tail"), std::string::npos) << refused.response().body;
  // the stream's framing flag likewise
  for (const char* value : {"2", "", "yes", "1&lines=1"}) {
    SCOPED_TRACE(std::string("lines=") + value);
    test::WsClient bad(server_->port(), std::string("/xyz/events?log_tail=5&lines=") + value);
    EXPECT_EQ(bad.response().status, 400);
    EXPECT_NE(bad.response().body.find("lines"), std::string::npos) << bad.response().body;
  }
  EXPECT_EQ(get("/xyz/execution-records/" + std::to_string(id) + "?log_tail=100000").status, 200);
}

// Clients that stop reading a large answer, more of them than the pool has connections, leave the
// database to everyone else; once they are gone nothing of their answers is left behind.
TEST_F(RecordAnswerTest, SlowAndVanishedClientsHoldNoDatabaseConnection) {
  const std::int64_t small = record();
  finish(small);
  const std::int64_t large = record();
  add(large, 6);
  const long idle_holders = app_.state.db.use_count();

  std::vector<int> readers;
  for (int i = 0; i < 12; ++i) {
    const int fd = test::connect_raw(server_->port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /xyz/execution-records/" + std::to_string(large) + " HTTP/1.1\r\nHost: " + server_->host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char first[512];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the answer has begun; then nothing is read
    readers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto direct = db::get_execution_record(db(), small);
  EXPECT_TRUE(direct && *direct);
  auto answered = get("/xyz/execution-records/" + std::to_string(small));
  EXPECT_EQ(answered.status, 200) << answered.error;
  // A read waiting for a connection gives up after 5 s and fails; the bound only ends a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  for (int fd : readers) ::close(fd);
  EXPECT_TRUE(test::eventually([&] { return app_.state.db.use_count() == idle_holders; }))
      << app_.state.db.use_count() << " holders of the database, " << idle_holders << " before";
}

// A record deleted while its answer is on the way, by this server or by another program whose
// connection has foreign keys off (the row goes, its log's pieces stay): over HTTP/1.1 the answer
// ends without its last chunk, over HTTP/1.0 (no chunks) with a reset, never an ordinary close;
// either way the client sees it incomplete, and the server goes on serving.
TEST_F(RecordAnswerTest, ARecordDeletedWhileSentEndsItsAnswerWithAnError) {
  const std::int64_t small = record();
  finish(small);
  struct Case {
    const char* version;
    bool foreign_keys;
  } cases[] = {{"HTTP/1.1", true}, {"HTTP/1.1", false}, {"HTTP/1.0", true}, {"HTTP/1.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.foreign_keys ? ", foreign keys on" : ", foreign keys off"));
    const std::int64_t live = record();
    add(live, 6);

    const int fd = test::connect_raw(server_->port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /xyz/execution-records/" + std::to_string(live) + " " + c.version +
                                "\r\nHost: " + server_->host() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[65536];
    while (received.size() < 8192) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (c.foreign_keys) {
      ASSERT_TRUE(db().execute("DELETE FROM execution_records WHERE id = ?1", live));
    } else {
      db_test::RawDb other((dir_.path / "data.db").string());
      other.exec("PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = OFF; DELETE FROM execution_records WHERE id = " +
                 std::to_string(live));
      EXPECT_GT(chunks_of(live), 0) << "the pieces of the deleted record were expected to stay";
    }
    timeval wait{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int end = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        end = n < 0 ? errno : 0;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_LT(received.size(), std::size_t{6} << 20);
    if (std::string_view(c.version) == "HTTP/1.1") {
      EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos) << received.substr(0, 300);
      EXPECT_FALSE(received.ends_with("\r\n0\r\n\r\n")) << "the answer looks complete";
    } else {
      EXPECT_EQ(received.find("Transfer-Encoding"), std::string::npos) << received.substr(0, 300);
      EXPECT_EQ(end, ECONNRESET) << "the connection ended with " << (end ? std::strerror(end) : "an ordinary close");
    }
    EXPECT_EQ(get("/xyz/execution-records/" + std::to_string(live)).status, 404);
  }
  auto after = get("/xyz/execution-records/" + std::to_string(small));
  EXPECT_EQ(after.status, 200) << after.error;
}

}  // namespace zub::record_answer_test
