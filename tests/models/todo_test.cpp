#include <gtest/gtest.h>

#include "models/api_response.hpp"
#include "models/todo.hpp"

namespace zub::todo_test {

// Sets each of the 14 fields that the writer puts out, so a field lost on the way makes the round
// trip fail. The prompt holds quotes, a newline and a non-ASCII character to exercise string
// escaping.
Todo full_todo() {
  Todo t;
  t.id = 7;
  t.title = "t";
  t.prompt = "p \"q\"\n中";
  t.status = TodoStatus::running;
  t.created_at = "2026-12-14T08:00:00.123Z";
  t.updated_at = "2026-12-14T08:00:01Z";
  t.tag_ids = {1, 2, 3};
  t.executor = "claudecode";
  t.scheduler_enabled = true;
  t.scheduler_config = "0 0 9 * * *";
  t.scheduler_next_run_at = "2026-12-15T09:00:00Z";
  t.task_id = "abc";
  t.workspace = "/w";
  t.worktree_enabled = true;
  return t;
}

TEST(TodoViews, WrittenWithEveryKeyInOrder) {
  // Quotes and the newline are escaped in the output, while the Chinese character is written as it
  // is. Timestamps are plain strings: one keeps its milliseconds and the other gains none.
  EXPECT_EQ(json::encode(full_todo()),
            R"({"id":7,"title":"t","prompt":"p \"q\"\n中","status":"running",)"
            R"("created_at":"2026-12-14T08:00:00.123Z","updated_at":"2026-12-14T08:00:01Z","tag_ids":[1,2,3],)"
            R"("executor":"claudecode","scheduler_enabled":true,"scheduler_config":"0 0 9 * * *",)"
            R"("scheduler_next_run_at":"2026-12-15T09:00:00Z","task_id":"abc","workspace":"/w",)"
            R"("worktree_enabled":true})");

  // No tags, no schedule, nothing optional: the keys stay, with [] and null.
  Todo bare;
  bare.id = -3;
  // Set explicitly because the default status is pending, which the client tree test shows.
  bare.status = TodoStatus::in_progress;
  EXPECT_EQ(json::encode(bare),
            R"({"id":-3,"title":"","prompt":"","status":"in_progress","created_at":"","updated_at":"",)"
            R"("tag_ids":[],"executor":null,"scheduler_enabled":false,"scheduler_config":null,)"
            R"("scheduler_next_run_at":null,"task_id":null,"workspace":null,"worktree_enabled":false})");

  // The lowest 64-bit integer is written as a subtraction, since 9223372036854775808 without its
  // sign does not fit a signed 64-bit literal.
  EXPECT_EQ(json::encode(Tag{-9223372036854775807 - 1, "work", "#1890ff", "2026-12-14T08:00:00Z"}),
            R"({"id":-9223372036854775808,"name":"work","color":"#1890ff","created_at":"2026-12-14T08:00:00Z"})");

  // The sort order is the lowest 32-bit integer, -2147483648. One of the two dates is set and the
  // other is not, so a mix-up between them would show.
  TodoTemplate tpl{4, "Review", std::nullopt, "Git/CI", -2147483647 - 1, true, std::nullopt, "u"};
  EXPECT_EQ(json::encode(tpl), R"({"id":4,"title":"Review","prompt":null,"category":"Git/CI",)"
                               R"("sort_order":-2147483648,"is_system":true,"created_at":null,"updated_at":"u"})");

  ExecutorConfig exec{1,           "claude_code", "claude", true, "Claude Code", "~/.claude/projects", std::nullopt,
                      std::nullopt};
  EXPECT_EQ(json::encode(exec), R"({"id":1,"name":"claude_code","path":"claude","enabled":true,)"
                                R"("display_name":"Claude Code","session_dir":"~/.claude/projects",)"
                                R"("created_at":null,"updated_at":null})");

  EXPECT_EQ(json::encode(ExecutorTestResult{false, std::nullopt, "not found"}),
            R"({"test_passed":false,"output":null,"error":"not found"})");
  EXPECT_EQ(json::encode(ExecutorDetectResult{true, "/usr/bin/claude"}),
            R"({"binary_found":true,"path_resolved":"/usr/bin/claude"})");
  // By default the flag is false, and the unset path still appears as null.
  EXPECT_EQ(json::encode(ExecutorDetectResult{}), R"({"binary_found":false,"path_resolved":null})");
}

TEST(TodoViews, ClientTreeListsKeysAlphabetically) {
  Todo bare;
  bare.id = 1;
  // The same keys as in the encoded text, but sorted: created_at comes first and id only third.
  EXPECT_EQ(json::to_tree(bare).dump(),
            R"({"created_at":"","executor":null,"id":1,"prompt":"","scheduler_config":null,)"
            R"("scheduler_enabled":false,"scheduler_next_run_at":null,"status":"pending","tag_ids":[],)"
            R"("task_id":null,"title":"","updated_at":"","workspace":null,"worktree_enabled":false})");
  EXPECT_EQ(json::to_tree(Tag{2, "n", "c", "t"}).dump(), R"({"color":"c","created_at":"t","id":2,"name":"n"})");
}

TEST(TodoViews, ReadsBackWhatIsWritten) {
  Todo t = full_todo();
  // Writer and reader are checked against each other here; the exact text is pinned separately in
  // the test above.
  auto back = json::decode<Todo>(json::encode(t));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, t);

  Tag tag{5, "x", "#fff", "2026-01-01T00:00:00Z"};
  auto tag_back = json::decode<Tag>(json::encode(tag));
  ASSERT_TRUE(tag_back.has_value());
  EXPECT_EQ(*tag_back, tag);
}

TEST(TodoViews, TodoReaderDefaultsAndUnknownKeys) {
  // The reader skips the unknown key with its nested content, so answers with extra fields can
  // still be read. The executor is an explicit null and the workspace is absent, and both end up
  // unset.
  auto r = json::decode<Todo>(R"({"id":1,"title":"t","prompt":"p","status":"failed","created_at":"c","updated_at":"u",)"
                              R"("added_by_newer_server":{"x":[1,null]},"executor":null})");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->tag_ids.empty());
  EXPECT_FALSE(r->scheduler_enabled);
  EXPECT_FALSE(r->worktree_enabled);
  EXPECT_FALSE(r->executor.has_value());
  EXPECT_FALSE(r->workspace.has_value());
  EXPECT_EQ(r->status, TodoStatus::failed);

  // The array form needs the first six values and may stop after any later one.
  auto a = json::decode<Todo>(R"([1,"t","p","pending","c","u",[4],"codex",true])");
  ASSERT_TRUE(a.has_value()) << a.error().to_string();
  // Nine of the 14 values are given. The seventh to ninth are tag_ids, executor and
  // scheduler_enabled, and the remaining fields keep their defaults.
  EXPECT_EQ(a->tag_ids, std::vector<std::int64_t>{4});
  EXPECT_EQ(a->executor, "codex");
  EXPECT_TRUE(a->scheduler_enabled);
  EXPECT_FALSE(a->scheduler_config.has_value());
}

TEST(TodoViews, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Five values are one short of the six required, yet the message names the full 14. In the next
  // row a 15th value begins at column 70 and is reported as trailing characters. A null list is
  // refused although a missing one would be read as empty.
  const Case todo_cases[] = {
      {R"({"id":1,"title":"t","prompt":"p","created_at":"c","updated_at":"u"})",
       "missing field `status` at line 1 column 67"},
      {R"({"id":1,"title":"t","prompt":"p","status":"done","created_at":"c","updated_at":"u"})",
       "status: unknown variant `done`, expected one of `pending`, `in_progress`, `running`, `completed`, "
       "`failed`, `cancelled` at line 1 column 48"},
      {R"([1,"t","p","pending","c"])", "invalid length 5, expected struct Todo with 14 elements at line 1 column 25"},
      {R"([1,"t","p","pending","c","u",[],null,false,null,null,null,null,false,1])",
       "trailing characters at line 1 column 70"},
      {"5", "invalid type: integer `5`, expected struct Todo at line 1 column 1"},
      {R"({"id":1,"title":"t","prompt":"p","status":"pending","created_at":"c","updated_at":"u","tag_ids":null})",
       "tag_ids: invalid type: null, expected a sequence at line 1 column 100"},
  };
  for (const auto& c : todo_cases) {
    auto r = json::decode<Todo>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }

  // The duplicate is reported at column 25, the end of the second name key. A Tag has no optional
  // tail in array form, so three of its four values are not enough.
  const Case tag_cases[] = {
      {R"({"id":1,"name":"a","name":"b","color":"c","created_at":"t"})", "duplicate field `name` at line 1 column 25"},
      {R"({"id":1,"name":"a","color":"c"})", "missing field `created_at` at line 1 column 31"},
      {R"([1,"a","c"])", "invalid length 3, expected struct Tag with 4 elements at line 1 column 11"},
      {R"("tag")", "invalid type: string \"tag\", expected struct Tag at line 1 column 5"},
  };
  for (const auto& c : tag_cases) {
    auto r = json::decode<Tag>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }
}

TEST(TodoViews, ClientReadsAnswers) {
  auto empty = json::decode<ApiResponse<std::vector<Tag>>>(R"({"code":0,"data":[],"message":"ok"})");
  ASSERT_TRUE(empty.has_value());
  // The list must be known to exist before it is looked into: an empty array gives a present but
  // empty list, while the null further down gives no value at all.
  ASSERT_TRUE(empty->data.has_value());
  EXPECT_TRUE(empty->data->empty());

  auto none = json::decode<ApiResponse<Todo>>(R"({"code":0,"data":null,"message":"ok"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->data.has_value());

  auto list = json::decode<ApiResponse<std::vector<Todo>>>(
      R"({"code":0,"data":[{"id":1,"title":"a","prompt":"p","status":"pending","created_at":"c","updated_at":"u"},)"
      R"({"id":2,"title":"b","prompt":"p","status":"completed","created_at":"c","updated_at":"u"}],"message":"ok"})");
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  // Stops the test on a wrong size, because the next line reads the element at index 1.
  ASSERT_EQ(list->data->size(), 2u);
  EXPECT_EQ((*list->data)[1].title, "b");

  // One bad element fails the whole answer, with its place in the path.
  auto bad = json::decode<ApiResponse<std::vector<Tag>>>(
      R"({"code":0,"data":[{"id":1,"name":"a","color":"c","created_at":"t"},{"id":"2"}],"message":"ok"})");
  ASSERT_FALSE(bad.has_value());
  // The path counts elements from 0, so data[1] is the second tag. Its id is a string and is
  // reported at column 76, before the end of the object could reveal the missing name, color and
  // created_at.
  EXPECT_EQ(bad.error().to_string(), "data[1].id: invalid type: string \"2\", expected i64 at line 1 column 76");
}

}  // namespace zub::todo_test
