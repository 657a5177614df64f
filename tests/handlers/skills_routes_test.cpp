// The skill routes dispatched in process: query and body refusals, and the invocation log with
// its paging and filters over a database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "db/database.hpp"
#include "db/todo.hpp"
#include "handlers/skills.hpp"
#include "http/router.hpp"
#include "support/skills_fixture.hpp"

namespace zub::skills_test {
namespace {

using nlohmann::json;

http::Response call(const http::Router& router, std::string method, std::string target, std::string body = {},
                    bool json_body = true) {
  http::Request req;
  req.method = std::move(method);
  req.set_target(std::move(target));
  // A request without a body gets no Content-Type, and json_body set to false leaves it out for
  // bodies that are not JSON, such as the archives sent to the import route.
  if (json_body && !body.empty()) req.headers.add("Content-Type", "application/json");
  req.body = std::move(body);
  return router.dispatch(req);
}

class RoutesTest : public SkillsHome {
 protected:
  void SetUp() override {
    // Must come first, because the database path below is taken from home().
    SkillsHome::SetUp();
    auto opened = db::Database::open((home() / "data.db").string());
    ASSERT_TRUE(opened) << opened.error();
    state_.db = *opened;
    handlers::add_skills_routes(router_, state_);
    todo_ = *db::create_todo(*state_.db, "Write docs", "p");
  }
  http::Response get(const std::string& target) { return call(router_, "GET", target); }
  http::Response post(const std::string& target, const std::string& body) {
    return call(router_, "POST", target, body);
  }
  // Meant for answers that succeed: some refusals are plain text, on which the parser would throw.
  json data(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["data"];
  }
  // Posts through the route instead of writing to the database, and sends no duration, so these
  // rows have a null duration_ms.
  std::int64_t record(const std::string& skill, const std::string& executor) {
    auto r = post("/xyz/skills/invocations",
                  json{{"skill_name", skill}, {"executor", executor}, {"todo_id", todo_}, {"status", "ok"}}.dump());
    return data(r).get<std::int64_t>();
  }

  handlers::AppState state_;
  http::Router router_;
  std::int64_t todo_ = 0;
};

TEST_F(RoutesTest, RecordAndReadBack) {
  const auto first = record("review", "claudecode");
  auto with_duration = post("/xyz/skills/invocations",
                            R"(["lint","codex",)" + std::to_string(todo_) + R"(,"failed",0])");  // array form
  const auto second = data(with_duration).get<std::int64_t>();
  EXPECT_GT(second, first);

  auto page = data(get("/xyz/skills/invocations"));
  // No paging was asked for, so these are the defaults: page 1 with 20 entries.
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["limit"], 20);
  ASSERT_EQ(page["items"].size(), 2u);
  // Parsed a second time with ordered_json, because plain json sorts its keys and would hide the
  // order in which the server wrote them.
  const auto ordered = nlohmann::ordered_json::parse(get("/xyz/skills/invocations").body);
  for (const auto& item : ordered["data"]["items"]) {
    std::vector<std::string> keys;
    for (auto it = item.begin(); it != item.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "skill_name", "executor", "todo_id", "todo_title", "invoked_at",
                                              "status", "duration_ms"}));
    EXPECT_EQ(item["todo_title"], "Write docs");
    EXPECT_TRUE(
        std::regex_match(item["invoked_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    // The first record had no duration and must give null; the second sent 0, which must not be
    // turned into null.
    if (item["skill_name"] == "review")
      EXPECT_TRUE(item["duration_ms"].is_null());
    else
      EXPECT_EQ(item["duration_ms"], 0);
  }

  // A soft-deleted todo keeps its title; a todo deleted for good takes its invocations along.
  ASSERT_TRUE(db::delete_todo(*state_.db, todo_));
  EXPECT_EQ(data(get("/xyz/skills/invocations"))["items"][0]["todo_title"], "Write docs");
  // Raw SQL, because delete_todo just marks the row, as the title still shown above proves.
  ASSERT_TRUE(state_.db->execute("DELETE FROM todos WHERE id = ?1", todo_));
  EXPECT_EQ(data(get("/xyz/skills/invocations"))["total"], 0);
}

TEST_F(RoutesTest, RecordRefusals) {
  auto missing_status = post("/xyz/skills/invocations", R"({"skill_name":"s","executor":"e","todo_id":1})");
  EXPECT_EQ(missing_status.status, 400);
  EXPECT_NE(missing_status.body.find("missing field `status`"), std::string::npos) << missing_status.body;

  auto no_todo = post("/xyz/skills/invocations", R"({"skill_name":"s","executor":"e","todo_id":999,"status":"x"})");
  EXPECT_EQ(no_todo.status, 500);
  // rfind with position 0 tries a match at the very start and nowhere else, so a result of 0 means
  // "begins with".
  EXPECT_EQ(json::parse(no_todo.body)["message"].get<std::string>().rfind("Query Error: ", 0), 0u) << no_todo.body;
  // Neither refused request left a row behind.
  EXPECT_EQ(data(get("/xyz/skills/invocations"))["total"], 0);
}

TEST_F(RoutesTest, PagingAndFilters) {
  // Gives 5 "review" rows, at i = 0, 5, 10, 15 and 20, three of them kimi (0, 10, 20). The odd i
  // make 12 codex rows, and the two records below raise that to 14 and the total to 27.
  for (int i = 0; i < 25; ++i) record(i % 5 == 0 ? "review" : "lint", i % 2 ? "codex" : "kimi");
  record("", "codex");
  // The quote and the percent sign check that a filter is compared as plain text and decoded from
  // the URL: `it%27s%20100%25` has to find this row.
  record("it's 100%", "codex");

  struct Case {
    std::string query;
    int items;
    int total;
    // 64 bits wide, because one case asks for the largest page number there is.
    std::int64_t page;
    int limit;
  };
  // The total counts all matches before paging, so page 2 of 27 rows at 20 each holds 7. Values
  // out of range are moved into it: page 0 or -3 becomes 1, limit 0 becomes 1 and limit 500
  // becomes 100. For the largest page, page times limit would not fit in 64 bits, yet the answer
  // must be an empty page. An empty skill_name filters for the empty name instead of switching the
  // filter off.
  const std::vector<Case> cases = {
      {"", 20, 27, 1, 20},
      {"?page=2", 7, 27, 2, 20},
      {"?page=3&limit=10", 7, 27, 3, 10},
      {"?page=0&limit=0", 1, 27, 1, 1},
      {"?page=-3&limit=500", 27, 27, 1, 100},
      {"?page=9223372036854775807&limit=100", 0, 27, 9223372036854775807, 100},
      {"?skill_name=review", 5, 5, 1, 20},
      {"?skill_name=review&executor=kimi", 3, 3, 1, 20},
      {"?executor=codex", 14, 14, 1, 20},
      {"?skill_name=", 1, 1, 1, 20},
      {"?skill_name=it%27s%20100%25", 1, 1, 1, 20},
      {"?skill_name=REVIEW", 0, 0, 1, 20},
      {"?page=100", 0, 27, 100, 20},
  };
  for (const auto& c : cases) {
    auto page = data(get("/xyz/skills/invocations" + c.query));
    EXPECT_EQ(page["items"].size(), static_cast<std::size_t>(c.items)) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["page"], c.page) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
  }
  // Numbers out of range are adjusted, but text that is no number, an empty value or a repeated
  // parameter is refused.
  for (const char* bad : {"?page=abc", "?limit=", "?page=1&page=2"}) {
    auto r = get(std::string("/xyz/skills/invocations") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

TEST_F(RoutesTest, SkillRouteRefusals) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string body_start;
  };
  // Problems in the query string are answered in plain text, later ones with a JSON envelope. An
  // unknown executor is a 400, while a known one without the named skill is a 404. The last row
  // sends the sync body as an array, whose values are taken by position.
  const std::vector<Case> cases = {
      {"GET", "/xyz/skills/content?executor=claude", "", 400,
       "Failed to deserialize query string: missing field `skill_name`"},
      {"GET", "/xyz/skills/content?executor=a&executor=b&skill_name=x", "", 400,
       "Failed to deserialize query string: duplicate field `executor`"},
      {"GET", "/xyz/skills/content?executor=foo&skill_name=x", "", 400,
       R"({"code":40002,"data":null,"message":"Unknown executor: foo"})"},
      {"GET", "/xyz/skills/export?executor=claude&skill_name=nope", "", 404,
       R"({"code":40001,"data":null,"message":"Not found"})"},
      {"POST", "/xyz/skills/import?skill_name=x", "PK", 400,
       "Failed to deserialize query string: missing field `executor`"},
      {"POST", "/xyz/skills/import?executor=codex&flatten=yes", "PK", 400,
       "Failed to deserialize query string: flatten: provided string was not `true` or `false`"},
      {"POST", "/xyz/skills/import?executor=codex", "not a zip", 400,
       R"({"code":40002,"data":null,"message":"Invalid zip archive: )"},
      {"POST", "/xyz/skills/sync", R"({"source_executor":"claude","skill_name":"x"})", 400,
       R"({"code":40002,"data":null,"message":"Failed to deserialize the JSON body into the target type: missing field `target_executors`)"},
      {"POST", "/xyz/skills/sync", R"(["claude","missing",["codex"]])", 404,
       R"({"code":40001,"data":null,"message":"Not found"})"},
  };
  for (const auto& c : cases) {
    // Just the sync route takes JSON here; the import bodies go out without a Content-Type.
    auto r = call(router_, c.method, c.target, c.body, c.target.find("/sync") != std::string::npos);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    // Compares the beginning, since some expected texts stop before a detail that is left open,
    // such as the reason after "Invalid zip archive: ".
    EXPECT_EQ(r.body.rfind(c.body_start, 0), 0u) << c.target << " " << r.body;
  }
}

}  // namespace
}  // namespace zub::skills_test
