/*
 * Pins the text and JSON forms of statuses, API answers, log entries and execution records, along
 * with timestamps and placeholder replacement. Most checks compare encoded text exactly or decode
 * small inputs and compare the error. Two outputs must be kept apart: json::encode writes keys in
 * a fixed field order, while json::to_tree gives them sorted by name. Absent values also come in
 * two kinds, some written as null and others left out, and the tests fix which is which.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/time.hpp"
#include "models/api_response.hpp"
#include "models/execution.hpp"
#include "models/log_entry.hpp"
#include "models/prompt.hpp"
#include "models/status.hpp"

namespace zub::records_test {

TEST(Status, ParseAndDisplay) {
  EXPECT_EQ(*parse_todo_status("cancelled"), TodoStatus::cancelled);
  EXPECT_EQ(parse_todo_status("canceled").error(), "unknown status: canceled");
  EXPECT_EQ(parse_todo_status("").error(), "unknown status: ");
  EXPECT_FALSE(parse_todo_status("Running").has_value());
  EXPECT_FALSE(parse_todo_status(" pending").has_value());
  EXPECT_EQ(*parse_todo_status("running"), TodoStatus::running);
  EXPECT_EQ(*parse_execution_status("running"), ExecutionStatus::running);
  EXPECT_EQ(parse_execution_status("completed").error(), "unknown execution status: completed");
  EXPECT_FALSE(parse_todo_status("success").has_value());

  // The cast walks the values 0 to 5. A status added after them is not covered until this bound is
  // raised.
  for (int i = 0; i < 6; ++i) {
    auto s = static_cast<TodoStatus>(i);
    EXPECT_EQ(*parse_todo_status(to_text(s)), s);
  }
  EXPECT_EQ(to_text(ExecutorType::Claudecode), "claudecode");
  EXPECT_EQ(debug_name(ExecutorType::Claudecode), "Claudecode");
}

TEST(Status, JsonForms) {
  EXPECT_EQ(json::encode(TodoStatus::in_progress), "\"in_progress\"");
  // A status may also be written as an object whose single key is the name, but the value must be
  // null; the 1 below is refused.
  EXPECT_EQ(*json::decode<ExecutionStatus>(R"({"failed": null})"), ExecutionStatus::failed);
  EXPECT_EQ(json::decode<TodoStatus>("\"done\"").error().to_string(),
            "unknown variant `done`, expected one of `pending`, `in_progress`, `running`, `completed`, `failed`, "
            "`cancelled` at line 1 column 6");
  auto number = json::decode<ExecutionStatus>("2");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "expected value");
  EXPECT_FALSE(json::decode<ExecutionStatus>(R"({"failed": 1})").has_value());
}

TEST(ApiResponse, WriterAndReader) {
  EXPECT_EQ(json::encode(api_ok()), R"({"code":0,"data":null,"message":"ok"})");
  // An empty list is still a payload and is written as [], whereas an answer without one has data
  // null.
  EXPECT_EQ(json::encode(ApiResponse<std::vector<std::int64_t>>::ok({})), R"({"code":0,"data":[],"message":"ok"})");
  EXPECT_EQ(api_error_body(40001, "Not found"), R"({"code":40001,"data":null,"message":"Not found"})");

  using Untyped = ApiResponse<json::ordered_json>;
  struct Case {
    const char* body;
    const char* error;  // empty: reads
  };
  // data may be absent or null, but code and message are required, and code is named first when
  // both are absent. The array form has no such freedom and needs all three values. 2147483648 is
  // 2^31, one more than a signed 32-bit integer holds.
  const Case cases[] = {
      {R"({"message":"ok","code":0})", ""},
      {R"({"code":0,"data":null})", "missing field `message`"},
      {R"({"data":null})", "missing field `code`"},
      {R"({"code":0,"data":null,"message":"ok","extra":1})", ""},
      {R"({"code":0,"code":1,"message":"ok"})", "duplicate field `code`"},
      {R"([0,null,"ok"])", ""},
      {R"([0,null])", "invalid length 2, expected struct ApiResponse with 3 elements"},
      {R"("ok")", "invalid type: string \"ok\", expected struct ApiResponse"},
      {R"({"code":2147483648,"message":"x"})", "invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Untyped>(c.body);
    // Compares the first character with the terminator, which is how an empty expected error is
    // recognised.
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().message, c.error) << c.body;
    }
  }
  auto negative = json::decode<Untyped>(R"({"code":-1,"message":"bad"})");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->code, -1);
  EXPECT_FALSE(negative->data.has_value());

  // An answer that carries nothing refuses a payload.
  EXPECT_FALSE(json::decode<ApiResponse<Nothing>>(R"({"code":0,"data":1,"message":"ok"})").has_value());
  EXPECT_TRUE(json::decode<ApiResponse<Nothing>>(R"({"code":0,"data":null,"message":"ok"})").has_value());
}

TEST(Time, UtcTimestampCutsMilliseconds) {
  using namespace std::chrono;
  sys_days day = year{2025} / March / 7;
  auto base = time_point_cast<system_clock::duration>(day + hours{9} + minutes{5} + seconds{1});
  EXPECT_EQ(format_utc_timestamp(base + milliseconds{42}), "2025-03-07T09:05:01.042Z");
  EXPECT_EQ(format_utc_timestamp(base + milliseconds{5}), "2025-03-07T09:05:01.005Z");
  // 999900 microseconds are 999.9 milliseconds. Cutting gives .999; rounding would give 1000 and
  // carry into the next second.
  EXPECT_EQ(format_utc_timestamp(base + microseconds{999900}), "2025-03-07T09:05:01.999Z");
  auto now = utc_timestamp();
  // Ten characters of date, the T, eight of time, four for the point and milliseconds, and the Z
  // make 24.
  EXPECT_EQ(now.size(), 24u);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << now;
}

TEST(Placeholders, Substitution) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> values;
    std::string expected;
  };
  // Names must match exactly, so inner spaces and other case leave the text alone, as does a name
  // with no value. A value containing its own placeholder is not expanded again. In {{{{a}}}} only
  // the inner {{a}} is replaced, leaving the outer braces around x.
  const Case cases[] = {
      {"{{n}} {{n}}", {}, "{{n}} {{n}}"},
      {"{{n}} {{n}}", {{"n", "v"}}, "v v"},
      {"{{ n }} {{N}} {{m}}", {{"n", "v"}}, "{{ n }} {{N}} {{m}}"},
      {"{{a}}", {{"a", "{{a}}"}}, "{{a}}"},
      {"{{{{a}}}}", {{"a", "x"}}, "{{x}}"},
      {"x{{a}}y", {{"a", ""}}, "xy"},
      {"{{}}", {{"", "v"}}, "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_placeholders(c.text, c.values), c.expected) << c.text;
  EXPECT_EQ(default_trigger_type(), "manual");
}

TEST(LogEntry, WritingAndReading) {
  auto e = ParsedLogEntry::error("boom");
  EXPECT_EQ(e.type, "error");
  EXPECT_EQ(e.timestamp.size(), 24u);
  EXPECT_EQ(json::encode(e), R"({"timestamp":")" + e.timestamp + R"(","type":"error","content":"boom"})");

  ParsedLogEntry with_usage{"t", "text", "中文", ExecutionUsage{1, 2}, std::nullopt, std::nullopt};
  // The entry leaves out its absent tool keys, but a usage object writes its own absent values as
  // null.
  EXPECT_EQ(json::encode(with_usage),
            R"({"timestamp":"t","type":"text","content":"中文","usage":{"input_tokens":1,"output_tokens":2,)"
            R"("cache_read_input_tokens":null,"cache_creation_input_tokens":null,"total_cost_usd":null,)"
            R"("duration_ms":null}})");

  auto nulls = json::decode<ParsedLogEntry>(
      R"({"timestamp":"t","type":"x","content":"c","usage":null,"tool_name":null,"tool_input_json":null,"extra":[1]})");
  ASSERT_TRUE(nulls.has_value());
  // Null optional values read as absent and unknown keys are dropped, so only the three required
  // keys are written again.
  EXPECT_EQ(json::encode(*nulls), R"({"timestamp":"t","type":"x","content":"c"})");

  const std::pair<const char*, const char*> failures[] = {
      {R"({"timestamp":"t","content":"c"})", "missing field `type`"},
      {R"({"content":"c"})", "missing field `timestamp`"},
      {R"({"timestamp":"t","type":"x","content":"c","content":"d"})", "duplicate field `content`"},
      {R"({"timestamp":"t","type":"x","content":"c","usage":{}})", "missing field `input_tokens`"},
      {R"(["t","x","c"])", "invalid length 3, expected struct ParsedLogEntry with 6 elements"},
  };
  for (auto [text, message] : failures) {
    auto r = json::decode<ParsedLogEntry>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
  auto list = json::decode<std::vector<ParsedLogEntry>>(
      R"([{"timestamp":"t","type":"x","content":"c"},{"timestamp":"t","type":"x"}])");
  ASSERT_FALSE(list.has_value());
  // The path counts from zero, so this names the second entry, the one without content.
  EXPECT_EQ(list.error().path, "[1]");
  EXPECT_TRUE(json::decode<std::vector<ParsedLogEntry>>("[]")->empty());
}

TEST(LogEntry, UsageAndStats) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so token counts must not pass
  // through a signed or floating type. The cost is floating point and accepts the integer 2.
  auto usage =
      json::decode<ExecutionUsage>(R"({"input_tokens":18446744073709551615,"output_tokens":0,"total_cost_usd":2})");
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->total_cost_usd, 2.0);
  EXPECT_FALSE(usage->duration_ms.has_value());
  EXPECT_EQ(json::decode<ExecutionUsage>(R"({"input_tokens":-1,"output_tokens":0})").error().message,
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::decode<ExecutionUsage>(R"({"input_tokens":1.5,"output_tokens":0})").error().message,
            "invalid type: floating point `1.5`, expected u64");

  // JSON has no form for NaN. It is written as null and therefore comes back as an absent cost, so
  // this value does not survive a round trip.
  ExecutionUsage nan_cost{1, 2, std::nullopt, std::nullopt, std::nan(""), std::nullopt};
  auto text = json::encode(nan_cost);
  EXPECT_NE(text.find("\"total_cost_usd\":null"), std::string::npos);
  EXPECT_FALSE(json::decode<ExecutionUsage>(text)->total_cost_usd.has_value());

  // White space may follow the value, but any other character makes the whole text fail.
  EXPECT_EQ(json::decode<ExecutionUsage>("{\"input_tokens\":1,\"output_tokens\":2}\n").has_value(), true);
  EXPECT_EQ(json::decode<ExecutionUsage>("{\"input_tokens\":1,\"output_tokens\":2}x").error().message,
            "trailing characters");

  EXPECT_EQ(json::decode<ExecutionStats>(R"({"tool_calls":1,"conversation_turns":2})").error().message,
            "missing field `thinking_count`");
  EXPECT_EQ(*json::decode<ExecutionStats>("[4,2,1]"), (ExecutionStats{4, 2, 1}));
  EXPECT_EQ(json::decode<ExecutionStats>("[4,2]").error().message,
            "invalid length 2, expected struct ExecutionStats with 3 elements");
  // The tree sorts its keys, so conversation_turns comes first here although the array form above
  // starts with tool_calls.
  EXPECT_EQ(json::to_tree(ExecutionStats{}).dump(), R"({"conversation_turns":0,"thinking_count":0,"tool_calls":0})");

  EXPECT_EQ(json::encode(TodoItem{std::nullopt, "c", "pending"}), R"({"id":null,"content":"c","status":"pending"})");
}

// Sets only what has no useful default. The logs text [] and the trigger type manual in the
// expected output come from ExecutionRecord itself.
ExecutionRecord sample_record() {
  ExecutionRecord r;
  r.id = 7;
  r.todo_id = 3;
  r.status = ExecutionStatus::success;
  r.command = "claude -p x";
  r.started_at = "2025-01-01T00:00:00Z";
  return r;
}

TEST(ExecutionRecord, WrittenKeys) {
  auto r = sample_record();
  EXPECT_EQ(json::encode(r),
            R"({"id":7,"todo_id":3,"status":"success","command":"claude -p x","stdout":"","stderr":"","logs":"[]",)"
            R"("result":null,"started_at":"2025-01-01T00:00:00Z","finished_at":null,"usage":null,"executor":null,)"
            R"("model":null,"trigger_type":"manual","pid":null,"task_id":null,"session_id":null})");
  r.todo_progress = "[]";
  r.execution_stats = ExecutionStats{1, 2, 3};
  r.resume_message = "more";
  auto tree = json::to_tree(r);
  std::vector<std::string> keys;
  for (auto it = tree.begin(); it != tree.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "command", "execution_stats", "executor",       "finished_at",   "id",           "logs",   "model",
                "pid",     "result",          "resume_message", "session_id",    "started_at",   "status", "stderr",
                "stdout",  "task_id",         "todo_id",        "todo_progress", "trigger_type", "usage"}));
  auto text = json::encode(r);
  // In encoded text the extra keys follow session_id, in contrast to their sorted places in the
  // tree.
  EXPECT_NE(text.find(R"("session_id":null,"todo_progress":"[]","execution_stats":{)"), std::string::npos);
  EXPECT_EQ(*json::decode<ExecutionRecord>(text), r);
}

TEST(ExecutionRecord, Reading) {
  // Each case below copies this object and changes one thing, so trigger_type is absent in all of
  // them unless set again.
  auto base = json::ordered_json::parse(json::encode(sample_record()));
  base.erase("trigger_type");
  auto r = json::decode_value<ExecutionRecord>(base);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->trigger_type, "manual");

  auto null_trigger = base;
  null_trigger["trigger_type"] = nullptr;
  // The default applies only to an absent key; an explicit null is an error.
  EXPECT_EQ(json::decode_value<ExecutionRecord>(null_trigger).error().to_string(),
            "trigger_type: invalid type: null, expected a string");

  auto no_start = base;
  no_start.erase("started_at");
  EXPECT_EQ(json::decode_value<ExecutionRecord>(no_start).error().message, "missing field `started_at`");
  auto no_id_logs = base;
  no_id_logs.erase("id");
  no_id_logs.erase("logs");
  // With two required keys gone, the error names id, the earlier field.
  EXPECT_EQ(json::decode_value<ExecutionRecord>(no_id_logs).error().message, "missing field `id`");

  auto big_pid = base;
  // 4294967296 is 2^32 and does not fit 32 bits. The -1 that follows is accepted, so pid is
  // signed.
  big_pid["pid"] = 4294967296LL;
  EXPECT_FALSE(json::decode_value<ExecutionRecord>(big_pid).has_value());
  big_pid["pid"] = -1;
  EXPECT_EQ(json::decode_value<ExecutionRecord>(big_pid)->pid, -1);

  // The array form needs the first 13 values; the rest take their defaults.
  auto arr = json::decode<ExecutionRecord>(R"([1,2,"failed","c","","","[]",null,"s",null,null,null,null])");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(arr->trigger_type, "manual");
  EXPECT_EQ(json::decode<ExecutionRecord>(R"([1,2,"failed","c","","","[]",null,"s",null,null,null])").error().message,
            "invalid length 12, expected struct ExecutionRecord with 20 elements");
}

TEST(ExecutionViews, PageSummaryRecent) {
  ExecutionRecordsPage page;
  page.page = 1;
  page.limit = 20;
  auto text = json::encode(page);
  // An empty page still writes its records key as [].
  EXPECT_EQ(text, R"({"records":[],"total":0,"page":1,"limit":20})");
  EXPECT_TRUE(json::decode<ExecutionRecordsPage>(text)->records.empty());

  ExecutionSummary summary;
  summary.todo_id = 4;
  text = json::encode(summary);
  EXPECT_NE(text.find(R"("total_cost_usd":null})"), std::string::npos);
  EXPECT_FALSE(json::decode<ExecutionSummary>(text)->total_cost_usd.has_value());
  EXPECT_EQ(json::to_tree(summary).begin().key(), "failed_count");
  auto negative = json::ordered_json::parse(text);
  // Token totals are unsigned, so a negative number is an error and is not wrapped to a huge
  // value.
  negative["total_input_tokens"] = -1;
  EXPECT_EQ(json::decode_value<ExecutionSummary>(negative).error().message,
            "invalid value: integer `-1`, expected u64");

  RecentCompletedTodo recent;
  recent.todo_id = 1;
  recent.title = "t";
  recent.completed_at = "c";
  recent.execution_status = "success";
  recent.trigger_type = "cron";
  recent.record_id = 9;
  // Here absent executor, result, model and usage are all written as null, and no tags as an empty
  // list.
  EXPECT_EQ(json::encode(recent),
            R"({"todo_id":1,"title":"t","executor":null,"tag_ids":[],"completed_at":"c","result":null,)"
            R"("model":null,"usage":null,"execution_status":"success","trigger_type":"cron","record_id":9})");
}

}  // namespace zub::records_test
