/*
 * Checks how the executor for the claude command line builds its arguments, turns output lines
 * into log entries and sums up a finished run. The larger parse tests are tables of rows (a name,
 * a line, the expected entry or none) run through one loop, with the timestamp taken off before
 * comparing because it depends on the clock. An executor remembers the model from the system lines
 * it parses, so the tests for that state feed lines to what new_execution() returns. Usage and
 * final result are worked out from the list of entries passed in, so their test builds entries by
 * hand.
 */
#include "adapters/claude_code.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"

namespace zub::claude_code_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::repeat;
using adapters_test::usage;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

// Two inputs choose the session arguments. Without an id the resume flag has no effect and nothing
// is added; with an id, false gives --session-id and true gives --resume.
TEST(ClaudeCodeArgs, FreshResumedAndWithoutSession) {
  ClaudeCodeExecutor adapter("/opt/bin/claude");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Claudecode);
  EXPECT_EQ(adapter.executable_path(), "/opt/bin/claude");
  EXPECT_TRUE(adapter.supports_resume());

  // The vectors are compared element by element, so order counts: the prompt comes last, and a
  // session pair goes between "stream-json" and "--verbose".
  const Args plain = {"--dangerously-skip-permissions", "-p", "--output-format", "stream-json", "--verbose", "fix it"};
  EXPECT_EQ(adapter.command_args("fix it"), plain);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), plain);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, true), plain);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "s-1", false),
            (Args{"--dangerously-skip-permissions", "-p", "--output-format", "stream-json", "--session-id", "s-1",
                  "--verbose", "fix it"}));
  // Only the flag name differs from the case above; the id stays a separate argument right after
  // it.
  EXPECT_EQ(adapter.command_args_with_session("fix it", "s-1", true),
            (Args{"--dangerously-skip-permissions", "-p", "--output-format", "stream-json", "--resume", "s-1",
                  "--verbose", "fix it"}));
  // The prompt stays one argument whatever it holds.
  EXPECT_EQ(adapter.command_args("-p; rm -rf / \"x\"\n").back(), "-p; rm -rf / \"x\"\n");
}

// A "text" entry holding the whole line is the fallback for what can't be read: input that is no
// JSON object, an unknown type, or a known key with a wrong value, such as a model of 7 or a token
// count of -1. Having no entry is a different outcome, for an empty line and for readable messages
// with nothing to show. So a missing content key or an empty array gives no entry, while a null
// content falls back to "text".
TEST(ClaudeCodeParse, EveryKindOfLine) {
  // An assistant message gives one entry however many blocks it has, and the kind of block decides
  // which: tool_use, thinking and tool_result win over text even when they come later in the
  // array. Texts are joined by a newline: "a", a block without text, and "b" give "a\nb", so the
  // middle block leaves no blank line. A tool_use block must have an input key, though its value
  // may be null.
  const std::vector<LineCase> cases = {
      {"empty line", "", std::nullopt},
      {"plain text", "hello", entry("text", "hello")},
      {"a bare number", "42", entry("text", "42")},
      {"a JSON array", "[1,2]", entry("text", "[1,2]")},
      {"unknown type", R"({"type":"progress","x":1})", entry("text", R"({"type":"progress","x":1})")},
      {"missing type", R"({"subtype":"init"})", entry("text", R"({"subtype":"init"})")},
      {"type not a string", R"({"type":5})", entry("text", R"({"type":5})")},
      {"trailing text", R"({"type":"system"} x)", entry("text", R"({"type":"system"} x)")},
      {"white space around", "  {\"type\":\"system\"}\t", entry("system", "Session init: None")},
      {"system with session id", R"({"type":"system","subtype":"init","session_id":"abc","model":"m1"})",
       entry("system", R"(Session init: Some("abc"))")},
      {"system with subtype only, type last", R"({"subtype":"init","model":null,"type":"system"})",
       entry("system", R"(Session init: Some("init"))")},
      {"system session id escaped", R"({"type":"system","session_id":"a\"b\\c\td\ne"})",
       entry("system", R"(Session init: Some("a\"b\\c\td\ne"))")},
      {"system model of wrong type", R"({"type":"system","model":7})", entry("text", R"({"type":"system","model":7})")},
      {"tool_use wins over text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       entry("tool_use", R"(调用工具: Bash - {"command":"ls"})", "Bash", R"({"command":"ls"})")},
      {"tool input keys sorted at every depth",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"E","input":{"b":1,"a":{"d":[2,"é"],"c":1.0},"Z":null}}]}})",
       entry("tool_use", R"(调用工具: E - {"Z":null,"a":{"c":1.0,"d":[2,"é"]},"b":1})", "E",
             R"({"Z":null,"a":{"c":1.0,"d":[2,"é"]},"b":1})")},
      {"tool_use without name, null input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":null}]}})",
       entry("tool_use", "调用工具: unknown - null", std::nullopt, "null")},
      {"tool_use without input", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})",
       entry("text", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"}]}})")},
      {"thinking before text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"x"}]}})",
       entry("thinking", "x")},
      {"thinking without text is passed over",
       R"({"type":"assistant","message":{"content":[{"type":"thinking"},{"type":"text","text":"a"}]}})",
       entry("assistant", "a")},
      {"texts joined",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text"},{"type":"text","text":"b"}]}})",
       entry("assistant", "a\nb")},
      {"an empty text counts", R"({"type":"assistant","message":{"content":[{"type":"text","text":""}]}})",
       entry("assistant", "")},
      {"tool_result in an assistant message before texts",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","content":"out"}]}})",
       entry("tool_result", "out")},
      {"redacted", R"({"type":"assistant","message":{"content":[{"type":"redacted","redacted":"r"}]}})",
       entry("assistant", "[redacted] r")},
      {"empty content", R"({"type":"assistant","message":{"content":[]}})", std::nullopt},
      {"content missing", R"({"type":"assistant","message":{"role":"assistant"}})", std::nullopt},
      {"content null", R"({"type":"assistant","message":{"content":null}})",
       entry("text", R"({"type":"assistant","message":{"content":null}})")},
      {"message missing", R"({"type":"assistant","session_id":"s"})",
       entry("text", R"({"type":"assistant","session_id":"s"})")},
      {"unknown block type", R"({"type":"assistant","message":{"content":[{"type":"image"}]}})",
       entry("text", R"({"type":"assistant","message":{"content":[{"type":"image"}]}})")},
      {"user tool_result error",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":true}]}})",
       entry("tool_result", "[错误] ok")},
      {"user tool_result without content", R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})",
       entry("tool_result", "")},
      {"user tool_result content as blocks",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"ok"}]}]}})",
       entry(
           "text",
           R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"ok"}]}]}})")},
      {"user text only", R"({"type":"user","message":{"content":[{"type":"text","text":"hi"}]}})", std::nullopt},
      {"result",
       R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1200,"result":"done","total_cost_usd":0.05,"usage":{"input_tokens":10,"output_tokens":20}})",
       entry("result", "done", std::nullopt, std::nullopt, usage(10, 20, std::nullopt, std::nullopt, 0.05, 1200))},
      {"result with cache counts",
       R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})",
       entry("result", "ok", std::nullopt, std::nullopt, usage(1, 2, 3, 4))},
      {"result flagged as error", R"({"type":"result","is_error":true,"result":"boom"})",
       entry("error", "[error] boom")},
      {"result without text", R"({"type":"result","is_error":false})", entry("result", "")},
      {"cost without usage gives no usage", R"({"type":"result","is_error":false,"result":"r","total_cost_usd":1})",
       entry("result", "r")},
      {"result without is_error", R"({"type":"result","result":"done"})",
       entry("text", R"({"type":"result","result":"done"})")},
      {"usage without output_tokens", R"({"type":"result","is_error":false,"usage":{"input_tokens":1}})",
       entry("text", R"({"type":"result","is_error":false,"usage":{"input_tokens":1}})")},
      {"negative token count", R"({"type":"result","is_error":false,"usage":{"input_tokens":-1,"output_tokens":1}})",
       entry("text", R"({"type":"result","is_error":false,"usage":{"input_tokens":-1,"output_tokens":1}})")},
      {"fractional duration", R"({"type":"result","is_error":false,"duration_ms":1.5})",
       entry("text", R"({"type":"result","is_error":false,"duration_ms":1.5})")},
      {"repeated type", R"({"type":"system","type":"system"})", entry("text", R"({"type":"system","type":"system"})")},
      {"repeated listed key", R"({"type":"result","is_error":false,"result":"a","result":"b"})",
       entry("text", R"({"type":"result","is_error":false,"result":"a","result":"b"})")},
      {"repeated unlisted key", R"({"type":"result","is_error":false,"x":1,"x":2,"result":"a"})", entry("result", "a")},
  };
  // In the result rows the cost is reported only as part of the usage: 0.05 comes through beside
  // the token counts, while a cost of 1 with no usage key leaves the entry without usage. A
  // repeated key spoils the line only if the parser uses that key: two "result" keys fall back to
  // "text", two "x" keys do not.
  ClaudeCodeExecutor adapter("claude");
  for (const auto& c : cases) {
    // Both sides are optionals, so a row also fails if an entry appears where std::nullopt is
    // expected. The name is printed because one check serves all rows.
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

// Tags written as the first key without escapes are read where they stand, every other form by
// the full scan. A line gives the same entry either way: each line below is parsed as written
// and again with every "type" key escaped (so no tag can be read the quick way), and an
// unreadable line is a "text" entry holding the line in both.
TEST(ClaudeCodeParse, QuickTagReadingChangesNoEntry) {
  const std::vector<LineCase> cases = {
      {"text block",
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line 1 )" +
           repeat("x", 254) + R"("}]},"session_id":"bench-session"})",
       entry("assistant", "line 1 " + repeat("x", 254))},
      {"escapes in the text and its key",
       R"({"type":"assistant","message":{"content":[{"type":"text","te\u0078t":"a\nb\u00e9\"q\ud83d\ude00"}]}})",
       entry("assistant", "a\nbé\"q😀")},
      {"tag escaped", R"({"type":"assist\u0061nt","message":{"content":[{"type":"t\u0065xt","text":"hi"}]}})",
       entry("assistant", "hi")},
      {"type not first", R"({"message":{"content":[{"text":"hi","type":"text"}]},"type":"assistant"})",
       entry("assistant", "hi")},
      {"white space around the tag",
       "{ \"type\" :\t\"assistant\" , \"message\":{\"content\":[{\r\n\"type\": \"text\",\"text\":\"hi\"}]}}",
       entry("assistant", "hi")},
      {"texts joined, unknown fields skipped",
       R"({"type":"assistant","message":{"model":"m","usage":{"input_tokens":1,"x":[{"y":null}]},"content":[{"type":"text","text":"a","extra":[1]},{"type":"text"},{"type":"text","text":"b"}]}})",
       entry("assistant", "a\nb")},
      {"thinking", R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"}]}})",
       entry("thinking", "hm")},
      {"tool_use",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"b":1,"a":"é"}}]}})",
       entry("tool_use", R"(调用工具: Bash - {"a":"é","b":1})", "Bash", R"({"a":"é","b":1})")},
      {"tool_result",
       R"({"type":"user","message":{"content":[{"tool_use_id":"t","type":"tool_result","content":"ok"}]}})",
       entry("tool_result", "ok")},
      {"system", R"({"type":"system","subtype":"init","session_id":"abc","model":"m1"})",
       entry("system", R"(Session init: Some("abc"))")},
      {"result", R"({"type":"result","is_error":false,"result":"done","usage":{"input_tokens":1,"output_tokens":2}})",
       entry("result", "done", std::nullopt, std::nullopt, usage(1, 2))},
      {"tag not ASCII", R"({"type":"é","x":1})", entry("text", "")},
      {"tag not a string", R"({"type":null,"message":{}})", entry("text", "")},
      {"tag missing", R"({"message":{"content":[{"type":"text","text":"a"}]}})", entry("text", "")},
      {"tag repeated", R"({"type":"assistant","type":"user","message":{"content":[]}})", entry("text", "")},
      {"block tag repeated", R"({"type":"assistant","message":{"content":[{"type":"text","type":"text"}]}})",
       entry("text", "")},
      {"text repeated", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a","text":"b"}]}})",
       entry("text", "")},
      {"content repeated", R"({"type":"assistant","message":{"content":[],"content":[]}})", entry("text", "")},
      {"message missing", R"({"type":"assistant","session_id":"s"})", entry("text", "")},
      {"bad value under an unknown key",
       R"({"type":"assistant","message":{"usage":{"a":[1,{"b":nul}]},"content":[{"type":"text","text":"x"}]}})",
       entry("text", "")},
      {"text not UTF-8", "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}}",
       entry("text", "")},
      {"lone surrogate", R"({"type":"assistant","message":{"content":[{"type":"text","text":"\ud800"}]}})",
       entry("text", "")},
      {"control character in the tag", "{\"type\":\"sys\ttem\"}", entry("text", "")},
      {"line cut short", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a)", entry("text", "")},
  };
  ClaudeCodeExecutor adapter("claude");
  // Parses one form of a line and makes the result comparable with the row. Both forms share one
  // expected entry, yet a fallback entry holds its own form of the line, so the content is checked
  // here and then blanked. That is why the "text" rows above expect empty content.
  auto parsed = [&](const std::string& line) {
    auto e = without_timestamp(adapter.parse_output_line(line));
    if (e && e->type == "text") {
      // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which does not
      // compile in a lambda that returns the entry.
      EXPECT_EQ(e->content, line);
      e->content.clear();  // the line itself, which differs between the two forms
    }
    return e;
  };
  for (const auto& c : cases) {
    std::string escaped = c.line;
    // The search resumes at the spot just rewritten. That still moves forward, because the escaped
    // key no longer matches there.
    for (std::size_t at = 0; (at = escaped.find("\"type\"", at)) != std::string::npos;) {
      escaped.replace(at, 6, R"("typ\u0065")");
    }
    // A line without a "type" key would come out unchanged, and the two checks below would then
    // test the same text. A failure here ends the whole test, not just this row.
    ASSERT_NE(escaped, c.line) << c.name;
    EXPECT_EQ(parsed(c.line), c.expected) << c.name;
    EXPECT_EQ(parsed(escaped), c.expected) << c.name << " (escaped)";
  }
}

// The limits count characters, so a letter of several bytes is neither split nor counted more than
// once. Thinking keeps 500 characters, the displayed tool input 300 and a tool result 300.
TEST(ClaudeCodeParse, ShortensByCharactersNotBytes) {
  ClaudeCodeExecutor adapter("claude");
  // Each of these 600 letters takes two bytes in UTF-8, 1200 in all. A limit of 500 bytes would
  // leave only 250 letters, so expecting 500 tells the two ways of counting apart.
  std::string thinking = repeat("é", 600);
  auto e = adapter.parse_output_line(R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":")" +
                                     thinking + R"("}]}})");
  // ASSERT, because the next line dereferences e and must not run without an entry.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content, repeat("é", 500));

  std::string long_value = repeat("漢", 1000);
  e = adapter.parse_output_line(
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":{"v":")" + long_value +
      R"("}}]}})");
  ASSERT_TRUE(e);
  std::string full = R"({"v":")" + long_value + R"("})";
  // The input kept as JSON is not shortened, so it still holds all 1000 characters of the value;
  // only the readable content is cut.
  EXPECT_EQ(e->tool_input_json, full);
  // The limit covers the JSON alone, not the label in front of it: six characters for {"v":" and
  // 294 of the value make 300. The cut falls inside the string, so this text is for display and
  // can't be parsed back as JSON.
  EXPECT_EQ(e->content, std::string("调用工具: W - ") + R"({"v":")" + repeat("漢", 294));

  e = adapter.parse_output_line(R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                                repeat("a", 400) + R"("}]}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->content, repeat("a", 300));
}

TEST(ClaudeCodeParse, EntriesAreStamped) {
  ClaudeCodeExecutor adapter("claude");
  auto e = adapter.parse_output_line("hello");
  ASSERT_TRUE(e);
  // The length is asserted first because index 10 and back() rely on it. The 24 characters fit an
  // ISO 8601 time with milliseconds: 10 for the date, the T, 12 for the time and the Z.
  ASSERT_EQ(e->timestamp.size(), 24u) << e->timestamp;
  EXPECT_EQ(e->timestamp[10], 'T');
  EXPECT_EQ(e->timestamp.back(), 'Z');
}

// The registered executor acts as a template: lines go to what new_execution() returns, and a
// model seen there must show up neither in a sibling nor in the template. Otherwise one run could
// report the model of another.
TEST(ClaudeCodeRun, ModelBelongsToOneExecution) {
  ClaudeCodeExecutor registered("claude");
  auto first = registered.new_execution();
  auto second = registered.new_execution();
  EXPECT_EQ(first->executable_path(), "claude");
  EXPECT_EQ(first->get_model(), std::nullopt);

  // The returned entries are ignored here; the point is the model the executor stores while
  // parsing.
  first->parse_output_line(R"({"type":"system","model":"m1"})");
  first->parse_output_line(R"({"type":"system","subtype":"x"})");  // no model: keeps m1
  EXPECT_EQ(first->get_model(), "m1");
  // A later system line that does carry a model replaces the stored one.
  first->parse_output_line(R"({"type":"system","model":"m2"})");
  EXPECT_EQ(first->get_model(), "m2");
  EXPECT_EQ(second->get_model(), std::nullopt);
  EXPECT_EQ(registered.get_model(), std::nullopt);
  // An execution made after the others have parsed lines starts empty too, so no state flows back
  // into the template.
  EXPECT_EQ(registered.new_execution()->get_model(), std::nullopt);
}

// Usage, final result and success depend on their arguments alone in this test: no line is parsed
// first, so one adapter can serve all the checks.
TEST(ClaudeCodeRun, UsageFinalResultAndSuccess) {
  ClaudeCodeExecutor adapter("claude");
  // Sets the usage afterwards, which saves passing the two empty tool fields that entry() takes
  // before it.
  auto with_usage = [](std::string type, std::string content, std::optional<ExecutionUsage> u) {
    auto e = entry(std::move(type), std::move(content));
    e.usage = u;
    return e;
  };
  const auto u1 = usage(1, 2);
  const auto u2 = usage(3, 4);

  // Usage: the last "result" entry; "error" entries are passed over.
  EXPECT_EQ(adapter.get_usage({with_usage("result", "a", u1), with_usage("error", "[error] b", u2)}), u1);
  // The last "result" entry decides even when it has no usage; the search does not go back to u1.
  EXPECT_EQ(adapter.get_usage({with_usage("result", "a", u1), with_usage("result", "b", std::nullopt)}), std::nullopt);
  EXPECT_EQ(adapter.get_usage({with_usage("error", "[error] b", u2)}), std::nullopt);
  EXPECT_EQ(adapter.get_usage({}), std::nullopt);

  // Final result: the last "text" or "result" entry, whatever its type.
  EXPECT_EQ(adapter.get_final_result({entry("result", "done"), entry("text", "raw line")}), "raw line");
  // The trailing error is passed over and the search stops at "done", before it gets back to
  // "raw".
  EXPECT_EQ(adapter.get_final_result({entry("text", "raw"), entry("result", "done"), entry("error", "[error] x")}),
            "done");
  // Assistant text does not count as a final result, so a list without "text" or "result" entries
  // gives none.
  EXPECT_EQ(adapter.get_final_result({entry("assistant", "a"), entry("error", "e")}), std::nullopt);

  // Success is the exit code alone.
  EXPECT_TRUE(adapter.check_success(0));
  EXPECT_FALSE(adapter.check_success(1));
  EXPECT_FALSE(adapter.check_success(-1));

  // The id in this line appears in the text of the parsed system entry, but this method does not
  // return it.
  EXPECT_EQ(adapter.extract_session_id(R"({"type":"system","session_id":"abc"})"), std::nullopt);
  EXPECT_EQ(adapter.parse_stderr_line("warning"), std::nullopt);
  EXPECT_EQ(adapter.post_execution_todo_progress(), std::nullopt);
  EXPECT_EQ(adapter.get_tool_calls_count(), std::nullopt);
}

// Damaged lines must become "text" entries that hold the line byte for byte, so nothing is thrown
// and no output is lost.
TEST(ClaudeCodeParse, MalformedInputNeverThrows) {
  using namespace std::string_literals;
  ClaudeCodeExecutor adapter("claude");
  // The byte 0xFF can't occur in UTF-8. The s suffix keeps the full length of the row with \0,
  // since a std::string made from a plain literal would stop at the NUL. The 100000 brackets test
  // depth: a parser that recursed once per bracket without a limit could run out of stack. The
  // last number is 2^64, one more than an unsigned 64-bit integer can hold.
  const std::vector<std::string> lines = {
      "{",
      "\"",
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xFF\"}]}}",
      "{\"type\":\"system\",\"model\":\"a\0b\"}"s,
      repeat("[", 100000),
      R"({"type":"result","is_error":false,"duration_ms":18446744073709551616})"};
  for (const auto& line : lines) {
    // Declared outside the macro so that the checks below can use the result, and inside the loop
    // so that no line can pass on the entry of the one before.
    std::optional<ParsedLogEntry> e;
    EXPECT_NO_THROW(e = adapter.parse_output_line(line));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "text");
    EXPECT_EQ(e->content, line);
  }
}

}  // namespace zub::claude_code_test
