// The todo routes end to end against a running server (create, list, get, edit with the cron
// check, soft delete, status overwrite, tag replacement), and in process the cases that need
// rows the API cannot make.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "db/execution.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"
#include "handlers/todo.hpp"
#include "handlers/todo_handlers_fixture.hpp"
#include "http/compression.hpp"

namespace zub::handlers::todo_routes_test {

using namespace todo_handlers_fixture;

const std::string kCronRefusal =
    "Invalid cron expression: '* * * * *'. AI must convert natural language to valid cron format. Expected format "
    "with 6 fields (seconds + 5 standard): '0 */12 * * * *' (every 12 min), '0 0 9 * * *' (daily at 9am). See "
    "https://en.wikipedia.org/wiki/Cron";

class TodoRoutesTest : public LiveApiTest {
 protected:
  std::int64_t make_tag(const std::string& name) {
    return ok("POST", "/xyz/tags", Json{{"name", name}, {"color", "#000"}}.dump())["id"].get<std::int64_t>();
  }
  std::int64_t make_todo(const std::string& title, const std::string& prompt = "p") {
    return ok("POST", "/xyz/todos", Json{{"title", title}, {"prompt", prompt}}.dump())["id"].get<std::int64_t>();
  }
  Json get(std::int64_t id) { return ok("GET", "/xyz/todos/" + std::to_string(id)); }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& t : ok("GET", "/xyz/todos")) out.push_back(t["title"]);
    return out;
  }
};

TEST_F(TodoRoutesTest, CreateTrimsAndAnswersFromTheRequest) {
  EXPECT_EQ(call("GET", "/xyz/todos").body, R"({"code":0,"data":[],"message":"ok"})");
  const auto tag = make_tag("work");

  auto created = call("POST", "/xyz/todos",
                      R"({"title":"  Fix build  ","prompt":"   ","tag_ids":[)" + std::to_string(tag) + "," +
                          std::to_string(tag) + "]}");
  auto todo = data(created);
  ASSERT_TRUE(is_timestamp(todo["created_at"])) << created.body;
  EXPECT_EQ(todo["updated_at"], todo["created_at"]);
  todo["created_at"] = todo["updated_at"] = "<ts>";
  EXPECT_EQ(todo.dump(), R"({"id":1,"title":"Fix build","prompt":"Fix build","status":"pending","created_at":"<ts>",)"
                         R"("updated_at":"<ts>","tag_ids":[1,1],"executor":"claudecode","scheduler_enabled":false,)"
                         R"("scheduler_config":null,"scheduler_next_run_at":null,"task_id":null,"workspace":null,)"
                         R"("worktree_enabled":false})");
  // The duplicate was linked once.
  auto stored = get(1);
  EXPECT_EQ(stored["tag_ids"], Json::array({tag}));
  EXPECT_EQ(stored["prompt"], "Fix build");

  // Executors are kept as sent; the prompt is trimmed.
  struct Case {
    std::string body;
    Json executor;
    std::string prompt;
  } cases[] = {
      {R"({"title":"a","prompt":" do it\n","tag_ids":[]})", "claudecode", "do it"},
      {R"({"title":"b","prompt":"p","executor":"codex"})", "codex", "p"},
      {R"({"title":"c","prompt":"p","executor":""})", "", "p"},
      {R"({"title":"d","prompt":"p","executor":"not-a-program"})", "not-a-program", "p"},
      {R"({"title":"e","prompt":"p","executor":null})", "claudecode", "p"},
  };
  for (const auto& c : cases) {
    auto answer = ok("POST", "/xyz/todos", c.body);
    EXPECT_EQ(answer["executor"], c.executor) << c.body;
    auto read = get(answer["id"].get<std::int64_t>());
    EXPECT_EQ(read["executor"], c.executor) << c.body;
    EXPECT_EQ(read["prompt"], c.prompt) << c.body;
    EXPECT_EQ(read["tag_ids"], Json::array()) << c.body;
  }
}

TEST_F(TodoRoutesTest, CreateRefusalsWriteNothing) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"title":" \t\u3000 ","prompt":"p"})", "Title is required"},
      {R"({"title":"t"})",
       "Failed to deserialize the JSON body into the target type: missing field `prompt` at line 1 column 13"},
      {R"({"title":"t","prompt":"p","tag_ids":"1"})",
       "Failed to deserialize the JSON body into the target type: tag_ids: invalid type: string \"1\", expected a "
       "sequence at line 1 column 39"},
      {R"({"title":"t",)", "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/xyz/todos", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error_body(40002, c.message)) << c.body;
  }
  auto plain =
      client_->request("POST", "/xyz/todos", {{"Content-Type", "text/plain"}}, R"({"title":"t","prompt":"p"})");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, error_body(40002, "Expected request with `Content-Type: application/json`"));
  EXPECT_EQ(titles(), std::vector<std::string>{});

  // A tag that does not exist fails the request, and the todo is not stored either (nor the links
  // to the tags that do exist), so a client that sends it again does not get two.
  const auto tag = make_tag("real");
  for (const std::string& tags : {std::string("[999999]"), "[" + std::to_string(tag) + ",999]"}) {
    auto r = call("POST", "/xyz/todos", R"({"title":"linked","prompt":"p","executor":"codex","tag_ids":)" + tags + "}");
    EXPECT_EQ(r.status, 500) << tags;
    EXPECT_EQ(r.body, error_body(50001, "Execution Error: error returned from database: FOREIGN KEY constraint failed"))
        << tags;
    EXPECT_EQ(titles(), std::vector<std::string>{}) << tags;
  }
  // No row was ever stored: the next todo is the first.
  EXPECT_EQ(make_todo("after"), 1);
  EXPECT_EQ(get(1)["tag_ids"], Json::array());
}

TEST_F(TodoRoutesTest, ListIsNewestUpdateFirstAndSkipsDeletedTodos) {
  std::int64_t a = make_todo("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::int64_t b = make_todo("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  make_todo("c");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ok("PUT", "/xyz/todos/" + std::to_string(a), "{}");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "c", "b"}));

  EXPECT_EQ(call("DELETE", "/xyz/todos/" + std::to_string(b)).body, kOkNull);
  EXPECT_EQ(titles(), (std::vector<std::string>{"a", "c"}));
  for (const std::string& id : {std::to_string(b), std::string("9999")}) {
    auto r = call("GET", "/xyz/todos/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, kNotFound) << id;
  }
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    auto r = call(method, "/xyz/todos/abc", method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(r.body, "Invalid URL: Cannot parse `abc` to a `i64`") << method;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << method;
  }
}

// Runs SQL on the database file through a connection of its own, as another program would.
void exec_outside(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// Copies the database `from` over the database `to` page by page, as the shell's .backup and
// .restore do (the live file stays in place, its content replaced in one transaction).
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  sqlite3* src = nullptr;
  sqlite3* dest = nullptr;
  ASSERT_EQ(sqlite3_open(from.c_str(), &src), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(to.c_str(), &dest), SQLITE_OK);
  sqlite3_busy_timeout(dest, 5000);
  sqlite3_backup* copy = sqlite3_backup_init(dest, "main", src, "main");
  ASSERT_NE(copy, nullptr) << sqlite3_errmsg(dest);
  int rc = SQLITE_OK;
  for (int tries = 0; (rc = sqlite3_backup_step(copy, -1)) != SQLITE_DONE && tries < 500; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(dest);
  sqlite3_backup_finish(copy);
  sqlite3_close(src);
  sqlite3_close(dest);
}

// The list shows what another program changed in the database file at the next request: an edit
// through another connection, and a backup restored over the live file, after which no todo is
// listed that its own route does not find.
TEST_F(TodoRoutesTest, ListShowsChangesMadeOutsideTheServer) {
  const auto a = make_todo("a");
  EXPECT_EQ(titles(), std::vector<std::string>{"a"});
  EXPECT_EQ(titles(), std::vector<std::string>{"a"});
  const auto live = server_.home() / ".zub" / "data.db";
  exec_outside(live, "UPDATE todos SET title = 'edited outside' WHERE id = " + std::to_string(a));
  EXPECT_EQ(titles(), std::vector<std::string>{"edited outside"});

  const auto saved = server_.home() / "saved.db";
  copy_database(live, saved);
  const auto b = make_todo("b");
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "edited outside"}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"b", "edited outside"}));
  copy_database(saved, live);
  EXPECT_EQ(titles(), std::vector<std::string>{"edited outside"});
  EXPECT_EQ(call("GET", "/xyz/todos/" + std::to_string(b)).body, kNotFound);
}

TEST_F(TodoRoutesTest, EditMergesGivenFieldsAndChecksCronTexts) {
  const auto id = make_todo("Title", "Prompt");
  const auto path = "/xyz/todos/" + std::to_string(id);
  const auto before = get(id);

  // A five-field text is refused before anything is written.
  auto refused = call("PUT", path, R"({"title":"changed","scheduler_config":"* * * * *"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body(40002, kCronRefusal));
  EXPECT_EQ(get(id), before);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto edited = ok("PUT", path,
                   R"({"scheduler_enabled":true,"scheduler_config":"0 0 9 * * *","workspace":"  /srv/ws  ",)"
                   R"("executor":"codex","status":"completed","worktree_enabled":true})");
  EXPECT_EQ(edited["workspace"], "/srv/ws");
  EXPECT_EQ(edited["executor"], "codex");
  EXPECT_EQ(edited["status"], "completed");
  EXPECT_EQ(edited["worktree_enabled"], true);
  EXPECT_EQ(edited["scheduler_config"], "0 0 9 * * *");
  // The next 09:00 UTC, within a day from now.
  const auto next = edited["scheduler_next_run_at"];
  ASSERT_TRUE(is_timestamp(next)) << edited.dump();
  EXPECT_EQ(next.get<std::string>().substr(10), "T09:00:00.000Z");
  const auto now = utc_timestamp();
  const auto tomorrow = format_utc_timestamp(std::chrono::system_clock::now() + std::chrono::hours(24));
  EXPECT_GT(next.get<std::string>(), now);
  EXPECT_LE(next.get<std::string>(), tomorrow);
  EXPECT_GT(edited["updated_at"].get<std::string>(), before["updated_at"].get<std::string>());

  struct Step {
    std::string body;
    std::string field;
    Json expected;
  } steps[] = {
      {R"({"scheduler_config":""})", "scheduler_config", "0 0 9 * * *"},  // empty: left alone
      {R"({"prompt":" \n "})", "prompt", "Title"},                        // blank prompt: the title
      {R"({"title":""})", "title", ""},                                   // titles are taken as sent
      {R"({"title":"","prompt":"  new  "})", "prompt", "new"},
      {R"({"workspace":""})", "workspace", nullptr},
      {R"({"scheduler_enabled":false})", "scheduler_next_run_at", nullptr},
      {R"({"scheduler_enabled":false})", "scheduler_config", "0 0 9 * * *"},
  };
  for (const auto& s : steps) EXPECT_EQ(ok("PUT", path, s.body)[s.field], s.expected) << s.body;

  // An empty object rewrites the same values: only updated_at moves.
  auto last = get(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto same = ok("PUT", path, "{}");
  EXPECT_NE(same["updated_at"], last["updated_at"]);
  same["updated_at"] = last["updated_at"];
  EXPECT_EQ(same, last);

  auto bogus = call("PUT", path, R"({"status":"bogus"})");
  EXPECT_EQ(bogus.status, 400);
  EXPECT_NE(bogus.body.find("unknown variant `bogus`"), std::string::npos) << bogus.body;

  // Missing and deleted todos are not found, whatever the body's cron text.
  ok("DELETE", path);
  for (const std::string& target : {path, std::string("/xyz/todos/9999")}) {
    auto r = call("PUT", target, R"({"scheduler_config":"* * * * *"})");
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, kNotFound) << target;
  }
}

TEST_F(TodoRoutesTest, DeleteAndForceStatus) {
  const auto id = make_todo("t");
  const auto path = "/xyz/todos/" + std::to_string(id);

  EXPECT_EQ(ok("PUT", path + "/force-status", R"({"status":"failed","title":"ignored"})")["status"], "failed");
  auto unchanged = ok("PUT", path + "/force-status", "{}");
  EXPECT_EQ(unchanged["status"], "failed");
  EXPECT_EQ(unchanged["title"], "t");

  auto none = R"({"status":"failed"})";
  auto missing = call("PUT", "/xyz/todos/9999/force-status", none);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, error_body(50001, "None of the records are updated"));
  EXPECT_EQ(call("PUT", "/xyz/todos/9999/force-status", "{}").body, kNotFound);

  // A soft delete can be repeated; the todo is gone for every read.
  EXPECT_EQ(call("DELETE", path).body, kOkNull);
  EXPECT_EQ(call("DELETE", path).body, kOkNull);
  EXPECT_EQ(call("GET", path).body, kNotFound);
  EXPECT_EQ(call("PUT", path + "/force-status", R"({"status":"pending"})").body, kNotFound);
  auto gone = call("DELETE", "/xyz/todos/9999");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, error_body(50001, "None of the records are updated"));
}

TEST_F(TodoRoutesTest, TagReplacement) {
  const auto id = make_todo("t");
  const auto path = "/xyz/todos/" + std::to_string(id) + "/tags";
  const auto a = make_tag("a"), b = make_tag("b"), c = make_tag("c");

  auto sorted_tags = [&] {
    auto ids = get(id)["tag_ids"].get<std::vector<std::int64_t>>();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(call("PUT", path, Json{{"tag_ids", {b, b, c}}}.dump()).body, kOkNull);
  EXPECT_EQ(sorted_tags(), (std::vector<std::int64_t>{b, c}));

  // A tag that does not exist rolls the whole change back.
  auto bad = call("PUT", path, Json{{"tag_ids", {a, 999}}}.dump());
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body,
            error_body(50001, "Execution Error: error returned from database: FOREIGN KEY constraint failed"));
  EXPECT_EQ(sorted_tags(), (std::vector<std::int64_t>{b, c}));

  auto no_list = call("PUT", path, "{}");
  EXPECT_EQ(no_list.status, 400);
  EXPECT_EQ(no_list.body, error_body(40002,
                                     "Failed to deserialize the JSON body into the target type: missing field "
                                     "`tag_ids` at line 1 column 2"));

  EXPECT_EQ(call("PUT", path, R"({"tag_ids":[]})").body, kOkNull);
  EXPECT_EQ(sorted_tags(), std::vector<std::int64_t>{});

  // No todo is looked up: an empty list on a missing id changes nothing and succeeds.
  EXPECT_EQ(call("PUT", "/xyz/todos/9999/tags", R"({"tag_ids":[]})").body, kOkNull);
  EXPECT_EQ(call("PUT", "/xyz/todos/9999/tags", Json{{"tag_ids", {a}}}.dump()).status, 500);
  EXPECT_EQ(call("PUT", "/xyz/todos/x/tags", R"({"tag_ids":[]})").body, "Invalid URL: Cannot parse `x` to a `i64`");
}

// In process: rows the API cannot make.

// The list's exact bytes over rows of every kind: texts with escapes and non-ASCII, NULL and
// unknown stored values, tags linked out of order, a deleted todo with tags, a schedule that does
// not parse and one that does (its next run is the one part that moves), a NULL update time
// (last). Each item is also the single todo's own answer, and a second listing is the same.
TEST(TodoHandlersTest, ListAnswerBytes) {
  InProcessState s;
  s.exec("INSERT INTO tags (id, name, color) VALUES (1, 'a', '#000'), (3, 'c', '#111')");
  s.exec(
      "INSERT INTO todos (id, title, prompt, status, created_at, updated_at, executor, scheduler_enabled, "
      "scheduler_config, task_id, workspace, worktree_enabled) VALUES "
      "(1, 'Fix \"the\" build\\' || char(10) || char(9) || char(1) || ' 日志', NULL, 'bogus', '2026-01-01T00:00:00Z', "
      "'2026-01-03T00:00:00Z', NULL, NULL, NULL, 'task-1', '/w', 1), "
      "(2, 'plain', 'p', 'completed', '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z', 'codex', 1, 'not cron', NULL, "
      "NULL, 0), "
      "(3, 'gone', 'p', 'pending', '2026-01-01T00:00:00Z', '2026-01-05T00:00:00Z', 'claudecode', 0, NULL, NULL, NULL, "
      "0), "
      "(4, 'daily', 'p', 'running', '2026-01-01T00:00:00Z', '2026-01-04T00:00:00Z', 'claudecode', 1, '0 0 9 * * *', "
      "NULL, NULL, 0), "
      "(5, 'never updated', '', 'pending', NULL, NULL, 'claudecode', 0, NULL, NULL, NULL, 0)");
  s.exec("UPDATE todos SET deleted_at = '2026-01-06T00:00:00Z', updated_at = '2026-01-06T00:00:00Z' WHERE id = 3");
  s.exec("INSERT INTO todo_tags (todo_id, tag_id) VALUES (2, 3), (2, 1), (3, 1), (1, 3)");

  auto first = todo::list_todos(s.state);
  std::string body(first.body_view());
  ASSERT_EQ(first.status, 200) << body;
  // The next run of the daily schedule, replaced by a stand-in once checked.
  const std::string next_key = R"("scheduler_next_run_at":")";
  const auto next_at = body.find(next_key);
  ASSERT_NE(next_at, std::string::npos) << body;
  const auto next_end = body.find('"', next_at + next_key.size());
  const auto next = body.substr(next_at + next_key.size(), next_end - next_at - next_key.size());
  EXPECT_TRUE(is_timestamp(next)) << body;
  body.replace(next_at + next_key.size(), next.size(), "<next>");
  EXPECT_EQ(body,
            R"({"code":0,"data":[)"
            R"({"id":4,"title":"daily","prompt":"p","status":"running","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-04T00:00:00Z","tag_ids":[],"executor":"claudecode","scheduler_enabled":true,)"
            R"("scheduler_config":"0 0 9 * * *","scheduler_next_run_at":"<next>","task_id":null,"workspace":null,)"
            R"("worktree_enabled":false},)"
            R"({"id":1,"title":"Fix \"the\" build\\\n\t\u0001 日志","prompt":"","status":"pending",)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-03T00:00:00Z","tag_ids":[3],"executor":null,)"
            R"("scheduler_enabled":false,"scheduler_config":null,"scheduler_next_run_at":null,"task_id":"task-1",)"
            R"("workspace":"/w","worktree_enabled":true},)"
            R"({"id":2,"title":"plain","prompt":"p","status":"completed","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-02T00:00:00Z","tag_ids":[1,3],"executor":"codex","scheduler_enabled":true,)"
            R"("scheduler_config":"not cron","scheduler_next_run_at":null,"task_id":null,"workspace":null,)"
            R"("worktree_enabled":false},)"
            R"({"id":5,"title":"never updated","prompt":"","status":"pending","created_at":"","updated_at":"",)"
            R"("tag_ids":[],"executor":"claudecode","scheduler_enabled":false,"scheduler_config":null,)"
            R"("scheduler_next_run_at":null,"task_id":null,"workspace":null,"worktree_enabled":false})"
            R"(],"message":"ok"})");

  std::string items;
  for (std::int64_t id : {4, 1, 2, 5}) {
    auto one = db::get_todo(s.db(), id);
    ASSERT_TRUE(one && *one) << id;
    items += (items.empty() ? "" : ",") + json::encode(**one);
  }
  EXPECT_EQ(first.body_view(), R"({"code":0,"data":[)" + items + R"(],"message":"ok"})");
  EXPECT_EQ(todo::list_todos(s.state).body_view(), first.body_view());

  // Asked with gzip: what the server's own compression makes of the same answer, twice.
  http::Request req;
  req.headers.add("Accept-Encoding", "deflate, gzip");
  auto expected = http::Response::json(200, std::string(first.body_view()));
  http::compress_response(req, expected);
  ASSERT_EQ(expected.headers.get("Content-Encoding").value_or(""), "gzip");
  for (int i = 0; i < 2; ++i) {
    auto zipped = todo::list_todos(s.state, true);
    EXPECT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.headers.fields(), expected.headers.fields());
    EXPECT_EQ(zipped.body_view(), expected.body);
  }
}

// Asked at once, the list gives the kept answer itself (the same bytes, not a copy), or passes
// the request to the pool when there is none, its gzip stream is not made yet, a write has ended,
// or reading the change mark would wait for a connection.
TEST(TodoHandlersTest, ListAtOnceGivesOnlyTheKeptAnswer) {
  InProcessState s;
  ASSERT_TRUE(db::create_todo(s.db(), "a", "p"));
  EXPECT_TRUE(todo::list_todos(s.state, false, true).to_pool);
  EXPECT_TRUE(todo::list_todos(s.state, true, true).to_pool);

  for (bool gzip : {false, true}) {
    auto listed = todo::list_todos(s.state, gzip);
    auto at_once = todo::list_todos(s.state, gzip, true);
    EXPECT_FALSE(at_once.to_pool) << gzip;
    EXPECT_EQ(at_once.status, listed.status) << gzip;
    EXPECT_EQ(at_once.headers.fields(), listed.headers.fields()) << gzip;
    ASSERT_TRUE(at_once.shared_body && listed.shared_body) << gzip;
    EXPECT_EQ(at_once.shared_body, listed.shared_body) << gzip;
  }

  ASSERT_TRUE(db::create_todo(s.db(), "b", "p"));
  EXPECT_TRUE(todo::list_todos(s.state, false, true).to_pool);
  const auto fresh = todo::list_todos(s.state);
  EXPECT_NE(fresh.body_view().find("\"b\""), std::string::npos);
  EXPECT_TRUE(todo::list_todos(s.state, true, true).to_pool);  // the new gzip stream is not made yet

  // Every open quick-read connection in use (one so far): nothing is read, nothing waits.
  http::Response while_held;
  auto held = s.db().quick_read(
      [&](db::Connection&) -> Expected<void, db::DbError> {
        std::thread other([&] { while_held = todo::list_todos(s.state, false, true); });
        other.join();
        return {};
      },
      true);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(while_held.to_pool);
  EXPECT_EQ(todo::list_todos(s.state, false, true).shared_body, fresh.shared_body);
}

// The kept answer is never served stale: each kind of write (one statement, a transaction, raw
// SQL, a soft delete, the links a deleted tag takes with it) shows in the next listing, and so
// does the next run of a schedule once the shown one has come.
TEST(TodoHandlersTest, ListShowsEveryEndedWrite) {
  InProcessState s;
  auto titles = [&] {
    auto answer = Json::parse(todo::list_todos(s.state).body_view());
    std::vector<std::string> out;
    for (const auto& t : answer["data"]) out.push_back(t["title"].get<std::string>() + t["tag_ids"].dump());
    return out;
  };
  EXPECT_EQ(titles(), std::vector<std::string>{});
  const auto a = *db::create_todo(s.db(), "a", "p");
  EXPECT_EQ(titles(), std::vector<std::string>{"a[]"});
  s.exec("INSERT INTO tags (id, name, color) VALUES (7, 't', '#000')");
  ASSERT_TRUE(db::set_todo_tags(s.db(), a, {7}));  // in a transaction
  EXPECT_EQ(titles(), std::vector<std::string>{"a[7]"});
  s.exec("UPDATE todos SET title = 'b', updated_at = '2030-01-01T00:00:00Z' WHERE id = " + std::to_string(a));
  EXPECT_EQ(titles(), std::vector<std::string>{"b[7]"});
  ASSERT_TRUE(db::delete_tag(s.db(), 7));
  EXPECT_EQ(titles(), std::vector<std::string>{"b[]"});
  ASSERT_TRUE(db::delete_todo(s.db(), a));
  EXPECT_EQ(titles(), std::vector<std::string>{});

  const auto every_second = *db::create_todo(s.db(), "every second", "p");
  s.exec("UPDATE todos SET scheduler_enabled = 1, scheduler_config = '* * * * * *', updated_at = 'x' WHERE id = " +
         std::to_string(every_second));
  auto next_run = [&] {
    return Json::parse(todo::list_todos(s.state).body_view())["data"][0]["scheduler_next_run_at"];
  };
  const auto shown = next_run();
  ASSERT_TRUE(is_timestamp(shown)) << shown;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Nothing was written since: the kept answer ended with the time it showed, on the I/O thread
  // too, and the next list shows the run after it.
  EXPECT_TRUE(todo::list_todos(s.state, false, true).to_pool);
  EXPECT_TRUE(todo::list_todos(s.state, true, true).to_pool);
  const auto later = next_run();
  EXPECT_GT(later.get<std::string>(), shown.get<std::string>());
}

// Writes to tables the list does not show (a run's record and its log, tags, templates) leave the
// kept answer in place: the very same bytes are still given at once afterwards.
TEST(TodoHandlersTest, KeptListOutlivesWritesToOtherTables) {
  InProcessState s;
  const auto id = *db::create_todo(s.db(), "a", "p");
  const auto first = todo::list_todos(s.state);
  ASSERT_EQ(first.status, 200);
  const auto record = db::create_execution_record(s.db(), id, "cmd", "claudecode", "manual", "task-1", {}, {});
  ASSERT_TRUE(record);
  const std::vector<std::function<void()>> writes = {
      [&] { ASSERT_TRUE(db::append_execution_record_logs(s.db(), *record, R"([{"type":"text","content":"x"}])")); },
      [&] { ASSERT_TRUE(db::update_execution_record_pid(s.db(), *record, 42)); },
      [&] { ASSERT_TRUE(db::create_tag(s.db(), "unused", "#000")); },
      [&] { s.exec("INSERT INTO todo_templates (title, category) VALUES ('t', 'c')"); },
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    writes[i]();
    auto kept = todo::list_todos(s.state, false, true);
    EXPECT_FALSE(kept.to_pool) << i;
    EXPECT_EQ(kept.shared_body, first.shared_body) << i;
  }
}

// Readers that come together share one build: each is given the same bytes, and only one of them
// waits on its thread for a build under way, the others get their answers later.
TEST(TodoHandlersTest, ConcurrentReadersShareOneBuild) {
  InProcessState s;
  s.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO todos (title, prompt, created_at, updated_at) SELECT 'todo ' || i, 'a prompt of some length', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z' FROM n");
  constexpr int kReaders = 12;
  std::vector<http::Response> answers(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = todo::list_todos(s.state, i % 2 == 1); });
  }
  for (auto& t : readers) t.join();
  std::set<const std::string*> plain, zipped;
  for (int i = 0; i < kReaders; ++i) {
    auto& r = answers[static_cast<std::size_t>(i)];
    if (r.later) {
      std::promise<http::Response> given;
      r.later([&given](http::Response a) { given.set_value(std::move(a)); });
      r = given.get_future().get();
    }
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_TRUE(r.shared_body) << i;
    (i % 2 == 1 ? zipped : plain).insert(r.shared_body.get());
  }
  EXPECT_EQ(plain.size(), 1u);
  EXPECT_EQ(zipped.size(), 1u);
}

// A database without the change mark (a file copied in from an older version while the server
// runs, say) keeps nothing, and the list still shows every write.
TEST(TodoHandlersTest, ListWithoutAChangeMarkKeepsNothing) {
  InProcessState s;
  const auto id = *db::create_todo(s.db(), "a", "p");
  for (std::string table : {"todos", "todo_tags"}) {
    for (std::string op : {"insert", "update", "delete"}) s.exec("DROP TRIGGER todo_list_mark_" + table + "_" + op);
  }
  s.exec("DROP TABLE change_marks");
  EXPECT_EQ(Json::parse(todo::list_todos(s.state).body_view())["data"][0]["title"], "a");
  EXPECT_TRUE(todo::list_todos(s.state, false, true).to_pool);
  s.exec("UPDATE todos SET title = 'b' WHERE id = " + std::to_string(id));
  EXPECT_EQ(Json::parse(todo::list_todos(s.state).body_view())["data"][0]["title"], "b");
}

TEST(TodoHandlersTest, EditKeepsStoredValuesItIsNotGiven) {
  InProcessState s;
  auto id = *db::create_todo(s.db(), "t", "p");
  // A workspace stored with blanks around it and a NULL executor.
  s.exec(
      "UPDATE todos SET workspace = '  /w  ', executor = NULL, scheduler_config = 'not cron', "
      "scheduler_enabled = 1 WHERE id = " +
      std::to_string(id));
  auto edited = todo::update_todo(s.state, id, UpdateTodoRequest{});
  ASSERT_TRUE(edited) << edited.error().debug_string();
  EXPECT_EQ(edited->workspace, "/w");
  EXPECT_EQ(edited->executor, std::nullopt);
  // A stored text that does not parse is kept and shows no next run.
  EXPECT_EQ(edited->scheduler_config, "not cron");
  EXPECT_EQ(edited->scheduler_next_run_at, std::nullopt);
}

TEST(TodoHandlersTest, ForceStatusOnADeletedTodoWritesThenAnswersNotFound) {
  InProcessState s;
  auto id = *db::create_todo(s.db(), "t", "p");
  ASSERT_TRUE(db::start_todo_execution(s.db(), id, "task-1"));
  ASSERT_TRUE(db::delete_todo(s.db(), id));
  UpdateTodoRequest request;
  request.status = TodoStatus::cancelled;
  auto r = todo::force_update_todo_status(s.state, id, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), http::AppError::NotFound());
  auto row = s.db().query_rows("SELECT status, task_id FROM todos WHERE id = ?1", id);
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(*(*row)[0].get<std::string>(0), "cancelled");
  EXPECT_EQ(*(*row)[0].get<std::string>(1), "task-1");  // the task id is kept
}

}  // namespace zub::handlers::todo_routes_test
