#include <gtest/gtest.h>

#include "engine/exec_event.hpp"
#include "engine/task_manager.hpp"
#include "engine/todo_progress.hpp"

namespace zub::engine_records_test {

// Only the tool name and its input vary; the other fields are fixed and the usage is absent.
ParsedLogEntry tool_entry(std::string name, std::string input) {
  ParsedLogEntry e{"t", "tool_use", "c", std::nullopt, std::move(name), std::move(input)};
  return e;
}

TEST(TodoProgress, RecognisedNames) {
  const std::string input = R"({"todos":[{"content":"a","status":"done","id":"1"}]})";
  for (const char* name : {"TodoWrite", "Todo_Write", "writetodo", "SetTodoList", "set_todo_list", "WRITE_TODO"}) {
    EXPECT_TRUE(try_extract_todo_progress(tool_entry(name, input)).has_value()) << name;
  }
  for (const char* name : {" TodoWrite", "TodoWrite2", "Read"}) {
    EXPECT_FALSE(try_extract_todo_progress(tool_entry(name, input)).has_value()) << name;
  }
  // A valid list is not enough: without a tool name the entry gives nothing.
  ParsedLogEntry no_tool{"t", "text", "c", std::nullopt, std::nullopt, input};
  EXPECT_FALSE(try_extract_todo_progress(no_tool).has_value());
}

TEST(TodoProgress, InputShapes) {
  struct Case {
    const char* input;
    std::vector<TodoItem> expected;  // empty: nothing
  };
  const Case cases[] = {
      {"not json", {}},
      {R"([{"content":"a"}])", {}},
      {R"({"other":[]})", {}},
      {R"({"todos":[],"items":[{"title":"x","status":"Done"}]})", {{std::nullopt, "x", "completed"}}},
      {R"({"todos":[{"content":5}],"items":[{"text":"y"}]})", {{std::nullopt, "y", "pending"}}},
      {R"({"todos":[{"content":"a"}],"items":[{"text":"y"}]})", {{std::nullopt, "a", "pending"}}},
      {R"({"todos":[{"content":null,"title":"t"},{"content":"","title":"t"},{"content":"b","id":7,"status":"IN-PROGRESS"},{"content":"c","id":"","status":"In Progress"}]})",
       {{std::nullopt, "b", "in_progress"}, {"", "c", "pending"}}},
  };
  for (const auto& c : cases) {
    auto got = try_extract_todo_progress(tool_entry("TodoWrite", c.input));
    // Input without usable items must give no value at all, not an empty list.
    if (c.expected.empty()) {
      EXPECT_FALSE(got.has_value()) << c.input;
    } else {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(*got, c.expected) << c.input;
    }
  }
}

// Letter case is ignored but blanks are not trimmed, so " done" ends as pending like any unknown
// word. The word running stays as it is and is not folded into in_progress.
TEST(TodoProgress, StatusTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"done", "completed"},
      {"Finished", "completed"},
      {"ERROR", "failed"},
      {"fail", "failed"},
      {"doing", "in_progress"},
      {"active", "in_progress"},
      {"inprogress", "in_progress"},
      {"aborted", "cancelled"},
      {"canceled", "cancelled"},
      {"running", "running"},
      {"", "pending"},
      {" done", "pending"},
      {"whatever", "pending"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_todo_status(in), out) << in;
}

// Absent values are written in two ways: a log entry leaves out its missing usage and tool fields,
// while a missing result in Finished and a missing id in a progress item are written as null.
TEST(ExecEvent, JsonText) {
  ParsedLogEntry entry{"t", "text", "hi", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(event_json(events::Output{"k", entry}),
            R"({"type":"Output","task_id":"k","entry":{"timestamp":"t","type":"text","content":"hi"}})");
  EXPECT_EQ(event_json(events::Finished{"k", 3, "T", "claudecode", false, std::nullopt}),
            R"({"type":"Finished","task_id":"k","todo_id":3,"todo_title":"T","executor":"claudecode",)"
            R"("success":false,"result":null})");
  EXPECT_EQ(event_json(events::Sync{{TaskInfo{"k", 1, "T", "codex", "[]"}}}),
            R"({"type":"Sync","tasks":[{"task_id":"k","todo_id":1,"todo_title":"T","executor":"codex","logs":"[]"}]})");
  EXPECT_EQ(event_json(events::TodoProgress{"k", {TodoItem{std::nullopt, "a", "pending"}}}),
            R"({"type":"TodoProgress","task_id":"k","progress":[{"id":null,"content":"a","status":"pending"}]})");
  EXPECT_EQ(
      event_json(events::Stats{"k", ExecutionStats{1, 2, 3}}),
      R"({"type":"ExecutionStats","task_id":"k","stats":{"tool_calls":1,"conversation_turns":2,"thinking_count":3}})");
  EXPECT_EQ(event_json(events::Started{"k", 1, "T", "kimi"}),
            R"({"type":"Started","task_id":"k","todo_id":1,"todo_title":"T","executor":"kimi"})");
}

TEST(TaskManager, Lifecycle) {
  TaskManager tm;
  EXPECT_TRUE(tm.get_all_task_infos().empty());
  EXPECT_FALSE(tm.cancel("nope"));

  auto [sender, signal] = make_cancel_channel();
  int fired = 0;
  // The callback has run by the time cancel() returns, so the plain counter can be checked
  // straight after it.
  signal->on_fire([&] { ++fired; });
  tm.register_task("a", std::move(sender));
  tm.register_info("a", TaskInfo{"a", 1, "T", "claudecode"});
  ASSERT_EQ(tm.get_all_task_infos().size(), 1u);
  EXPECT_EQ(tm.get_all_task_infos()[0].logs, "[]");

  EXPECT_TRUE(tm.cancel("a"));
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(signal->fired());
  // The first cancel uses up the sender, so a second one reports false although the task is still
  // listed.
  EXPECT_FALSE(tm.cancel("a"));
  EXPECT_EQ(tm.get_all_task_infos().size(), 1u);  // listed until removed
  tm.remove("a");
  // Removing an id that is already gone has no effect.
  tm.remove("a");
  EXPECT_TRUE(tm.get_all_task_infos().empty());

  // A start that gives up removes the sender, which the run task sees as a cancel.
  auto [sender2, signal2] = make_cancel_channel();
  tm.register_task("b", std::move(sender2));
  tm.remove("b");
  EXPECT_TRUE(signal2->fired());
  EXPECT_FALSE(tm.cancel("b"));
}

// The runs still registered, by record, each with the lines it has read and not stored as its
// own count says; a run that has no record yet comes first, with none.
TEST(TaskManager, UnstoredRunsListEachRunLeftWithItsLines) {
  TaskManager tm;
  auto [a, a_signal] = make_cancel_channel();
  auto [b, b_signal] = make_cancel_channel();
  tm.register_task("a", std::move(a));
  tm.register_task("b", std::move(b));
  tm.register_info("a", TaskInfo{"a", 3, "T", "claudecode"}, 12);
  std::uint64_t unstored = 7;
  // The count is asked for anew at each unstored_runs() call, which is why changing the variable
  // from 7 to 2 shows below. The callback refers to a local, so it must not be called after that
  // variable's life ends.
  tm.count_unstored("a", [&unstored] { return unstored; });

  auto runs = tm.unstored_runs();
  ASSERT_EQ(runs.size(), 2u);
  // The order follows the record id, not the registration: b has none and counts as 0, ahead of a
  // with 12.
  EXPECT_EQ(runs[0].task_id, "b");
  EXPECT_EQ(runs[0].record_id, 0);
  EXPECT_EQ(runs[0].lines, 0u);
  EXPECT_EQ(runs[1].task_id, "a");
  EXPECT_EQ(runs[1].record_id, 12);
  EXPECT_EQ(runs[1].todo_id, 3);
  EXPECT_EQ(runs[1].lines, 7u);
  unstored = 2;
  EXPECT_EQ(tm.unstored_runs()[1].lines, 2u);

  tm.remove("a");
  tm.remove("b");
  EXPECT_TRUE(tm.unstored_runs().empty());
}

}  // namespace zub::engine_records_test
