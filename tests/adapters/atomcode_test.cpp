/*
 * Checks how the Atomcode adapter builds its command line and reads the program's two output
 * streams. Stdout lines become text entries, while stderr lines yield entries only for certain
 * tags and also feed the token counts and duration of a run. That state belongs to the object
 * returned by new_execution, so the table tests create a new run for each case, and the order of
 * lines within a run matters.
 */
#include "adapters/atomcode.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"

namespace zub::atomcode_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::usage;
using adapters_test::without_timestamp;

// A session id and the flag after it must leave the arguments unchanged, in line with
// supports_resume being false.
TEST(AtomcodeArgs, OneListForEveryRun) {
  AtomcodeExecutor adapter("/opt/atomcode");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Atomcode);
  EXPECT_EQ(adapter.executable_path(), "/opt/atomcode");
  EXPECT_FALSE(adapter.supports_resume());
  const std::vector<std::string> expected = {"-v", "-p", "fix it"};
  EXPECT_EQ(adapter.command_args("fix it"), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "s-1", true), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), expected);
}

// Blank lines give no entry and surrounding spaces are trimmed. A line of JSON is not interpreted
// but kept as plain text.
TEST(AtomcodeParse, EveryNonBlankStdoutLineIsText) {
  AtomcodeExecutor adapter("atomcode");
  EXPECT_EQ(adapter.parse_output_line(" \t"), std::nullopt);
  EXPECT_EQ(without_timestamp(adapter.parse_output_line("  [done] 1s  ")), entry("text", "[done] 1s"));
  EXPECT_EQ(without_timestamp(adapter.parse_output_line(R"({"type":"x"})")), entry("text", R"({"type":"x"})"));
}

TEST(AtomcodeStderr, TraceLines) {
  // A tag counts only at the start of the line, leading spaces aside. In a "[done]" line the first
  // word is taken as the duration, so "turns=3" in that place is not read and the count stays 0.
  // For tool calls the expected input has one pair of braces around the arguments, whatever the
  // line had: "*.rs" becomes "{*.rs}" and doubled braces become single ones, while empty arguments
  // give no input at all. "args=" is preferred even where "args:" stands earlier in the line.
  const std::vector<LineCase> cases = {
      {"blank", "  ", std::nullopt},
      {"untagged", "warming up", std::nullopt},
      {"tag later in the line", "note [tokens] prompt=1", std::nullopt},
      {"tool streaming", "[tool-streaming] Read", std::nullopt},
      {"headless", " [headless] model=x", std::nullopt},
      {"tokens", "[tokens] prompt=120 completion=45", entry("tokens", "[tokens] prompt=120 completion=45")},
      {"done", "  [done] 12.5s turns=3 tool_calls=7 tokens=165  ",
       entry("step_finish", "Execution finished: 3 turns, 7 tool calls")},
      {"done, duration word is not a key", "[done] turns=3 tool_calls=+2",
       entry("step_finish", "Execution finished: 0 turns, 2 tool calls")},
      {"done without words", "[done]", entry("step_finish", "Execution finished: 0 turns, 0 tool calls")},
      {"tool call", R"([tool→ Read args={"path":"a.txt"})",
       entry("tool", R"([tool→ Read args={"path":"a.txt"})", "Read", R"({"path":"a.txt"})")},
      {"tool call, colon marker and doubled braces", R"([tool→ Bash extra args: {{"command":"ls"}})",
       entry("tool", R"([tool→ Bash extra args: {{"command":"ls"}})", "Bash", R"({"command":"ls"})")},
      {"tool call, nested object loses a closing brace", R"([tool→ Edit args={"a":{"b":1}})",
       entry("tool", R"([tool→ Edit args={"a":{"b":1}})", "Edit", R"({"a":{"b":1})")},
      {"tool call, args marker with nothing after", "[tool→ Grep args=", entry("tool", "[tool→ Grep args=", "Grep")},
      {"tool call, only braces", "[tool→ Grep args={}", entry("tool", "[tool→ Grep args={}", "Grep")},
      {"tool call, bare words", "[tool→ Write file.txt now", entry("tool", "[tool→ Write file.txt now", "Write")},
      {"tool call, repeated markers", "[tool→[tool→[tool->[tool-> Glob args=*.rs",
       entry("tool", "[tool→[tool→[tool->[tool-> Glob args=*.rs", "Glob", "{*.rs}")},
      {"tool call without a name", "[tool→  ", entry("tool", "[tool→")},
      {"marker right after the tag is a name", R"([tool→ args={"x":1})",
       entry("tool", R"([tool→ args={"x":1})", R"(args={"x":1})")},
      {"tool call, first args= wins over args:", "[tool→ T a args: 1 args= 2",
       entry("tool", "[tool→ T a args: 1 args= 2", "T", "{2}")},
      {"tool result", "  [tool← Read 120 bytes ", entry("tool", "[tool← Read 120 bytes")},
      {"ascii arrow alone is no tag", "[tool-> Read", std::nullopt},
      {"approval denied", "[approval-denied] rm -rf x", entry("error", "[approval-denied] rm -rf x")},
  };
  AtomcodeExecutor prototype("atomcode");
  for (const auto& c : cases) {
    // A new run for each line keeps the cases independent of their order in the table.
    auto run = prototype.new_execution();
    EXPECT_EQ(without_timestamp(run->parse_stderr_line(c.line)), c.expected) << c.name;
  }
}

// Feeds whole sequences of stderr lines to one run and then asks for its usage. The empty list
// passed to get_usage shows that the figures come from the lines parsed earlier, not from log
// entries.
TEST(AtomcodeRun, UsageFromTokensAndDoneLines) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::optional<ExecutionUsage> expected;
  };
  // The first two numbers of usage are the prompt and completion counts, the last one the duration
  // in milliseconds, so "12.5s" gives 12500. A "[tokens]" line replaces both counts, and a
  // missing, negative, unreadable or overflowing count becomes 0. A "[done]" line sets or clears
  // the duration. Its own "tokens=" matters only when no counts exist yet: 900 then becomes the
  // prompt count with 0 for completion, whereas 999 after a "[tokens]" line is ignored.
  const std::vector<Case> cases = {
      {"no trace", {}, std::nullopt},
      {"tokens", {"[tokens] prompt=120 completion=45"}, usage(120, 45)},
      {"unreadable count is 0", {"[tokens] prompt=120 completion=abc"}, usage(120, 0)},
      {"later tokens replace, missing key is 0",
       {"[tokens] prompt=120 completion=45", "[tokens] completion=7"},
       usage(0, 7)},
      {"later word of a line wins", {"[tokens] prompt=1 prompt=+2 completion=-3 junk"}, usage(2, 0)},
      {"overflowing count is 0", {"[tokens] prompt=99999999999999999999 completion=1"}, usage(0, 1)},
      {"done sets the duration",
       {"[tokens] prompt=120 completion=45", "[done] 12.5s turns=3 tool_calls=7 tokens=999"},
       usage(120, 45, std::nullopt, std::nullopt, std::nullopt, 12500)},
      {"done without a readable duration clears it",
       {"[tokens] prompt=1 completion=2", "[done] 2s", "[done] turns=1"},
       usage(1, 2)},
      {"duration with several s and no fraction",
       {"[tokens] prompt=1 completion=2", "[done] 3ss"},
       usage(1, 2, std::nullopt, std::nullopt, std::nullopt, 3000)},
      {"negative duration is 0",
       {"[tokens] prompt=1 completion=2", "[done] -4s"},
       usage(1, 2, std::nullopt, std::nullopt, std::nullopt, 0)},
      {"done before tokens makes a usage of its tokens",
       {"[done] 1.5s tokens=900"},
       usage(900, 0, std::nullopt, std::nullopt, std::nullopt, 1500)},
      {"done without tokens leaves none", {"[done] 1.5s turns=2"}, std::nullopt},
      {"tokens after done keep the duration",
       {"[done] 1s tokens=5", "[tokens] prompt=6 completion=7"},
       usage(6, 7, std::nullopt, std::nullopt, std::nullopt, 1000)},
  };
  AtomcodeExecutor prototype("atomcode");
  for (const auto& c : cases) {
    auto run = prototype.new_execution();
    // Lines with unreadable numbers must still produce an entry; a bad count affects the usage,
    // not whether the line is shown.
    for (const auto& line : c.lines) EXPECT_TRUE(run->parse_stderr_line(line)) << line;
    EXPECT_EQ(run->get_usage({}), c.expected) << c.name;
  }
  EXPECT_EQ(prototype.get_usage({}), std::nullopt);  // the prototype never parsed a line
}

TEST(AtomcodeRun, FinalResultAndSuccess) {
  AtomcodeExecutor adapter("atomcode");
  // Neither the think block nor the tool entry may show up in the result.
  EXPECT_EQ(adapter.get_final_result(
                {entry("text", "<think>plan</think>"), entry("tool", "[tool← x"), entry("text", "Done.")}),
            "Done.");
  // With no text entry to use, the stderr content becomes the result, so a crash message still
  // reaches the caller.
  EXPECT_EQ(adapter.get_final_result({entry("stderr", "panic: x")}), "panic: x");
  // A "[done]" line does not turn a failed exit into success.
  auto run = adapter.new_execution();
  run->parse_stderr_line("[done] 1s turns=1");
  // The exit code decides: the same run, with the same "[done]" line behind it, fails for 1 and
  // succeeds for 0.
  EXPECT_FALSE(run->check_success(1));
  EXPECT_TRUE(run->check_success(0));
}

}  // namespace zub::atomcode_test
