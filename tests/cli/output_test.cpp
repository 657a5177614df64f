/*
 * Checks how an API response becomes command-line output: an error envelope turns into an error
 * string, and a successful one into JSON text ending in a newline. Each printing test builds a
 * typed response, sends it through a local helper that captures the stream, and compares the
 * returned result or the exact bytes. The json and pretty formats keep the envelope around the
 * data, while raw drops it and can cut the payload to a field list. The last test covers the
 * parsing of that list by itself.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/output.hpp"
#include "models/execution.hpp"
#include "models/todo.hpp"

namespace zub::commands::output_test {

using cli::OutputFormat;

// Sets only some members; the others keep their defaults, which the whole-envelope test expects to
// see as null or false. Changing a value here changes the literal strings expected below.
Todo sample_todo(std::int64_t id, std::string title) {
  Todo t;
  t.id = id;
  t.title = std::move(title);
  t.prompt = "p";
  t.status = TodoStatus::pending;
  t.created_at = "2026-12-14T10:00:00Z";
  t.updated_at = "2026-12-14T10:00:01Z";
  t.tag_ids = {3};
  return t;
}

// Returns the result together with the captured text, so a test can check both that a call failed
// and that it wrote nothing.
template <class T>
std::pair<Expected<void, std::string>, std::string> print(const ApiResponse<T>& r, OutputFormat f,
                                                          std::optional<std::string> fields = std::nullopt) {
  std::ostringstream out;
  auto result = print_response(r, f, fields, out);
  return {result, out.str()};
}

TEST(Output, ApiErrorIsReturnedBeforeAnythingIsPrinted) {
  ApiResponse<Todo> r{40001, std::nullopt, "Not found"};
  for (auto f : {OutputFormat::json, OutputFormat::pretty, OutputFormat::raw}) {
    for (auto fields : {std::optional<std::string>(), std::optional<std::string>("id")}) {
      auto [result, text] = print(r, f, fields);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "API error 40001: Not found");
      EXPECT_EQ(text, "");
    }
  }
  // A negative code counts as an error too, so success can't be tested as "not greater than zero".
  EXPECT_EQ(print(ApiResponse<Nothing>{-5, std::nullopt, "x"}, OutputFormat::raw).first.error(), "API error -5: x");
}

TEST(Output, JsonAndPrettyPrintTheWholeEnvelopeWithSortedKeys) {
  auto r = ApiResponse<Todo>::ok(sample_todo(5, "修复登录"));
  auto [ok, json] = print(r, OutputFormat::json, "id");  // the field list is ignored here
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(
      json,
      "{\"code\":0,\"data\":{\"created_at\":\"2026-12-14T10:00:00Z\",\"executor\":null,\"id\":5,\"prompt\":\"p\","
      "\"scheduler_config\":null,\"scheduler_enabled\":false,\"scheduler_next_run_at\":null,\"status\":\"pending\","
      "\"tag_ids\":[3],\"task_id\":null,\"title\":\"修复登录\",\"updated_at\":\"2026-12-14T10:00:01Z\","
      "\"workspace\":null,\"worktree_enabled\":false},\"message\":\"ok\"}\n");

  Tag tag{1, "a/b", "#fff", "t"};
  auto [ok2, pretty] = print(ApiResponse<std::vector<Tag>>::ok({tag}), OutputFormat::pretty, "name");
  ASSERT_TRUE(ok2.has_value());
  EXPECT_EQ(pretty,
            "{\n  \"code\": 0,\n  \"data\": [\n    {\n      \"color\": \"#fff\",\n      \"created_at\": \"t\",\n"
            "      \"id\": 1,\n      \"name\": \"a/b\"\n    }\n  ],\n  \"message\": \"ok\"\n}\n");
  // An empty list stays on one line as [] even in the indented format.
  auto [ok3, empty] = print(ApiResponse<std::vector<Tag>>::ok({}), OutputFormat::pretty);
  EXPECT_EQ(empty, "{\n  \"code\": 0,\n  \"data\": [],\n  \"message\": \"ok\"\n}\n");

  // Absent data is null; a float keeps its fraction.
  EXPECT_EQ(print(ApiResponse<Todo>{0, std::nullopt, "ok"}, OutputFormat::json).second,
            "{\"code\":0,\"data\":null,\"message\":\"ok\"}\n");
  ExecutionSummary summary;
  summary.total_cost_usd = 2.0;
  EXPECT_NE(print(ApiResponse<ExecutionSummary>::ok(summary), OutputFormat::raw).second.find("\"total_cost_usd\":2.0"),
            std::string::npos);
}

TEST(Output, RawPrintsThePayloadCutToTheFields) {
  auto todo = ApiResponse<Todo>::ok(sample_todo(5, "T"));
  // Names are trimmed, an unknown one is skipped and a repeated one counts once. The output
  // follows key order, not list order, so id comes before title.
  EXPECT_EQ(print(todo, OutputFormat::raw, "title, id,missing,title").second, "{\"id\":5,\"title\":\"T\"}\n");
  // A list with only separators is still a list: it selects nothing and gives {}, whereas passing
  // no list prints the whole payload.
  EXPECT_EQ(print(todo, OutputFormat::raw, " , ").second, "{}\n");

  auto list = ApiResponse<std::vector<Todo>>::ok({sample_todo(1, "a"), sample_todo(2, "b")});
  EXPECT_EQ(print(list, OutputFormat::raw, "id").second, "[{\"id\":1},{\"id\":2}]\n");
  EXPECT_EQ(print(list, OutputFormat::raw, ",").second, "[{},{}]\n");
  EXPECT_NE(print(list, OutputFormat::raw).second.find("\"prompt\":\"p\""), std::string::npos);

  // No payload: always null, fields or not.
  EXPECT_EQ(print(ApiResponse<Todo>{0, std::nullopt, "ok"}, OutputFormat::raw, "id").second, "null\n");
  EXPECT_EQ(print(api_ok(), OutputFormat::raw, "id").second, "null\n");

  // Untyped payloads: non-objects are left alone, objects are cut down.
  auto text = ApiResponse<json::ordered_json>::ok(json::ordered_json("started"));
  EXPECT_EQ(print(text, OutputFormat::raw, "id").second, "\"started\"\n");
  // The ordered type keeps task_id first as parsed, so the expected output shows that printing
  // sorts the keys itself.
  auto ids = ApiResponse<json::ordered_json>::ok(json::ordered_json::parse(R"({"task_id":"t","record_id":9})"));
  EXPECT_EQ(print(ids, OutputFormat::raw).second, "{\"record_id\":9,\"task_id\":\"t\"}\n");
  EXPECT_EQ(print(ids, OutputFormat::raw, "record_id").second, "{\"record_id\":9}\n");

  // A page: the field list picks among its members; the records stay whole.
  ExecutionRecordsPage page;
  page.records.push_back(ExecutionRecord{});
  page.records[0].id = 4;
  page.total = 1;
  auto [ok, raw_page] = print(ApiResponse<ExecutionRecordsPage>::ok(page), OutputFormat::raw, "records");
  ASSERT_TRUE(ok.has_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(raw_page.rfind("{\"records\":[{\"command\":\"\",", 0), 0u) << raw_page;
  EXPECT_EQ(raw_page.find("total"), std::string::npos);
  EXPECT_EQ(raw_page.find("todo_progress"), std::string::npos);  // left out when absent
  EXPECT_NE(raw_page.find("\"finished_at\":null"), std::string::npos);
}

TEST(Output, ParseFields) {
  // No list and an empty list are different results: nullopt gives nullopt, while "" gives an
  // engaged, empty vector. The loop below dereferences every result and relies on this.
  EXPECT_FALSE(parse_fields(std::nullopt).has_value());
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"id,title,status", {"id", "title", "status"}},
      {" id , title ", {"id", "title"}},
      {"a,,b,", {"a", "b"}},
      {", ,", {}},
      {"", {}},
      {"x.y", {"x.y"}},
      {"\xE3\x80\x80id\xC2\xA0", {"id"}},  // ideographic and no-break spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(*parse_fields(c.text), c.names) << c.text;
}

}  // namespace zub::commands::output_test
