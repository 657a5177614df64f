/*
 * Checks that the statistics records survive a trip through JSON and that broken input is refused
 * with the right message. The tests start either from one fixed text for an empty dashboard or
 * from a filled record, encode or decode it, and compare text or whole records. Further checks
 * cover the sorted client tree, costs that are not finite numbers, and the cache hit rate. Some
 * cases cut pieces out of the fixed text, so its keys, their order and its spacing matter beyond
 * the plain comparison.
 */
#include <gtest/gtest.h>

#include <limits>

#include "models/api_response.hpp"
#include "models/stats.hpp"

namespace zub::stats_test {

// Serves as expected output, as input, and as the base for edited bad input. The 25 keys stand in
// field order without spaces; total_cost_usd is 0.0 because it is a floating point field, while
// the average duration is an integer 0.
constexpr const char* kEmptyStats =
    R"({"total_todos":0,"pending_todos":0,"running_todos":0,"completed_todos":0,"failed_todos":0,)"
    R"("total_tags":0,"scheduled_todos":0,"total_executions":0,"success_executions":0,"failed_executions":0,)"
    R"("total_input_tokens":0,"total_output_tokens":0,"total_cache_read_tokens":0,)"
    R"("total_cache_creation_tokens":0,"total_cost_usd":0.0,"avg_duration_ms":0,"executor_distribution":[],)"
    R"("tag_distribution":[],"model_distribution":[],"daily_executions":[],"daily_token_stats":[],)"
    R"("recent_executions":[],"trigger_type_distribution":[],"executor_duration_stats":[],"model_cache_stats":[]})";

// Gives each list one row, so that each row type passes through the writer and reader. Values at
// the edges are included on purpose of range: a negative count, the largest unsigned 64-bit number
// and a very small cost. Fields not set here keep their defaults.
DashboardStats filled_stats() {
  DashboardStats s;
  s.total_todos = 3;
  s.failed_executions = -1;
  s.total_input_tokens = std::numeric_limits<std::uint64_t>::max();
  s.total_cost_usd = 1.25;
  s.avg_duration_ms = 1500;
  s.executor_distribution = {{"claudecode", 2, 5, 4, 1, 100, 50, 0.5}};
  s.tag_distribution = {{7, "work", "#1890ff", 1, 2, 1, 1, 10, 20, 0.01}};
  s.model_distribution = {{"m", 0, 3, 2, 1, 300, 30, 100, 5, 2.0}};
  s.daily_executions = {{"2026-12-14", 3, 1}};
  s.daily_token_stats = {{"2026-12-14", 1, 2, 3, 4, 1e-7}};
  ExecutionRecord rec;
  rec.id = 11;
  rec.todo_id = 3;
  rec.status = ExecutionStatus::success;
  rec.started_at = "2026-12-14T08:00:00Z";
  s.recent_executions = {rec};
  s.trigger_type_distribution = {{"cron", 4, 3, 1}};
  s.executor_duration_stats = {{"codex", 1500.0, 2}};
  s.model_cache_stats = {{"m", 300, 100, cache_hit_rate(300, 100)}};
  return s;
}

TEST(DashboardStatsJson, EmptyListsWrittenAndReadBack) {
  // The text is compared in both directions, so a changed default, key name or field order shows
  // up here.
  EXPECT_EQ(json::encode(DashboardStats{}), kEmptyStats);
  auto back = json::decode<DashboardStats>(kEmptyStats);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, DashboardStats{});
}

TEST(DashboardStatsJson, RowsWrittenInDeclaredOrderAndReadBack) {
  DashboardStats s = filled_stats();
  std::string text = json::encode(s);
  // This value does not fit a signed 64-bit integer and a double would round it, so it has to be
  // written as unsigned.
  EXPECT_NE(text.find(R"("total_input_tokens":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(text.find(R"("avg_duration_ms":1500,)"), std::string::npos);
  // The row's average is a floating point number and keeps its .0, unlike the integer
  // avg_duration_ms of the dashboard itself checked just above.
  EXPECT_NE(
      text.find(R"("executor_duration_stats":[{"executor":"codex","avg_duration_ms":1500.0,"execution_count":2}])"),
      std::string::npos);
  EXPECT_NE(text.find(R"("executor_distribution":[{"executor":"claudecode","count":2,"execution_count":5,)"
                      R"("success_count":4,"failed_count":1,"total_input_tokens":100,"total_output_tokens":50,)"
                      R"("total_cost_usd":0.5}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("tag_distribution":[{"tag_id":7,"tag_name":"work","tag_color":"#1890ff","count":1,)"
                      R"("execution_count":2,"success_count":1,"failed_count":1,"total_input_tokens":10,)"
                      R"("total_output_tokens":20,"total_cost_usd":0.01}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("model_distribution":[{"model":"m","count":0,"execution_count":3,"success_count":2,)"
                      R"("failed_count":1,"total_input_tokens":300,"total_output_tokens":30,)"
                      R"("total_cache_read_tokens":100,"total_cache_creation_tokens":5,"total_cost_usd":2.0}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("daily_token_stats":[{"date":"2026-12-14","input_tokens":1,"output_tokens":2,)"
                      R"("cache_read_tokens":3,"cache_creation_tokens":4,"total_cost_usd":1e-7}])"),
            std::string::npos);
  // The rate was computed in filled_stats from 300 and 100; the record stores the result, and the
  // writer adds nothing to it.
  EXPECT_NE(text.find(R"("model_cache_stats":[{"model":"m","total_input_tokens":300,"total_cache_read_tokens":100,)"
                      R"("cache_hit_rate":25.0}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("recent_executions":[{"id":11,"todo_id":3,"status":"success",)"), std::string::npos);

  // The substring checks above cover only parts of the text; comparing the whole record also
  // catches fields that they do not mention.
  auto back = json::decode<DashboardStats>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, s);

  // A null data in the answer leaves the optional empty and does not try to read a dashboard from
  // null.
  auto answer = json::decode<ApiResponse<DashboardStats>>(R"({"code":0,"data":null,"message":"ok"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->data.has_value());
}

// The tree orders keys alphabetically, whereas json::encode keeps field order. That is why the
// dashboard's first key here is avg_duration_ms and not total_todos.
TEST(DashboardStatsJson, ClientTreeSortsKeys) {
  EXPECT_EQ(json::to_tree(TriggerTypeCount{"cron", 1, 2, 3}).dump(),
            R"({"count":1,"failed_count":3,"success_count":2,"trigger_type":"cron"})");
  EXPECT_EQ(json::to_tree(DailyExecution{"d", 1, 2}).dump(), R"({"date":"d","failed":2,"success":1})");
  EXPECT_EQ(json::to_tree(DashboardStats{}).begin().key(), "avg_duration_ms");
}

TEST(DashboardStatsJson, NonFiniteCostIsNullAndRefusedOnReading) {
  // JSON has no way to write NaN, so it becomes null. The reader wants a number in that place,
  // which means such a record can be written but not read back.
  DailyTokenStats d{"d", 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  std::string text = json::encode(d);
  EXPECT_EQ(text, R"({"date":"d","input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
                  R"("cache_creation_tokens":0,"total_cost_usd":null})");
  EXPECT_TRUE(json::to_tree(d)["total_cost_usd"].is_null());
  auto back = json::decode<DailyTokenStats>(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().to_string(), "total_cost_usd: invalid type: null, expected f64 at line 1 column 116");

  DashboardStats s;
  // Infinity takes the same path as NaN, here in the dashboard's own cost field.
  s.total_cost_usd = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::encode(s).find(R"("total_cost_usd":null,)"), std::string::npos);
}

TEST(DashboardStatsJson, ReaderRules) {
  auto day = json::decode<DailyExecution>(R"(["2026-12-14",3,1])");
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(*day, (DailyExecution{"2026-12-14", 3, 1}));
  // Key order is free, and the unknown x is skipped together with its nested array and object.
  auto extra = json::decode<DailyExecution>(R"({"failed":1,"x":[{}],"success":-2,"date":"d"})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (DailyExecution{"d", -2, 1}));
  // An integer 2 is accepted for the floating point cost. The reverse does not hold: 2.0 is
  // refused for an integer count in the table below.
  auto cost = json::decode<ExecutorCount>(R"(["e",-1,0,0,0,0,0,2])");
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(cost->total_cost_usd, 2.0);
  EXPECT_EQ(cost->count, -1);

  struct Case {
    std::string error;
    std::string actual;
  };
  std::string without_last(kEmptyStats);
  // The lengths must match the searched text exactly: 23 characters here and 47 in the second cut.
  // Each search includes the leading comma, so what remains is still valid JSON and the failure is
  // a missing field, not a syntax error.
  without_last.replace(without_last.find(R"(,"model_cache_stats":[])"), 23, "");
  std::string without_two(kEmptyStats);
  without_two.replace(without_two.find(R"(,"avg_duration_ms":0,"executor_distribution":[])"), 47, "");
  // Takes a result of whichever record type and keeps only the message, without path or position.
  // A decode that succeeds gives "decoded", which matches none of the expected texts.
  auto err = [](auto r) { return r ? std::string("decoded") : r.error().message; };
  // With two keys removed, the one earlier in field order is named. Arrays need the full number of
  // values, so a shorter one is an invalid length and a longer one has trailing characters.
  const Case cases[] = {
      {"missing field `model_cache_stats`", err(json::decode<DashboardStats>(without_last))},
      {"missing field `avg_duration_ms`", err(json::decode<DashboardStats>(without_two))},
      {"invalid length 2, expected struct DailyExecution with 3 elements",
       err(json::decode<DailyExecution>(R"(["d",3])"))},
      {"trailing characters", err(json::decode<DailyExecution>(R"(["d",3,1,0])"))},
      {"invalid type: integer `5`, expected struct DashboardStats", err(json::decode<DashboardStats>("5"))},
      {"invalid length 0, expected struct DashboardStats with 25 elements", err(json::decode<DashboardStats>("[]"))},
      {"invalid value: integer `-1`, expected u64",
       err(json::decode<ModelCacheStat>(
           R"({"model":"m","total_input_tokens":-1,"total_cache_read_tokens":0,"cache_hit_rate":0})"))},
      {"invalid type: floating point `2.0`, expected i64",
       err(json::decode<TriggerTypeCount>(R"({"trigger_type":"t","count":1,"success_count":2.0,"failed_count":0})"))},
      {"invalid type: null, expected a string", err(json::decode<TagCount>(R"([1,"n",null,0,0,0,0,0,0,0])"))},
      {"duplicate field `date`",
       err(json::decode<DailyExecution>(R"({"date":"a","date":"b","success":0,"failed":0})"))},
      {"invalid length 3, expected struct ModelCount with 10 elements", err(json::decode<ModelCount>(R"(["m",0,0])"))},
      {"invalid length 1, expected struct TagCount with 10 elements", err(json::decode<TagCount>("[1]"))},
      {"invalid length 1, expected struct ExecutorCount with 8 elements", err(json::decode<ExecutorCount>(R"(["e"])"))},
      {"invalid length 1, expected struct DailyTokenStats with 6 elements",
       err(json::decode<DailyTokenStats>(R"(["d"])"))},
      {"invalid length 1, expected struct ExecutorDuration with 3 elements",
       err(json::decode<ExecutorDuration>(R"(["e"])"))},
      {"invalid length 3, expected struct TriggerTypeCount with 4 elements",
       err(json::decode<TriggerTypeCount>(R"(["t",1,2])"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.error);

  // A bad row fails the whole record, with the row in the path.
  std::string bad_row(kEmptyStats);
  // Replaces the 21 characters of the empty list entry with a list whose only row lacks the failed
  // key.
  bad_row.replace(bad_row.find(R"("daily_executions":[])"), 21, R"("daily_executions":[{"date":"d","success":1}])");
  auto r = json::decode<DashboardStats>(bad_row);
  ASSERT_FALSE(r.has_value());
  // The path stops at the row, index 0, because the missing field has no place of its own; the
  // message names it.
  EXPECT_EQ(r.error().path, "daily_executions[0]");
  EXPECT_EQ(r.error().message, "missing field `failed`");
}

TEST(StatsFigures, CacheHitRate) {
  // The results fit reads / (input + reads) * 100: here 100 / 400 gives 25.
  EXPECT_EQ(cache_hit_rate(300, 100), 25.0);
  // With no tokens at all the division would be 0 / 0, so the answer is defined as 0.
  EXPECT_EQ(cache_hit_rate(0, 0), 0.0);
  EXPECT_EQ(cache_hit_rate(0, 7), 100.0);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Both arguments are the largest 64-bit value. An unsigned 64-bit sum would wrap to max - 1 and
  // give about 100, so 50 shows that the sum does not wrap.
  EXPECT_DOUBLE_EQ(cache_hit_rate(max, max), 50.0);
}

TEST(FeishuMessageStatsJson, WrittenInOrder) {
  // The seven numbers are all different, so two swapped fields would change the text. The negative
  // count is written as it is.
  EXPECT_EQ(json::encode(FeishuMessageStats{10, 7, 3, 2, 4, -1, 5}),
            R"({"total_messages":10,"processed":7,"unprocessed":3,"triggered_todos":2,"unique_senders":4,)"
            R"("last_24h_messages":-1,"unique_chats":5})");
}

}  // namespace zub::stats_test
