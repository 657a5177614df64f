// The statistics routes against a running zub server over a fixture with known numbers: the
// dashboard's window, a todo's execution summary and the recently completed todos, with rows
// whose usage is not JSON among them.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/running_server.hpp"

namespace zub::stats_routes_test {

using running_server::Json;
using running_server::Reply;
using running_server::RunningServer;

// A stored time stamp `minutes` before now, in the form the program writes.
std::string ago(int minutes) {
  // Returns an SQL expression, not a value, so it is spliced into a statement without quotes and
  // SQLite works out the time when the row is inserted. ago(50) gives strftime(..., 'now', '-50
  // minutes').
  return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(minutes) + " minutes')";
}

// In minutes, the unit ago() takes: ago(3 * kHour) is 180 minutes back.
constexpr int kHour = 60;

// gtest builds a new fixture object for each test, so each test has its own server and its own
// copy of these rows. The ids are fixed in SetUp because the expected figures below are worked out
// from them by hand.
class StatsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here ends SetUp and keeps the test body from running against a server that
    // did not start.
    ASSERT_TRUE(server.ready()) << server.log();
    server.sql(
        "INSERT INTO tags (id, name, color) VALUES (1, 'work', '#f00'), (2, 'home', '#0f0');"
        "INSERT INTO todos (id, title, status, executor, scheduler_enabled, scheduler_config, task_id, deleted_at, "
        "updated_at) VALUES "
        "(1, 'alpha', 'completed', 'claudecode', 0, NULL, NULL, NULL, 'x'),"
        "(2, 'beta', 'failed', 'codex', 0, NULL, NULL, NULL, 'x'),"
        "(3, 'gamma', 'pending', NULL, 1, '0 0 9 * * *', NULL, NULL, 'x'),"
        "(4, 'delta', 'running', 'claudecode', 0, NULL, 'tk', NULL, 'x'),"
        "(5, 'eps', 'completed', 'claudecode', 0, NULL, NULL, '2026-01-01T00:00:00Z', 'x'),"
        "(6, 'zeta', 'completed', 'claudecode', 0, NULL, NULL, NULL, 'x'),"
        "(7, 'eta', 'failed', 'kimi', 0, NULL, NULL, NULL, 'x'),"
        "(8, 'theta', 'completed', 'claudecode', 0, NULL, NULL, NULL, 'x');"
        "INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, 1), (1, 2), (6, 2);");
    // The text carries its own SQL quotes, so it can be joined into the VALUES list as a literal.
    const std::string usage1 =
        R"('{"input_tokens":100,"output_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":1,)"
        R"("total_cost_usd":0.5,"duration_ms":1000}')";
    // Leaves out both cache counts, so the cache totals of 5 and 1 expected below come from usage1
    // alone.
    const std::string usage2 = R"('{"input_tokens":50,"output_tokens":5,"total_cost_usd":0.25,"duration_ms":3000}')";
    // The ages sit on either side of the windows tested. Record 1 started 3 hours ago but finished
    // 50 minutes ago, which tells a window on the start from one on the finish. Record 7 lies just
    // past 24 hours, record 8 just inside 720, and records 5 and 11 beyond it. Record 3 has no
    // finish time, and record 5 has a status that is none of success, failed or running.
    server.sql(
        "INSERT INTO execution_records (id, todo_id, status, executor, model, trigger_type, result, usage, "
        "started_at, finished_at) VALUES "
        "(1, 1, 'success', 'claudecode', 'm1', 'manual', 'ok-1', " +
        usage1 + ", " + ago(3 * kHour) + ", " + ago(50) +
        "),"
        "(2, 1, 'failed', 'claudecode', 'm1', 'cron', 'bad', " +
        usage2 + ", " + ago(2 * kHour) + ", " + ago(2 * kHour) +
        "),"
        "(3, 1, 'running', 'claudecode', NULL, 'manual', NULL, NULL, " +
        ago(30) +
        ", NULL),"
        "(4, 1, 'success', 'claudecode', 'm2', 'manual', 'ok-4', 'not json', " +
        ago(4 * kHour) + ", " + ago(4 * kHour) +
        "),"
        "(5, 1, 'weird', 'claudecode', NULL, NULL, NULL, '{\"input_tokens\":7}', " +
        ago(800 * kHour) + ", " + ago(800 * kHour) +
        "),"
        "(6, 2, 'failed', 'codex', NULL, 'cron', 'boom', 'not json', " +
        ago(23 * kHour) + ", " + ago(23 * kHour) +
        "),"
        "(7, 6, 'success', 'claudecode', 'm1', 'manual', 'z', NULL, " +
        ago(26 * kHour) + ", " + ago(25 * kHour) +
        "),"
        "(8, 7, 'failed', 'kimi', NULL, 'manual', 'e', NULL, " +
        ago(701 * kHour) + ", " + ago(700 * kHour) +
        "),"
        "(9, 5, 'success', 'claudecode', NULL, 'manual', 'd', NULL, " +
        ago(kHour) + ", " + ago(30) +
        "),"
        "(10, 4, 'success', 'claudecode', NULL, 'manual', 'r', NULL, " +
        ago(20) + ", " + ago(10) +
        "),"
        "(11, 8, 'success', 'claudecode', NULL, 'manual', 't', NULL, " +
        ago(801 * kHour) + ", " + ago(800 * kHour) + ")");
  }

  RunningServer server;
};

TEST_F(StatsRoutesTest, SummaryTotalsOfOneTodo) {
  // The tokens are 100 + 50 + 7 = 157 and the cost is 0.5 + 0.25. The three status counts add up
  // to 4, not 5, because the 'weird' record 5 counts in the total only.
  Reply alpha = server.get("/xyz/todos/1/summary");
  ASSERT_EQ(alpha.status, 200) << alpha.body;
  // Five records of every age; the malformed usage adds nothing and fails nothing.
  EXPECT_EQ(alpha.body,
            R"({"code":0,"data":{"todo_id":1,"total_executions":5,"success_count":2,"failed_count":1,)"
            R"("running_count":1,"total_input_tokens":157,"total_output_tokens":15,"total_cache_read_tokens":5,)"
            R"("total_cache_creation_tokens":1,"total_cost_usd":0.75},"message":"ok"})");

  const std::string zeros =
      R"("total_executions":0,"success_count":0,"failed_count":0,"running_count":0,"total_input_tokens":0,)"
      R"("total_output_tokens":0,"total_cache_read_tokens":0,"total_cache_creation_tokens":0,"total_cost_usd":null})";
  // An unknown id is answered with a success of zeros, not with a not-found error.
  EXPECT_EQ(server.get("/xyz/todos/999999/summary").body,
            R"({"code":0,"data":{"todo_id":999999,)" + zeros + R"(,"message":"ok"})");
  // Beta's one record has usage that is not JSON: it counts as an execution and a failure but
  // brings no tokens and no cost.
  Reply beta = server.get("/xyz/todos/2/summary");
  EXPECT_EQ(beta.json["data"]["total_executions"], 1);
  EXPECT_EQ(beta.json["data"]["failed_count"], 1);
  EXPECT_EQ(beta.json["data"]["total_input_tokens"], 0);
  EXPECT_TRUE(beta.json["data"]["total_cost_usd"].is_null()) << "a cost of 0 is no cost";
  // A soft-deleted todo's records still count.
  EXPECT_EQ(server.get("/xyz/todos/5/summary").json["data"]["success_count"], 1);

  // A path id that does not parse is answered in plain text, without the JSON envelope.
  Reply abc = server.get("/xyz/todos/abc/summary");
  EXPECT_EQ(abc.status, 400);
  EXPECT_TRUE(abc.body.starts_with("Invalid URL: ")) << abc.body;
}

TEST_F(StatsRoutesTest, DashboardFiguresOverTheRequestedWindow) {
  Reply all = server.get("/xyz/dashboard-stats");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_TRUE(all.body.starts_with(R"({"code":0,"data":{"total_todos":7,)")) << all.body;
  // A reference into all.json, so `all` has to stay in scope for as long as d is used.
  const Json& d = all.json["data"];
  // Live todos; the deleted one is left out.
  EXPECT_EQ(d["pending_todos"], 1);
  EXPECT_EQ(d["running_todos"], 1);
  EXPECT_EQ(d["completed_todos"], 3);
  EXPECT_EQ(d["failed_todos"], 2);
  EXPECT_EQ(d["total_tags"], 2);
  EXPECT_EQ(d["scheduled_todos"], 1);
  // Without hours the window is 720 hours: records 5 and 11 started earlier.
  EXPECT_EQ(d["total_executions"], 9);
  EXPECT_EQ(d["success_executions"], 5);
  EXPECT_EQ(d["failed_executions"], 3);
  EXPECT_EQ(d["total_input_tokens"], 150);
  EXPECT_EQ(d["total_output_tokens"], 15);
  EXPECT_EQ(d["total_cache_read_tokens"], 5);
  EXPECT_EQ(d["total_cache_creation_tokens"], 1);
  EXPECT_DOUBLE_EQ(d["total_cost_usd"].get<double>(), 0.75);
  // (1000 + 3000) / 2: just the two records that give a duration are averaged. Dividing by all
  // nine would give about 444.
  EXPECT_EQ(d["avg_duration_ms"], 2000);
  EXPECT_EQ(d["recent_executions"].size(), 9u);
  // Record 10 started 20 minutes ago, ahead of record 3 at 30 minutes.
  EXPECT_EQ(d["recent_executions"][0]["id"], 10) << "newest first";

  // hours is passed on as read; only the database caps it.
  struct Case {
    std::string query;
    int executions;
  };
  // 24 hours drops records 7 and 8 from the nine, and 0 starts the window at the present moment,
  // so nothing is in it. 4294967295 is the largest unsigned 32-bit value. %2B decodes to a plus
  // sign, which the number may carry, and an unknown parameter leaves the default of 720 in force.
  const std::vector<Case> cases = {
      {"?hours=24", 7},          {"?hours=0", 0},     {"?hours=1000", 11},
      {"?hours=4294967295", 11}, {"?hours=%2B24", 7}, {"?other=1", 9},
  };
  for (const auto& c : cases) {
    Reply r = server.get("/xyz/dashboard-stats" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.json["data"]["total_executions"], c.executions) << c.query;
  }
  // Records 2 and 6; record 8 started 701 hours ago.
  EXPECT_EQ(server.get("/xyz/dashboard-stats?hours=24").json["data"]["failed_executions"], 2);

  // 4294967296 is one more than the largest value accepted above. The reasons are compared in
  // full, so a change of wording fails here.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"?hours=-1", "hours: invalid digit found in string"},
      {"?hours=abc", "hours: invalid digit found in string"},
      {"?hours=", "hours: cannot parse integer from empty string"},
      {"?hours=4294967296", "hours: number too large to fit in target type"},
      {"?hours=1&hours=2", "duplicate field `hours`"},
  };
  for (const auto& [query, reason] : refusals) {
    Reply r = server.get("/xyz/dashboard-stats" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + reason) << query;
  }
}

TEST_F(StatsRoutesTest, RecentlyCompletedTodosByTheirLatestExecution) {
  // Returns the ids in the order of the answer, so each comparison below checks the order as well
  // as the members. It uses EXPECT because a gtest ASSERT cannot stand in a function that returns
  // a value.
  const auto listed = [&](const std::string& query) {
    Reply r = server.get("/xyz/todos/recent-completed" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::int64_t> ids;
    for (const Json& item : r.json["data"]) ids.push_back(item["todo_id"].get<std::int64_t>());
    return ids;
  };
  // 24 hours by default: running, pending and deleted todos never; the latest execution decides.
  EXPECT_EQ(listed(""), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(listed("?hours=48"), (std::vector<std::int64_t>{1, 2, 6}));
  // Alpha's record finished 50 minutes ago, inside the one hour, though it started 3 hours ago:
  // the window is on the finish time. Beta at 23 hours drops out.
  EXPECT_EQ(listed("?hours=0"), (std::vector<std::int64_t>{1})) << "0 means 1";
  EXPECT_EQ(listed("?hours=100000"), (std::vector<std::int64_t>{1, 2, 6, 7})) << "capped at 720";
  EXPECT_EQ(listed("?hours=720"), (std::vector<std::int64_t>{1, 2, 6, 7}));

  Reply r = server.get("/xyz/todos/recent-completed");
  ASSERT_EQ(r.json["data"].size(), 2u) << r.body;
  // A copy, because tag_ids is erased from it below.
  Json alpha = r.json["data"][0];
  std::vector<std::int64_t> tags = alpha["tag_ids"];
  // Sorted so that the order of the tags in the answer does not matter; the rest of the item is
  // then compared as a whole.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::int64_t>{1, 2}));
  alpha.erase("tag_ids");
  // The time was computed inside SQLite at insert, so the test has to read it back from the
  // record.
  const std::string finished = server.record(1)["finished_at"];
  EXPECT_EQ(alpha, (Json{{"todo_id", 1},
                         {"title", "alpha"},
                         {"executor", "claudecode"},
                         {"completed_at", finished},
                         {"result", "ok-1"},
                         {"model", "m1"},
                         {"usage",
                          {{"input_tokens", 100},
                           {"output_tokens", 10},
                           {"cache_read_input_tokens", 5},
                           {"cache_creation_input_tokens", 1},
                           {"total_cost_usd", 0.5},
                           {"duration_ms", 1000}}},
                         {"execution_status", "success"},
                         {"trigger_type", "manual"},
                         {"record_id", 1}}));
  // Second because it finished 23 hours ago, against alpha's 50 minutes.
  const Json& beta = r.json["data"][1];
  EXPECT_EQ(beta["tag_ids"], Json::array());
  EXPECT_TRUE(beta["usage"].is_null()) << "usage that is not JSON reads as none";
  EXPECT_EQ(beta["execution_status"], "failed");
  EXPECT_EQ(beta["record_id"], 6);

  // The same kinds of bad query as for the dashboard, compared by the common prefix only.
  for (const std::string query : {"?hours=-1", "?hours=abc", "?hours=1&hours=2"}) {
    Reply refused = server.get("/xyz/todos/recent-completed" + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
  }
}

}  // namespace zub::stats_routes_test
