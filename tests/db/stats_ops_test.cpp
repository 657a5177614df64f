#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "common/json_codec.hpp"
#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/stats.hpp"

namespace zub::db {
namespace stats_ops_test {

constexpr std::uint32_t kHoursMax = std::numeric_limits<std::uint32_t>::max();

std::shared_ptr<Database> open_memory() {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db) << db.error();
  return *db;
}

// An SQL expression for a stamp in the form the program writes ("…T10:00:00.123Z"), given as
// SQLite date modifiers applied to now, e.g. at("'-2 hours'").
std::string at(const std::string& modifiers) { return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', " + modifiers + ")"; }

// Days back from today, at a given hour of that UTC day.
std::string day_at(int days_back, int hour) {
  return at("'start of day', '-" + std::to_string(days_back) + " days', '+" + std::to_string(hour) + " hours'");
}

std::string sql_text(Database& db, const std::string& expr) {
  auto row = db.query_row("SELECT " + expr);
  EXPECT_TRUE(row && *row);
  return *(*row)->get<std::string>(0);
}

void run(Database& db, const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; }

// Tags, todos in every status (one soft-deleted) and executions with known usage. Seven
// executions lie in the default window, spread over four UTC days; one is 40 days old.
void load_dashboard_fixture(Database& db) {
  run(db,
      "INSERT INTO tags (id, name, color) VALUES (1, 'Zeta', '#222'), (2, 'alpha', '#111'), (3, 'beta', '#333'), "
      "(4, 'gamma', '#444'), (5, 'unused', '#555');"
      "INSERT INTO todos (id, title, status, executor, scheduler_enabled, scheduler_config, deleted_at) VALUES "
      "(1, 't1', 'completed', 'claudecode', 0, NULL, NULL),"
      "(2, 't2', 'failed', 'codex', 0, NULL, NULL),"
      "(3, 't3', 'pending', NULL, 1, '0 * * * * *', NULL),"
      "(4, 't4', 'running', 'codex', 0, NULL, NULL),"
      "(5, 't5', 'cancelled', 'kimi', 0, NULL, NULL),"
      "(6, 't6', 'completed', 'codex', 1, '0 * * * * *', '2026-01-01T00:00:00Z'),"
      "(7, 't7', 'in_progress', 'claudecode', 1, NULL, NULL);"
      "INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, 1), (1, 2), (2, 2), (3, 3), (6, 3), (7, 4);");
  run(db,
      "INSERT INTO execution_records (id, todo_id, status, executor, model, trigger_type, usage, started_at) VALUES "
      "(1, 1, 'success', 'claudecode', 'zz', 'manual', '{\"input_tokens\":100,\"output_tokens\":10,"
      "\"cache_read_input_tokens\":300,\"cache_creation_input_tokens\":5,\"total_cost_usd\":0.5,"
      "\"duration_ms\":1000}', " +
          day_at(1, 10) +
          "),"
          "(2, 1, 'failed', 'claudecode', 'zz', 'cron', '{\"input_tokens\":200,\"output_tokens\":20,"
          "\"cache_read_input_tokens\":400,\"total_cost_usd\":0.25,\"duration_ms\":2001}', " +
          day_at(1, 9) +
          "),"
          "(3, 2, 'success', 'codex', 'm-b', NULL, '{\"input_tokens\":300,\"output_tokens\":30,"
          "\"cache_read_input_tokens\":100,\"duration_ms\":2500}', " +
          day_at(2, 10) +
          "),"
          "(4, 2, 'running', 'codex', NULL, 'manual', NULL, " +
          day_at(2, 8) +
          "),"
          "(5, 6, 'success', NULL, 'm-c', 'slash_command', 'not json', " +
          day_at(3, 10) +
          "),"
          "(6, 1, 'success', 'claudecode', 'zz', 'manual', '{\"input_tokens\":9999,\"output_tokens\":9999}', " +
          day_at(40, 10) +
          "),"
          "(7, 4, 'failed', 'codex', 'm-d', 'default_response', '', " +
          day_at(3, 9) +
          "),"
          "(8, 4, 'success', 'codex', 'm-b', 'cron', '{\"input_tokens\":50,\"output_tokens\":5,"
          "\"cache_read_input_tokens\":50,\"total_cost_usd\":0.125}', " +
          day_at(4, 10) + ")");
}

TEST(DashboardStats, FiguresOfAKnownFixture) {
  auto db = open_memory();
  load_dashboard_fixture(*db);
  auto got = db::get_dashboard_stats(*db, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  const DashboardStats& s = *got;

  // Live todos only; in_progress and cancelled count only in the total; a schedule needs both
  // the switch and a cron text.
  EXPECT_EQ(s.total_todos, 6);
  EXPECT_EQ(s.pending_todos, 1);
  EXPECT_EQ(s.running_todos, 1);
  EXPECT_EQ(s.completed_todos, 1);
  EXPECT_EQ(s.failed_todos, 1);
  EXPECT_EQ(s.scheduled_todos, 1);
  EXPECT_EQ(s.total_tags, 5);

  // The seven executions of the window (the one of the soft-deleted todo included, the 40-day
  // old one not); the rows with usage "not json" and "" add nothing but count as runs.
  EXPECT_EQ(s.total_executions, 7);
  EXPECT_EQ(s.success_executions, 4);
  EXPECT_EQ(s.failed_executions, 2);
  EXPECT_EQ(s.total_input_tokens, 650u);
  EXPECT_EQ(s.total_output_tokens, 65u);
  EXPECT_EQ(s.total_cache_read_tokens, 850u);
  EXPECT_EQ(s.total_cache_creation_tokens, 5u);
  EXPECT_EQ(s.total_cost_usd, 0.875);
  EXPECT_EQ(s.avg_duration_ms, 1833u) << "5501 / 3, remainder dropped";

  // Largest execution count first; a NULL executor counts as claudecode; kimi has todos but no
  // run in the window and is not listed.
  EXPECT_EQ(s.executor_distribution, (std::vector<ExecutorCount>{
                                         {"codex", 2, 4, 2, 1, 350, 35, 0.125},
                                         {"claudecode", 3, 3, 2, 1, 300, 30, 0.75},
                                     }));

  // Ties keep the statement's (model name) order; a NULL model counts as "unknown"; count is
  // the model's number of executions.
  EXPECT_EQ(s.model_distribution, (std::vector<ModelCount>{
                                      {"m-b", 2, 2, 2, 0, 350, 35, 150, 0, 0.125},
                                      {"zz", 2, 2, 1, 1, 300, 30, 700, 5, 0.75},
                                      {"m-c", 1, 1, 1, 0, 0, 0, 0, 0, 0.0},
                                      {"m-d", 1, 1, 0, 1, 0, 0, 0, 0, 0.0},
                                      {"unknown", 1, 1, 0, 0, 0, 0, 0, 0, 0.0},
                                  }));

  EXPECT_EQ(s.trigger_type_distribution, (std::vector<TriggerTypeCount>{
                                             {"manual", 3, 2, 0},
                                             {"cron", 2, 1, 1},
                                             {"default_response", 1, 0, 1},
                                             {"slash_command", 1, 1, 0},
                                         }));

  // Averages rounded to whole milliseconds (1000 and 2001 give 1501), largest first.
  EXPECT_EQ(s.executor_duration_stats, (std::vector<ExecutorDuration>{
                                           {"codex", 2500.0, 1},
                                           {"claudecode", 1501.0, 2},
                                       }));

  // Highest hit rate first; models without tokens (m-c, m-d) and without a model are left out.
  ASSERT_EQ(s.model_cache_stats.size(), 2u);
  EXPECT_EQ(s.model_cache_stats[0].model, "zz");
  EXPECT_EQ(s.model_cache_stats[0].total_input_tokens, 300u);
  EXPECT_EQ(s.model_cache_stats[0].total_cache_read_tokens, 700u);
  EXPECT_DOUBLE_EQ(s.model_cache_stats[0].cache_hit_rate, 70.0);
  EXPECT_EQ(s.model_cache_stats[1].model, "m-b");
  EXPECT_DOUBLE_EQ(s.model_cache_stats[1].cache_hit_rate, 30.0);

  // Tags in name order, then by execution count; the soft-deleted todo's link counts (beta 2);
  // a linked tag without runs is listed with zeros, a tag without links is not.
  EXPECT_EQ(s.tag_distribution, (std::vector<TagCount>{
                                    {2, "alpha", "#111", 2, 4, 2, 1, 600, 60, 0.75},
                                    {1, "Zeta", "#222", 1, 2, 1, 1, 300, 30, 0.75},
                                    {3, "beta", "#333", 2, 1, 1, 0, 0, 0, 0.0},
                                    {4, "gamma", "#444", 1, 0, 0, 0, 0, 0, 0.0},
                                }));

  // One entry per day with runs, oldest first.
  std::vector<std::string> days;
  for (int back : {4, 3, 2, 1}) days.push_back(sql_text(*db, "date('now', '-" + std::to_string(back) + " days')"));
  EXPECT_EQ(s.daily_executions,
            (std::vector<DailyExecution>{{days[0], 1, 0}, {days[1], 1, 1}, {days[2], 1, 0}, {days[3], 1, 1}}));
  EXPECT_EQ(s.daily_token_stats, (std::vector<DailyTokenStats>{
                                     {days[0], 50, 5, 50, 0, 0.125},
                                     {days[1], 0, 0, 0, 0, 0.0},
                                     {days[2], 300, 30, 100, 0, 0.0},
                                     {days[3], 300, 30, 700, 5, 0.75},
                                 }));

  // Newest start first, converted from the selected columns only.
  std::vector<std::int64_t> ids;
  for (const auto& r : s.recent_executions) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 7, 8}));
  const ExecutionRecord& first = s.recent_executions[0];
  EXPECT_EQ(first.todo_id, 1);
  EXPECT_EQ(first.status, ExecutionStatus::success);
  ASSERT_TRUE(first.usage);
  EXPECT_EQ(first.usage->duration_ms, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(first.model, std::nullopt) << "model is not among the selected columns";
  EXPECT_EQ(first.logs, "");
  EXPECT_EQ(first.command, "");
  EXPECT_EQ(s.recent_executions[2].trigger_type, "manual") << "NULL trigger type";
  EXPECT_EQ(s.recent_executions[4].usage, std::nullopt) << "usage that is not JSON";
  EXPECT_EQ(s.recent_executions[4].executor, std::nullopt);
}

TEST(DashboardStats, EmptyDatabase) {
  auto db = open_memory();
  auto got = db::get_dashboard_stats(*db, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, DashboardStats{});
  std::string text = json::encode(*got);
  EXPECT_NE(text.find("\"total_cost_usd\":0.0,\"avg_duration_ms\":0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"model_cache_stats\":[]}"), std::string::npos) << text;
}

// Which start times a window takes in: one execution per case on a fresh database.
TEST(DashboardStats, WindowBoundaries) {
  struct Case {
    std::optional<std::uint32_t> hours;
    std::string started_at;
    bool inside;
  };
  const std::vector<Case> cases = {
      {1, at("'-1 hours', '+2 seconds'"), true},
      {1, at("'-1 hours', '-1 seconds'"), false},
      {0, at("'+1 minutes'"), true},
      {0, at("'-5 seconds'"), false},
      {std::nullopt, at("'-719 hours'"), true},
      {std::nullopt, at("'-721 hours'"), false},
      // The window is capped at 1,000,000 hours (back to 1912).
      {kHoursMax, "'2000-01-01T00:00:00Z'", true},
      {kHoursMax, "'1900-01-01T00:00:00Z'", false},
      {1000000, "'2000-01-01T00:00:00.000Z'", true},
      // A stamp SQLite cannot read is outside every window.
      {kHoursMax, "'yesterday'", false},
      // Every other form SQLite reads counts by its time in UTC.
      {1, "strftime('%Y-%m-%d %H:%M:%S', 'now', '-1 hours', '+2 seconds')", true},
      {1, "strftime('%Y-%m-%d %H:%M', 'now', '-2 hours')", false},
      {1, "strftime('%Y-%m-%dT%H:%M:%S', 'now', '-14 hours') || '-14:00'", true},
      {1, "strftime('%Y-%m-%dT%H:%M:%S', 'now', '+12 hours') || '+14:00'", false},
      {1, "CAST(julianday('now', '-30 minutes') AS TEXT)", true},
      {1, "CAST(julianday('now', '-2 hours') AS TEXT)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started_at + " hours " + (c.hours ? std::to_string(*c.hours) : "none"));
    auto db = open_memory();
    run(*db,
        "INSERT INTO todos (id, title) VALUES (1, 't');"
        "INSERT INTO execution_records (todo_id, status, started_at) VALUES (1, 'success', " +
            c.started_at + ")");
    auto got = db::get_dashboard_stats(*db, c.hours);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->total_executions, c.inside ? 1 : 0);
    EXPECT_EQ(got->recent_executions.size(), c.inside ? 1u : 0u);
    EXPECT_EQ(got->trigger_type_distribution.size(), c.inside ? 1u : 0u);
  }
}

TEST(DashboardStats, DailySeriesLimitAndRecentExecutions) {
  auto db = open_memory();
  // One execution on each of the 400 days before today, 23 hours apart from each other's day
  // boundaries: n days back plus one hour, so the last one is 23 hours old.
  run(*db,
      "INSERT INTO todos (id, title) VALUES (1, 't');"
      "WITH RECURSIVE k(n) AS (SELECT 400 UNION ALL SELECT n - 1 FROM k WHERE n > 1) "
      "INSERT INTO execution_records (todo_id, status, started_at) "
      "SELECT 1, 'success', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+1 hours', '-' || n || ' days') FROM k;");
  auto day_back = [&](std::size_t n) {
    return sql_text(*db, "date('now', '+1 hours', '-" + std::to_string(n) + " days')");
  };
  struct Case {
    std::optional<std::uint32_t> hours;
    std::size_t days;
  };
  for (const auto& c : std::vector<Case>{{47, 1}, {48, 2}, {std::nullopt, 30}, {9000, 365}, {kHoursMax, 365}}) {
    SCOPED_TRACE(c.hours ? std::to_string(*c.hours) : "none");
    auto got = db::get_dashboard_stats(*db, c.hours);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->daily_executions.size(), c.days);
    ASSERT_EQ(got->daily_token_stats.size(), c.days);
    EXPECT_EQ(got->daily_executions.front().date, day_back(c.days));
    EXPECT_EQ(got->daily_executions.back().date, day_back(1));
    EXPECT_EQ(got->daily_token_stats.front().date, day_back(c.days));
    EXPECT_TRUE(std::is_sorted(got->daily_executions.begin(), got->daily_executions.end(),
                               [](const auto& a, const auto& b) { return a.date < b.date; }));
  }

  // Twelve runs in the last hour, ids not in time order: the ten latest starts, newest first.
  std::string values;
  for (int i = 1; i <= 12; ++i) {
    int minutes_ago = (i * 5) % 12 + 1;  // a permutation of 1..12
    if (!values.empty()) values += ", ";
    values += "(" + std::to_string(1000 + i) + ", 1, 'success', " +
              at("'-" + std::to_string(minutes_ago) + " minutes'") + ")";
  }
  run(*db, "INSERT INTO execution_records (id, todo_id, status, started_at) VALUES " + values);
  auto got = db::get_dashboard_stats(*db, 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->total_executions, 12);
  std::vector<std::int64_t> minutes;
  for (const auto& r : got->recent_executions) {
    int i = static_cast<int>(r.id - 1000);
    minutes.push_back((i * 5) % 12 + 1);
  }
  EXPECT_EQ(minutes, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Usage figures of every kind JSON can hold are totalled as SQLite's own SUM and AVG total
// them (integer sums stay integers, one real makes the sum a real, texts count by their numeric
// reading, an integer overflow fails the call); each case is checked against SQLite's aggregates
// over the same rows.
TEST(DashboardStats, UsageFiguresTotalledAsSqliteDoes) {
  const std::vector<std::vector<std::string>> cases = {
      {R"({"input_tokens":5,"total_cost_usd":1,"duration_ms":1000})", R"({"input_tokens":7,"duration_ms":2001})"},
      {R"({"input_tokens":5,"total_cost_usd":0.1})", R"({"input_tokens":1.5,"total_cost_usd":0.2})"},
      {R"({"input_tokens":"7","cache_read_input_tokens":"12"})",
       R"({"input_tokens":3,"cache_read_input_tokens":" 8 "})"},
      {R"({"input_tokens":"abc","output_tokens":"2.5"})", R"({"input_tokens":4,"output_tokens":"1e2"})"},
      {R"({"input_tokens":true,"duration_ms":1500.7})", R"({"input_tokens":false,"duration_ms":"x"})"},
      {R"({"input_tokens":[1,2],"duration_ms":-1})", R"({"input_tokens":{"a":1},"duration_ms":-2})"},
      {R"({"input_tokens":1e3,"output_tokens":-5})", R"({"output_tokens":3})"},
      {R"({"input_tokens":9223372036854775807})", R"({"input_tokens":1})"},
  };
  auto number = [](Database& db, const std::string& expr, bool real) -> std::optional<double> {
    auto row = db.query_row("SELECT " + expr + " AS v FROM execution_records");
    if (!row) return std::nullopt;  // the statement failed
    if (real) return (*row)->get<double>("v").value_or(0.0);
    auto v = (*row)->get<std::int64_t>("v");
    return v ? static_cast<double>(std::max<std::int64_t>(*v, 0)) : 0.0;
  };
  auto sum = [](const char* key, const char* zero) {
    return std::string("COALESCE(SUM(COALESCE(json_extract(usage, '$.") + key + "'), " + zero + ")), " + zero + ")";
  };
  for (const auto& usages : cases) {
    SCOPED_TRACE(usages[0] + " / " + usages[1]);
    auto db = open_memory();
    run(*db, "INSERT INTO todos (id, title) VALUES (1, 't')");
    for (const auto& u : usages) {
      run(*db,
          "INSERT INTO execution_records (todo_id, status, executor, model, usage, started_at) VALUES "
          "(1, 'success', 'codex', 'm', '" +
              u + "', " + at("'-1 hours'") + ")");
    }
    auto got = db::get_dashboard_stats(*db, std::nullopt);
    auto input = number(*db, sum("input_tokens", "0"), false);
    if (!input) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find("integer overflow"), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(static_cast<double>(got->total_input_tokens), *input);
    EXPECT_EQ(static_cast<double>(got->total_output_tokens), *number(*db, sum("output_tokens", "0"), false));
    EXPECT_EQ(static_cast<double>(got->total_cache_read_tokens),
              *number(*db, sum("cache_read_input_tokens", "0"), false));
    EXPECT_EQ(got->total_cost_usd, *number(*db, sum("total_cost_usd", "0.0"), true));
    auto durations = *number(*db, "COUNT(json_extract(usage, '$.duration_ms'))", false);
    auto avg = durations > 0 ? *number(*db, sum("duration_ms", "0"), false) : 0.0;
    EXPECT_EQ(static_cast<double>(got->avg_duration_ms), durations > 0 ? std::floor(avg / durations) : 0.0);
    // A group whose token sums are not integers is not listed.
    bool whole = db->query_row("SELECT typeof(" + sum("input_tokens", "0") + ") = 'integer' AND typeof(" +
                               sum("output_tokens", "0") + ") = 'integer' AS v FROM execution_records")
                     .value()
                     ->get<bool>("v")
                     .value();
    EXPECT_EQ(got->executor_distribution.size(), whole ? 1u : 0u);
    if (durations > 0) {
      ASSERT_EQ(got->executor_duration_stats.size(), 1u);
      EXPECT_EQ(got->executor_duration_stats[0].avg_duration_ms,
                *number(*db, "ROUND(AVG(json_extract(usage, '$.duration_ms')), 0)", true));
    }
  }
}

// The dashboard's token totals follow every kind of write to a record's usage: insert, update,
// update to NULL, a row replaced under the same id, a changed id and a delete.
TEST(DashboardStats, UsageFiguresFollowEveryWrite) {
  auto db = open_memory();
  run(*db, "INSERT INTO todos (id, title) VALUES (1, 't')");
  const std::string now = at("'-1 hours'");
  struct Step {
    std::string sql;
    std::uint64_t input_tokens;
  };
  const std::vector<Step> steps = {
      {"INSERT INTO execution_records (id, todo_id, status, started_at) VALUES (1, 1, 'running', " + now + ")", 0},
      {"UPDATE execution_records SET status = 'success', usage = '{\"input_tokens\":5}' WHERE id = 1", 5},
      {"INSERT INTO execution_records (id, todo_id, status, usage, started_at) VALUES (2, 1, 'success', "
       "'{\"input_tokens\":7}', " +
           now + ")",
       12},
      {"UPDATE execution_records SET usage = '{\"input_tokens\":1}' WHERE id = 2", 6},
      {"UPDATE execution_records SET usage = NULL WHERE id = 1", 1},
      {"INSERT OR REPLACE INTO execution_records (id, todo_id, status, started_at) VALUES (2, 1, 'success', " + now +
           ")",
       0},
      {"UPDATE execution_records SET usage = '{\"input_tokens\":40}' WHERE id = 2", 40},
      {"UPDATE execution_records SET id = 3 WHERE id = 2", 40},
      {"UPDATE execution_records SET usage = 'not json' WHERE id = 1", 40},
      {"DELETE FROM execution_records WHERE id = 3", 0},
      {"INSERT INTO execution_records (id, todo_id, status, usage, started_at) VALUES (3, 1, 'success', "
       "'{\"input_tokens\":2}', " +
           now + ")",
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sql);
    run(*db, step.sql);
    auto got = db::get_dashboard_stats(*db, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->total_input_tokens, step.input_tokens);
  }
}

// A database written before the dashboard's rows were kept beside the records (with the figures
// table of an earlier version, or none) gets them at its next opening, and loses that table.
TEST(DashboardStats, UsageFiguresOfAnOlderDatabase) {
  db_test::TempDir dir;
  const std::string path = dir.file("old.db");
  { ASSERT_TRUE(Database::open(path)); }
  {
    db_test::RawDb raw(path);
    raw.exec(
        "DROP TRIGGER execution_stat_rows_insert; DROP TRIGGER execution_stat_rows_update; "
        "DROP TRIGGER execution_stat_rows_delete; DROP TABLE execution_stat_rows;"
        "CREATE TABLE execution_usage_figures (record_id INTEGER PRIMARY KEY, input_tokens);"
        "INSERT INTO execution_records (status, usage, started_at) VALUES ('success', "
        "'{\"input_tokens\":9,\"total_cost_usd\":0.5}', " +
        at("'-1 hours'") + ")");
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error();
  auto got = db::get_dashboard_stats(**db, std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->total_input_tokens, 9u);
  EXPECT_EQ(got->total_cost_usd, 0.5);
  auto old = (*db)->query_row("SELECT COUNT(*) AS n FROM sqlite_master WHERE name = 'execution_usage_figures'");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->get<std::int64_t>("n").value_or(-1), 0);
}

// The rows the dashboard reads follow every write of the columns it groups by, its window's
// start times and the usage: after each write, the whole answer equals the answer of a copy
// whose rows are built afresh from its records (as an older database gets them).
TEST(DashboardStats, RowsFollowEveryWriteOfTheirColumns) {
  db_test::TempDir dir;
  auto opened = Database::open(dir.file("live.db"));
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  load_dashboard_fixture(*db);
  const std::vector<std::string> writes = {
      "UPDATE execution_records SET status = 'success', usage = '{\"input_tokens\":4,\"duration_ms\":9}' "
      "WHERE id = 4",
      "UPDATE execution_records SET status = 'failed' WHERE id = 1",
      "UPDATE execution_records SET executor = 'kimi' WHERE id = 1",
      "UPDATE execution_records SET executor = NULL WHERE id = 2",
      "UPDATE execution_records SET model = NULL WHERE id = 2",
      "UPDATE execution_records SET trigger_type = NULL WHERE id = 3",
      "UPDATE execution_records SET todo_id = 3 WHERE id = 3",
      "UPDATE execution_records SET started_at = " + day_at(50, 1) + " WHERE id = 1",
      "UPDATE execution_records SET started_at = " + day_at(0, 0) + " WHERE id = 6",
      "UPDATE execution_records SET started_at = NULL WHERE id = 7",
      "UPDATE execution_records SET started_at = " + at("'-3 hours'") + " WHERE id = 7",
      "UPDATE execution_records SET id = 20 WHERE id = 8",
      "UPDATE execution_records SET logs = '[{\"type\":\"text\",\"content\":\"x\"}]', pid = 7 WHERE id = 2",
      "INSERT OR REPLACE INTO execution_records (id, todo_id, status, executor, usage, started_at) VALUES "
      "(20, 2, 'failed', 'codex', '{\"output_tokens\":3}', " +
          at("'-5 hours'") + ")",
      "DELETE FROM execution_records WHERE id = 3",
      "INSERT INTO execution_records (todo_id, status, model, usage, started_at) VALUES (1, 'success', 'zz', "
      "'{\"cache_read_input_tokens\":8}', " +
          at("'-1 minutes'") + ")",
  };
  int copies = 0;
  for (const auto& sql : writes) {
    SCOPED_TRACE(sql);
    run(*db, sql);
    auto live = db::get_dashboard_stats(*db, std::nullopt);
    ASSERT_TRUE(live) << live.error();
    const std::string copy = dir.file("copy" + std::to_string(++copies) + ".db");
    ASSERT_TRUE(db->backup_into(copy));
    db_test::RawDb(copy).exec(
        "DROP TRIGGER execution_stat_rows_insert; DROP TRIGGER execution_stat_rows_update; "
        "DROP TRIGGER execution_stat_rows_delete; DROP TABLE execution_stat_rows;");
    auto rebuilt_db = Database::open(copy);
    ASSERT_TRUE(rebuilt_db) << rebuilt_db.error();
    auto rebuilt = db::get_dashboard_stats(**rebuilt_db, std::nullopt);
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(json::encode(*live), json::encode(*rebuilt));
  }
}

TEST(DashboardStats, AFailingStatementFailsTheCall) {
  auto db = open_memory();
  run(*db, "DROP TABLE todo_tags");
  auto got = db::get_dashboard_stats(*db, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("no such table: todo_tags"), std::string::npos) << got.error();
}

TEST(ExecutionSummary, TotalsOfOneTodo) {
  auto db = open_memory();
  run(*db,
      "INSERT INTO todos (id, title) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd');"
      "INSERT INTO execution_records (todo_id, status, usage, started_at) VALUES "
      "(1, 'success', '{\"input_tokens\":10,\"output_tokens\":20,\"cache_read_input_tokens\":3,"
      "\"cache_creation_input_tokens\":4,\"total_cost_usd\":0.25}', " +
          at("'-1 hours'") +
          "),"
          "(1, 'failed', NULL, " +
          at("'-2 hours'") +
          "),"
          "(1, 'running', 'x', " +
          at("'-1 minutes'") +
          "),"
          "(1, 'success', '', '2020-01-01T00:00:00Z'),"
          "(2, 'success', '{\"input_tokens\":1000,\"output_tokens\":1,\"total_cost_usd\":9.0}', " +
          at("'-1 hours'") +
          "),"
          "(3, 'success', '{\"input_tokens\":5,\"output_tokens\":6,\"total_cost_usd\":0}', " +
          at("'-1 hours'") +
          "),"
          "(3, 'failed', '{\"input_tokens\":1,\"output_tokens\":1}', " +
          at("'-1 hours'") +
          "),"
          "(4, 'success', '{\"input_tokens\":-10,\"output_tokens\":3}', " +
          at("'-1 hours'") + ")");

  auto one = db::get_execution_summary(*db, 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->todo_id, 1);
  EXPECT_EQ(one->total_executions, 4) << "every record counts, whatever its age or usage";
  EXPECT_EQ(one->success_count, 2);
  EXPECT_EQ(one->failed_count, 1);
  EXPECT_EQ(one->running_count, 1);
  EXPECT_EQ(one->total_input_tokens, 10u);
  EXPECT_EQ(one->total_output_tokens, 20u);
  EXPECT_EQ(one->total_cache_read_tokens, 3u);
  EXPECT_EQ(one->total_cache_creation_tokens, 4u);
  EXPECT_EQ(one->total_cost_usd, std::optional<double>(0.25));

  // Runs without cost, or with cost 0: no cost at all.
  auto three = db::get_execution_summary(*db, 3);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->total_executions, 2);
  EXPECT_EQ(three->total_input_tokens, 6u);
  EXPECT_EQ(three->total_cost_usd, std::nullopt);

  // A negative token sum (hand-made rows only) reads as 0, not as a wrapped-around figure.
  auto four = db::get_execution_summary(*db, 4);
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->total_input_tokens, 0u);
  EXPECT_EQ(four->total_output_tokens, 3u);

  // No records, or no such todo: zeros, and the cost written as null.
  for (std::int64_t id : {std::int64_t{99}, std::int64_t{-1}}) {
    auto none = db::get_execution_summary(*db, id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(json::encode(*none),
              "{\"todo_id\":" + std::to_string(id) +
                  ",\"total_executions\":0,\"success_count\":0,\"failed_count\":0,\"running_count\":0,"
                  "\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_cache_read_tokens\":0,"
                  "\"total_cache_creation_tokens\":0,\"total_cost_usd\":null}");
  }
}

// Completed and failed live todos whose latest record finished lately, and the ones left out.
void load_recent_fixture(Database& db) {
  run(db,
      "INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b');"
      "INSERT INTO todos (id, title, status, executor, deleted_at) VALUES "
      "(1, 'several runs', 'completed', 'codex', NULL),"
      "(2, 'bad usage', 'failed', NULL, NULL),"
      "(3, 'two hours ago', 'completed', 'kimi', NULL),"
      "(4, 'running', 'running', 'codex', NULL),"
      "(5, 'pending', 'pending', 'codex', NULL),"
      "(6, 'cancelled', 'cancelled', 'codex', NULL),"
      "(7, 'deleted', 'completed', 'codex', '2026-01-01T00:00:00Z'),"
      "(8, 'one unfinished', 'completed', 'codex', NULL);"
      "INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, 2), (1, 1), (7, 1);");
  run(db,
      "INSERT INTO execution_records (id, todo_id, status, result, model, usage, trigger_type, finished_at) VALUES "
      "(10, 1, 'failed', 'old', 'm0', NULL, 'manual', " +
          at("'-50 minutes'") +
          "),"
          "(11, 1, 'success', 'done', 'm1', '{\"input_tokens\":7,\"output_tokens\":8,\"total_cost_usd\":0.5}', "
          "'cron', " +
          at("'-5 minutes'") +
          "),"
          "(12, 1, 'failed', 'older', 'm0', NULL, 'manual', " +
          at("'-3 hours'") +
          "),"
          "(20, 2, 'failed', NULL, NULL, '{not json', NULL, " +
          at("'-20 minutes'") +
          "),"
          "(30, 3, 'success', 'late', NULL, NULL, 'manual', " +
          at("'-2 hours'") +
          "),"
          "(40, 4, 'success', 'r', NULL, NULL, 'manual', " +
          at("'-1 minutes'") +
          "),"
          "(50, 5, 'success', 'r', NULL, NULL, 'manual', " +
          at("'-1 minutes'") +
          "),"
          "(60, 6, 'success', 'r', NULL, NULL, 'manual', " +
          at("'-1 minutes'") +
          "),"
          "(70, 7, 'success', 'r', NULL, NULL, 'manual', " +
          at("'-1 minutes'") +
          "),"
          "(80, 8, 'success', 'finished', NULL, NULL, 'manual', " +
          at("'-40 minutes'") +
          "),"
          "(81, 8, 'running', NULL, NULL, NULL, 'manual', NULL)");
}

std::vector<std::int64_t> todo_ids(const std::vector<RecentCompletedTodo>& list) {
  std::vector<std::int64_t> ids;
  for (const auto& t : list) ids.push_back(t.todo_id);
  return ids;
}

TEST(RecentCompletedTodos, LatestRecordInTheWindow) {
  auto db = open_memory();
  load_recent_fixture(*db);
  auto got = db::get_recent_completed_todos(*db, 1);
  ASSERT_TRUE(got) << got.error();
  // Latest finish first; running, pending, cancelled and soft-deleted todos never appear.
  ASSERT_EQ(todo_ids(*got), (std::vector<std::int64_t>{1, 2, 8}));

  const RecentCompletedTodo& several = (*got)[0];
  EXPECT_EQ(several.title, "several runs");
  EXPECT_EQ(several.executor, std::optional<std::string>("codex"));
  EXPECT_EQ(std::set<std::int64_t>(several.tag_ids.begin(), several.tag_ids.end()), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(several.record_id, 11) << "the latest of its records";
  EXPECT_EQ(several.completed_at, sql_text(*db, "finished_at FROM execution_records WHERE id = 11"));
  EXPECT_EQ(several.result, std::optional<std::string>("done"));
  EXPECT_EQ(several.model, std::optional<std::string>("m1"));
  ASSERT_TRUE(several.usage);
  EXPECT_EQ(several.usage->input_tokens, 7u);
  EXPECT_EQ(several.usage->total_cost_usd, std::optional<double>(0.5));
  EXPECT_EQ(several.execution_status, "success");
  EXPECT_EQ(several.trigger_type, "cron");

  // No tags, NULL executor, usage that is not JSON, NULL trigger type: still listed.
  EXPECT_EQ(json::encode((*got)[1]),
            "{\"todo_id\":2,\"title\":\"bad usage\",\"executor\":null,\"tag_ids\":[],\"completed_at\":\"" +
                sql_text(*db, "finished_at FROM execution_records WHERE id = 20") +
                "\",\"result\":null,\"model\":null,\"usage\":null,\"execution_status\":\"failed\","
                "\"trigger_type\":\"\",\"record_id\":20}");

  // A record without finish time is not the latest while another one has finished.
  EXPECT_EQ((*got)[2].record_id, 80);
}

TEST(RecentCompletedTodos, WindowLength) {
  auto db = open_memory();
  load_recent_fixture(*db);
  struct Case {
    std::uint32_t hours;
    std::vector<std::int64_t> ids;
  };
  for (const auto& c : std::vector<Case>{{0, {}}, {1, {1, 2, 8}}, {3, {1, 2, 8, 3}}, {kHoursMax, {1, 2, 8, 3}}}) {
    SCOPED_TRACE(c.hours);
    auto got = db::get_recent_completed_todos(*db, c.hours);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(todo_ids(*got), c.ids);
  }
}

// The plan of a statement as one text, a step per line.
std::string plan_of(Database& db, const std::string& sql) {
  auto rows = db.query_rows("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(rows) << sql;
  std::string plan;
  if (rows) {
    for (const auto& r : *rows) plan += r.get<std::string>("detail").value_or("") + "\n";
  }
  return plan;
}

// Every aggregate over execution records reads an index alone: never the table, whose rows hold
// the logs ahead of the usage column. The dashboard's pass reads only the range of its window in
// the rows kept in start order, and nothing else.
TEST(StatisticsPlans, AggregatesReadOnlyTheCoveringIndex) {
  auto db = open_memory();
  const std::string todo_totals = "USING COVERING INDEX " + std::string(Database::kStatsIndex);
  const std::string window = "SEARCH " + std::string(Database::kStatRows) + " USING PRIMARY KEY (started_at>?)";
  auto statements = db::statistics_statements(*db);
  ASSERT_EQ(statements.size(), 2u);
  for (const auto& sql : statements) {
    std::string plan = plan_of(*db, sql);
    if (sql.find("started_at >= date('now'") != std::string::npos) {
      EXPECT_EQ(plan, window + "\n") << "in the plan of\n" << sql;
      continue;
    }
    std::size_t scans = 0;
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("execution_records") == std::string::npos) continue;
      ++scans;
      EXPECT_NE(line.find(todo_totals), std::string::npos) << line << "\nin the plan of\n" << sql;
    }
    EXPECT_EQ(scans, 1u) << plan << sql;
  }
}

}  // namespace stats_ops_test
}  // namespace zub::db
