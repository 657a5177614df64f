/*
 * Gives the Kimi adapter one line at a time and compares the single entry, or none, that the line
 * yields; stdout lines are JSON messages sorted by role, stderr lines are sorted by their wording.
 * Each table runs through one shared adapter, so its cases also rely on a line leaving nothing
 * behind that alters the next. The remaining tests cover the arguments and how a list of entries
 * is reduced to a final result.
 */
#include "adapters/kimi.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"

namespace zub::kimi_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

TEST(KimiArgs, SessionIdAppendedForFreshAndResumedRuns) {
  KimiExecutor adapter("/opt/kimi");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Kimi);
  EXPECT_EQ(adapter.executable_path(), "/opt/kimi");
  EXPECT_TRUE(adapter.supports_resume());
  const Args base = {"--print", "--output-format", "stream-json", "-p", "fix it"};
  EXPECT_EQ(adapter.command_args("fix it"), base);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), base);
  Args with_session = base;
  // The id follows the prompt and is passed for fresh runs as well, so the resume flag makes no
  // difference once an id is given.
  with_session.insert(with_session.end(), {"-S", "task-1"});
  EXPECT_EQ(adapter.command_args_with_session("fix it", "task-1", false), with_session);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "task-1", true), with_session);
}

TEST(KimiParse, EveryKindOfLine) {
  // An assistant message may hold several parts but gives one entry, chosen in a fixed order: the
  // first tool call that has a function key, then the last part with a text value, then the last
  // thought. With the thought "p" and the texts "one" and "two", the entry is "two". A function
  // key with null still counts, giving the name "unknown" and the arguments "{}". Arguments given
  // as an object and not as text also end up as "{}". A tool message goes the other way and uses
  // its first text.
  const std::vector<LineCase> cases = {
      {"blank", "   ", std::nullopt},
      {"array", R"([{"role":"assistant"}])", std::nullopt},
      {"plain text", "Thinking...", std::nullopt},
      {"broken JSON", R"({"role":"assistant",)", std::nullopt},
      {"no role", R"({"content":[{"type":"text","text":"x"}]})", std::nullopt},
      {"role not text", R"({"role":1,"content":[{"type":"text","text":"x"}]})", std::nullopt},
      {"user role", R"({"role":"user","content":[{"type":"text","text":"x"}]})", std::nullopt},
      {"system role", R"({"role":"system","content":[{"type":"text","text":"x"}]})", std::nullopt},
      {"think then text",
       R"(  {"role":"assistant","content":[{"type":"think","think":"plan"},{"type":"text","text":"Hello"}]} )",
       entry("text", "Hello")},
      {"last of two texts",
       R"({"role":"assistant","content":[{"type":"think","think":"p"},{"type":"text","text":"one"},{"type":"text","text":"two"}]})",
       entry("text", "two")},
      {"text part with non-text value is passed over",
       R"({"role":"assistant","content":[{"type":"text","text":"one"},{"type":"text","text":5}]})",
       entry("text", "one")},
      {"empty text", R"({"role":"assistant","content":[{"type":"text","text":""}]})", entry("text", "")},
      {"only think", R"({"role":"assistant","content":[{"type":"think","think":"a"},{"type":"think","think":"b"}]})",
       entry("thinking", "b")},
      {"empty content", R"({"role":"assistant","content":[]})", std::nullopt},
      {"content not an array", R"({"role":"assistant","content":"hi"})", std::nullopt},
      {"tool call",
       R"({"role":"assistant","content":[],"tool_calls":[{"id":"c1","type":"function","function":{"name":"Shell","arguments":"{\"command\":\"ls\"}"}}]})",
       entry("tool_call", R"(Calling tool: Shell with args: {"command":"ls"})", "Shell", R"({"command":"ls"})")},
      {"first call with function wins",
       R"({"role":"assistant","tool_calls":[{"id":"c0"},{"function":{"name":"A","arguments":"1"}},{"function":{"name":"B","arguments":"2"}}]})",
       entry("tool_call", "Calling tool: A with args: 1", "A", "1")},
      {"nameless call with object arguments",
       R"({"role":"assistant","tool_calls":[{"function":{"arguments":{"a":1}}}]})",
       entry("tool_call", "Calling tool: unknown with args: {}", "unknown", "{}")},
      {"function of any kind counts", R"({"role":"assistant","tool_calls":[{"function":null}]})",
       entry("tool_call", "Calling tool: unknown with args: {}", "unknown", "{}")},
      {"empty tool calls fall back to text",
       R"({"role":"assistant","tool_calls":[],"content":[{"type":"text","text":"hi"}]})", entry("text", "hi")},
      {"calls without function fall back to text",
       R"({"role":"assistant","tool_calls":[{"id":"x"}],"content":[{"type":"text","text":"hi"}]})",
       entry("text", "hi")},
      {"tool result", R"({"role":"tool","content":[{"type":"text","text":"a.txt"}]})", entry("tool_result", "a.txt")},
      {"first text of a tool result",
       R"({"role":"tool","content":[{"type":"image"},{"type":"text","text":"one"},{"type":"text","text":"two"}]})",
       entry("tool_result", "one")},
      {"tool result without text part", R"({"role":"tool","content":[{"type":"image","text":"x"}]})", std::nullopt},
      {"tool result without content", R"({"role":"tool"})", std::nullopt},
  };
  KimiExecutor adapter("kimi");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

TEST(KimiStderr, Classification) {
  // The resume hint is dropped before any other rule can turn it into an info entry. The streaming
  // tag is matched without its closing bracket, so "[tool-streaming" is enough. "failed" is found
  // anywhere in the line, but the comparison is case-sensitive and "FAILED" stays info.
  const std::vector<LineCase> cases = {
      {"blank", " \t ", std::nullopt},
      {"resume hint", "To resume this session: kimi -S abc", std::nullopt},
      {"resume hint alone", "  To resume this session:", std::nullopt},
      {"tool streaming", "  [tool-streaming] Shell ", entry("tool", "[tool-streaming] Shell")},
      {"tool streaming tag alone", "[tool-streaming", entry("tool", "[tool-streaming")},
      {"error", "Error: x", entry("stderr", "Error: x")},
      {"failed inside", "request failed, retrying", entry("stderr", "request failed, retrying")},
      {"capital FAILED only", "FAILED", entry("info", "FAILED")},
      {"note", " note ", entry("info", "note")},
  };
  KimiExecutor adapter("kimi");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_stderr_line(c.line)), c.expected) << c.name;
  }
}

TEST(KimiRun, FinalResultAndNoUsage) {
  KimiExecutor adapter("kimi");
  // Each text is trimmed and an empty one is left out without a gap, so "  one " and the last text
  // are parted by a single blank line. Think blocks stay in, unlike in the results of the Hermes
  // and Opencode adapters.
  EXPECT_EQ(adapter.get_final_result({entry("text", "  one "), entry("text", ""), entry("tool_result", "x"),
                                      entry("text", "<think>t</think>two")}),
            "one\n\n<think>t</think>two");
  // Blank text gives no result, and the stderr entry is not used as a fallback.
  EXPECT_EQ(adapter.get_final_result({entry("stderr", "boom"), entry("text", " ")}), std::nullopt);
  EXPECT_EQ(adapter.get_usage({entry("text", "x")}), std::nullopt);
  EXPECT_EQ(adapter.get_model(), std::nullopt);
  // The tool calls seen in the messages are not counted, so the count is none and not 0.
  EXPECT_EQ(adapter.get_tool_calls_count(), std::nullopt);
  EXPECT_TRUE(adapter.check_success(0));
  EXPECT_FALSE(adapter.check_success(-1));
}

}  // namespace zub::kimi_test
