/*
 * Checks the executor for the codebuddy command line, from its arguments through parsed lines to
 * the summary of a run. Its assistant messages become a single entry that combines the blocks in
 * order, so much of the parse table is about how parts are joined and which tool names the entry.
 * Parsing also stores the model in the execution, while usage and final result come from the
 * entries collected from the parsed lines.
 */
#include "adapters/codebuddy.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"

namespace zub::codebuddy_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::repeat;
using adapters_test::usage;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

// This executor does not support resuming, so neither a session id nor the resume flag changes the
// arguments. A caller that passes an id gets no sign in the list that it was dropped.
TEST(CodebuddyArgs, SameListWhateverTheSession) {
  CodebuddyExecutor adapter("codebuddy");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Codebuddy);
  EXPECT_EQ(adapter.executable_path(), "codebuddy");
  EXPECT_FALSE(adapter.supports_resume());
  const Args expected = {"-p", "--output-format", "stream-json", "--verbose", "fix it"};
  EXPECT_EQ(adapter.command_args("fix it"), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "task-1", false), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "task-1", true), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), expected);
}

TEST(CodebuddyParse, EveryKindOfLine) {
  // Each block that has something to show adds one part, and a newline joins the parts. An empty
  // text still counts: "" and "b" give "\nb", whereas a text block with no text key adds nothing.
  // The first tool with a name supplies both the tool name and the input of the entry; if no tool
  // has one, the name stays unset but the input is kept. In a user message only tool results
  // count, and text blocks are skipped.
  const std::vector<LineCase> cases = {
      {"empty line", "", std::nullopt},
      {"plain text", "hello", entry("text", "hello")},
      {"system", R"({"type":"system","subtype":"init","session_id":"abc","model":"m1"})",
       entry("system", R"(Session init: Some("abc"))")},
      {"every block in one entry",
       R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"plan"},{"type":"text","text":"ok"},{"type":"tool_use","name":"Read","input":{"path":"a"}}]}})",
       entry("assistant", "[thinking] plan\nok\n[tool] Read: {\"path\":\"a\"}", "Read", R"({"path":"a"})")},
      {"first named tool names the entry",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"A","input":1},{"type":"tool_use","name":"B","input":2}]}})",
       entry("assistant", "[tool] A: 1\n[tool] B: 2", "A", "1")},
      {"a nameless tool lets the next one name the entry",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":1},{"type":"tool_use","name":"B","input":2}]}})",
       entry("assistant", "[tool] : 1\n[tool] B: 2", "B", "2")},
      {"only a nameless tool", R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"x":1}}]}})",
       entry("assistant", R"([tool] : {"x":1})", std::nullopt, R"({"x":1})")},
      {"tool results and redacted blocks in an assistant message",
       R"({"type":"assistant","message":{"content":[{"type":"tool_result","content":"out"},{"type":"tool_result","is_error":true},{"type":"redacted"}]}})",
       entry("assistant", "out\n[error] \n[redacted] ")},
      {"blocks without text add nothing",
       R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"text"}]}})", std::nullopt},
      {"empty text block adds an empty part",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"text","text":"b"}]}})",
       entry("assistant", "\nb")},
      {"user tool results",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"},{"type":"text","text":"skip"},{"type":"tool_result","is_error":true,"content":"bad"}]}})",
       entry("user", "ok\n[error] bad")},
      {"user text only", R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})", std::nullopt},
      {"unknown block type", R"({"type":"user","message":{"content":[{"type":"audio"}]}})",
       entry("text", R"({"type":"user","message":{"content":[{"type":"audio"}]}})")},
      {"result",
       R"({"type":"result","is_error":false,"result":"done","total_cost_usd":0.5,"duration_ms":9,"usage":{"input_tokens":10,"output_tokens":20}})",
       entry("result", "done", std::nullopt, std::nullopt, usage(10, 20, std::nullopt, std::nullopt, 0.5, 9))},
      {"result flagged as error", R"({"type":"result","is_error":true,"result":"boom"})",
       entry("error", "[error] boom")},
  };
  CodebuddyExecutor adapter("codebuddy");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

// In an assistant message each part has its own limit, counted in characters: 200 for thinking,
// 100 for the tool input and 100 for a tool result. The labels are not counted.
TEST(CodebuddyParse, PartLimits) {
  CodebuddyExecutor adapter("codebuddy");
  // Spliced into the line below as a JSON value, not as a quoted string, so it must be valid JSON
  // itself.
  std::string input = R"({"k":")" + repeat("ü", 150) + R"("})";
  auto e = adapter.parse_output_line(R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":")" +
                                     repeat("ß", 300) + R"("},{"type":"tool_use","name":"T","input":)" + input +
                                     R"(},{"type":"tool_result","content":")" + repeat("r", 150) + R"("}]}})");
  ASSERT_TRUE(e);
  // The tool input is cut at 100 characters: six for {"k":" and 94 of the value. The closing quote
  // and brace are lost, and the next part still starts on a new line.
  EXPECT_EQ(e->content, "[thinking] " + repeat("ß", 200) + "\n[tool] T: " + R"({"k":")" + repeat("ü", 94) + "\n" +
                            repeat("r", 100));
  // The stored input escapes the limit and keeps all 150 letters.
  EXPECT_EQ(e->tool_input_json, input);

  // A user message keeps its tool results whole.
  e = adapter.parse_output_line(R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                                repeat("x", 5000) + R"("}]}})");
  ASSERT_TRUE(e);
  // This is 50 times the limit for a tool result in an assistant message, so applying that limit
  // here would show at once.
  EXPECT_EQ(e->content, repeat("x", 5000));
}

// Follows one run from its first line to its summary, with the entries collected by the caller as
// parsing goes on.
TEST(CodebuddyRun, ModelUsageFinalResult) {
  CodebuddyExecutor registered("codebuddy");
  auto run = registered.new_execution();
  run->parse_output_line(R"({"type":"system","model":"cb-1"})");
  EXPECT_EQ(run->get_model(), "cb-1");
  EXPECT_EQ(registered.new_execution()->get_model(), std::nullopt);

  std::vector<ParsedLogEntry> entries;
  for (const char* line :
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","content":"u"}]}})",
        R"({"type":"result","is_error":false,"result":"final","usage":{"input_tokens":5,"output_tokens":6}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"after"}]}})"}) {
    // The dereference needs an entry for each line in this list. A line that parses to nothing,
    // such as a user message with only text, must not be added here without a check.
    entries.push_back(*run->parse_output_line(line));
  }
  // The assistant entry after the result does not replace it, so "final" is still the answer.
  EXPECT_EQ(run->get_final_result(entries), "final");
  EXPECT_EQ(run->get_usage(entries), usage(5, 6));
  EXPECT_TRUE(run->check_success(0));
  EXPECT_FALSE(run->check_success(2));
}

}  // namespace zub::codebuddy_test
