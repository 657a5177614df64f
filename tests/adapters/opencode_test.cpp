/*
 * Drives the Opencode adapter with JSON event lines and checks the entries they give and the state
 * they leave behind. Step events change an execution: a start clears the usage and marks the step
 * as open, a finish closes it and may bring new usage, and check_success and get_usage then report
 * on that state. For this reason the tests that send step sequences use executions from
 * new_execution and ask for the results after the last line. Lines that cannot be read must leave
 * this state alone. The last test covers format_epoch_millis at the ends of its range.
 */
#include "adapters/opencode.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"
#include "adapters/opencode_event.hpp"
#include "common/time.hpp"

namespace zub::opencode_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::usage;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

// A time stamp taken while the test runs lies between these two.
struct Now {
  // Taken when the object is made, so a Now has to exist before the call whose stamp it judges.
  std::string before = utc_timestamp();
  // The upper bound is the clock at the moment of this call. Text comparison stands for time order
  // because the stamps share one fixed-width form.
  bool contains(const std::string& stamp) const { return stamp >= before && stamp <= utc_timestamp(); }
};

TEST(OpencodeArgs, SessionOnlyWhenResuming) {
  OpencodeExecutor adapter("/opt/opencode");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Opencode);
  EXPECT_EQ(adapter.executable_path(), "/opt/opencode");
  EXPECT_TRUE(adapter.supports_resume());
  const Args fresh = {"run", "--format", "json", "--dangerously-skip-permissions", "P"};
  EXPECT_EQ(adapter.command_args("P"), fresh);
  EXPECT_EQ(adapter.command_args_with_session("P", "task-1", false), fresh);
  EXPECT_EQ(adapter.command_args_with_session("P", std::nullopt, true), fresh);
  // The session pair goes in before the permission flag, and the prompt remains the last argument.
  EXPECT_EQ(adapter.command_args_with_session("P", "S", true),
            (Args{"run", "--format", "json", "-s", "S", "--dangerously-skip-permissions", "P"}));
}

TEST(OpencodeParse, Events) {
  // An event, its part and its tokens may each be an array in place of an object, with values
  // found by position: in the event array the type is first and the part fourth, and in the part
  // array the text is third. Tool input is written out with sorted keys at each depth, so "z"
  // before "y" in the line becomes "y" before "z". Text keeps its inner blanks, while those around
  // the line are ignored.
  const std::vector<LineCase> cases = {
      {"text", R"({"type":"text","sessionID":"ses_1","part":{"type":"text","text":"Hi there"}})",
       entry("text", "Hi there")},
      {"text with white space around the line", "  \t{\"type\":\"text\",\"part\":{\"text\":\" x \"}}  ",
       entry("text", " x ")},
      {"empty text", R"({"type":"text","part":{"text":""}})", std::nullopt},
      {"text without part", R"({"type":"text"})", std::nullopt},
      {"text with null part", R"({"type":"text","part":null})", std::nullopt},
      {"type compared exactly", R"({"type":"Text","part":{"text":"x"}})", std::nullopt},
      {"other event", R"({"type":"reasoning","part":{"text":"x"}})", std::nullopt},
      {"tool",
       R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"completed","input":{"command":"ls","description":"List files"},"output":"a.txt"}}})",
       entry("tool", "[completed] List files: a.txt", "bash", R"({"command":"ls","description":"List files"})")},
      {"hyphenated tool",
       R"({"type":"tool-use","part":{"tool":"read","state":{"status":"running","input":{"filePath":"/a","b":{"z":1,"y":2}}}}})",
       entry("tool", "[running] Tool: read - ", "read", R"({"b":{"y":2,"z":1},"filePath":"/a"})")},
      {"tool without part", R"({"type":"tool_use"})", std::nullopt},
      {"step start", R"({"type":"step_start","part":{"type":"step-start"}})", entry("step_start", "Step started")},
      {"hyphenated step start", R"({"type":"step-start"})", entry("step_start", "Step started")},
      {"step finish", R"({"type":"step_finish","part":{"tokens":{"total":1,"input":1,"output":0}}})",
       entry("step_finish", "Step finished")},
      {"hyphenated step finish", R"({"type":"step-finish"})", entry("step_finish", "Step finished")},
      {"unknown keys skipped", R"({"type":"text","extra":[1,{"a":null}],"part":{"text":"x","more":true}})",
       entry("text", "x")},
      {"positional event", R"(["text",null,"s",{"text":"hi"}])", entry("text", "hi")},
      {"positional part", R"({"type":"text","part":[null,null,"hi",null,null,null,null,null,null,null,null]})",
       entry("text", "hi")},
      {"positional tokens", R"({"type":"step_finish","part":{"tokens":[3,2,1]}})",
       entry("step_finish", "Step finished")},
  };
  OpencodeExecutor prototype("opencode");
  for (const auto& c : cases) {
    // Step events change the execution, so each case starts from a new one.
    auto run = prototype.new_execution();
    EXPECT_EQ(without_timestamp(run->parse_output_line(c.line)), c.expected) << c.name;
  }
}

TEST(OpencodeParse, UnreadableLinesChangeNothing) {
  // A known key that appears twice or has the wrong type voids the whole line, as does more JSON
  // after the event. Time stamps must be whole numbers from 0 to 2^64 - 1 written without fraction
  // or exponent, so 1e3 is refused although its value is whole. Tokens need their total. Null is
  // not welcome everywhere: it is refused for reasoning, cache and read, although a part or a time
  // stamp may be null.
  const std::vector<std::string> lines = {
      "",
      "not json",
      R"({"type":"text","part":{"text":"x"}} {})",
      R"({"part":{"text":"x"}})",
      R"({"type":5})",
      R"({"type":"text","type":"text","part":{"text":"x"}})",
      R"({"type":"text","part":{"text":"x","text":"y"}})",
      R"({"type":"text","timestamp":-1,"part":{"text":"x"}})",
      R"({"type":"text","timestamp":1.5,"part":{"text":"x"}})",
      R"({"type":"text","timestamp":1e3,"part":{"text":"x"}})",
      R"({"type":"text","timestamp":"123","part":{"text":"x"}})",
      R"({"type":"text","timestamp":18446744073709551616,"part":{"text":"x"}})",
      R"({"type":"text","part":{"text":5}})",
      R"({"type":"text","part":"x"})",
      R"({"type":"text","part":["x"]})",
      R"({"type":"tool_use","part":{"tool":"bash","state":{"input":["ls"]}}})",
      R"({"type":"tool_use","part":{"tool":"bash","state":{"input":{"command":1}}}})",
      R"({"type":"step_finish","part":{"tokens":{"input":600,"output":300}}})",
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":-1,"output":300}}})",
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":600,"output":300,"reasoning":null}}})",
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":600,"output":300,"cache":null}}})",
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":600,"output":300,"cache":{"read":null}}}})",
      R"({"type":"step_finish","part":{"cost":"0.1"}})",
      R"({"type":"step_start","sessionID":7})",
  };
  OpencodeExecutor prototype("opencode");
  auto run = prototype.new_execution();
  // Sets a known state first: a finished step with usage 2 and 1. Without it, a line that wrongly
  // cleared the state would go unnoticed.
  run->parse_output_line(R"({"type":"step_finish","part":{"tokens":{"total":3,"input":2,"output":1}}})");
  for (const auto& line : lines) {
    EXPECT_EQ(run->parse_output_line(line), std::nullopt) << line;
    // An unreadable line must not give an id either, so no caller sees half of an event.
    EXPECT_EQ(run->extract_session_id(line), std::nullopt) << line;
  }
  // Neither the step flag nor the usage moved.
  EXPECT_EQ(run->get_usage({}), usage(2, 1));
  // Exit code 1 still counts as success here because the last step is finished, which shows that
  // the step flag has survived.
  EXPECT_TRUE(run->check_success(1));
}

TEST(OpencodeParse, EntryTimeStamps) {
  struct Case {
    std::string timestamp;                // the JSON value, or empty for none
    std::optional<std::string> expected;  // none: the current time
  };
  // The value is a count of milliseconds that is read as unsigned and then taken as signed:
  // 18446744073709550116 is 2^64 - 1500, so it stands for -1500 ms and gives 23:59:58.500 on the
  // last day of 1969. A count outside the supported years, such as 2^63, which turns into the
  // lowest signed value, does not void the line; the entry gets the current time.
  const std::vector<Case> cases = {
      {"0", "1970-01-01T00:00:00.000Z"},
      {"123", "1970-01-01T00:00:00.123Z"},
      {"1714557600000", "2024-05-01T10:00:00.000Z"},
      {"951782400000", "2000-02-29T00:00:00.000Z"},
      {"253402300799999", "9999-12-31T23:59:59.999Z"},
      {"18446744073709551615", "1969-12-31T23:59:59.999Z"},  // from 2^63 up: the negative count
      {"18446744073709550116", "1969-12-31T23:59:58.500Z"},
      {"253402300800000", std::nullopt},  // year 10000
      {"9223372036854775808", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
  };
  OpencodeExecutor adapter("opencode");
  for (const auto& c : cases) {
    std::string line = R"({"type":"step_start")";
    // An empty timestamp leaves the key out altogether, which is a separate case from a null
    // value.
    if (!c.timestamp.empty()) line += R"(,"timestamp":)" + c.timestamp;
    line += "}";
    Now now;
    auto e = adapter.parse_output_line(line);
    ASSERT_TRUE(e) << line;
    if (c.expected) {
      EXPECT_EQ(e->timestamp, *c.expected) << line;
    } else {
      EXPECT_TRUE(now.contains(e->timestamp)) << line << " gave " << e->timestamp;
    }
  }
}

TEST(OpencodeParse, ToolContents) {
  struct Case {
    std::string part;
    std::string content;
    std::optional<std::string> tool_name;
    std::optional<std::string> tool_input_json;
  };
  // For bash the content is the status, the description and, if an output key is present, a colon
  // and the output; an empty output therefore still leaves ": " behind. Other tools show their
  // name and no output. The comparison is exact, so "Bash" counts as another tool. A missing name
  // is stored as an empty text, where the Joinai adapter stores none. An empty input object gives
  // "{}", an absent one gives none, and a null description is left out of the input.
  const std::vector<Case> cases = {
      {R"({"tool":"bash","state":{"status":"completed","input":{"description":"Run tests"},"output":"ok"}})",
       "[completed] Run tests: ok", "bash", R"({"description":"Run tests"})"},
      {R"({"tool":"bash","state":{"status":"completed","input":{"description":"Run tests"}}})", "[completed] Run tests",
       "bash", R"({"description":"Run tests"})"},
      {R"({"tool":"bash","state":{"status":"error","output":""}})", "[error] : ", "bash", std::nullopt},
      {R"({"tool":"bash"})", "[] ", "bash", std::nullopt},
      {R"({"tool":"read","state":{"status":"running","output":"ok"}})", "[running] Tool: read - ", "read",
       std::nullopt},
      {R"({})", "[] Tool:  - ", "", std::nullopt},
      {R"({"tool":"Bash","state":{"input":{}}})", "[] Tool: Bash - ", "Bash", "{}"},
      {R"({"tool":"bash","state":{"input":{"command":"ls","timeout":5,"description":null}}})", "[] ", "bash",
       R"({"command":"ls","timeout":5})"},
  };
  OpencodeExecutor adapter("opencode");
  for (const auto& c : cases) {
    auto e = adapter.parse_output_line(R"({"type":"tool_use","part":)" + c.part + "}");
    EXPECT_EQ(without_timestamp(e), entry("tool", c.content, c.tool_name, c.tool_input_json)) << c.part;
  }
}

TEST(OpencodeRun, StepUsageAndSuccess) {
  const std::string start = R"({"type":"step_start"})";
  const std::string finish =
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":600,"output":300,"reasoning":0,"cache":{"read":200,"write":0}},"cost":0.0125}})";
  // Has a cache write count but no read count, so a leftover 200 from the step before would show
  // up in the result.
  const std::string finish_other =
      R"({"type":"step-finish","part":{"tokens":{"total":9,"input":5,"output":4,"cache":{"write":3}},"cost":1}})";
  const std::string finish_bare = R"({"type":"step_finish","part":{"reason":"stop"}})";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    int exit_code;
    bool success;
    std::optional<ExecutionUsage> usage;
  };
  // A run succeeds if the exit code is 0 or its last step event was a finish, whatever the code,
  // so a killed run with -1 can pass. A start after a finish takes that back and clears the usage:
  // start, finish, start with exit 1 fails and reports none. A finish without tokens closes the
  // step but keeps the usage already there.
  const std::vector<Case> cases = {
      {"no events, exit 0", {}, 0, true, std::nullopt},
      {"no events, exit 1", {}, 1, false, std::nullopt},
      {"finished step, exit 1", {start, finish}, 1, true, usage(600, 300, 200, std::nullopt, 0.0125)},
      {"step started after a finish", {start, finish, start}, 1, false, std::nullopt},
      {"killed", {start, finish}, -1, true, usage(600, 300, 200, std::nullopt, 0.0125)},
      {"later step replaces the usage",
       {start, finish, start, finish_other},
       2,
       true,
       usage(5, 4, std::nullopt, 3, 1.0)},
      {"finish without tokens keeps the usage",
       {start, finish, finish_bare},
       0,
       true,
       usage(600, 300, 200, std::nullopt, 0.0125)},
      {"finish without part", {start, R"({"type":"step_finish"})"}, 1, true, std::nullopt},
      {"only a started step, exit 0", {start}, 0, true, std::nullopt},
  };
  OpencodeExecutor prototype("opencode");
  for (const auto& c : cases) {
    auto run = prototype.new_execution();
    // Step events give an entry even without a part, so a missing entry here means that the line
    // was not read and the checks below would be misleading.
    for (const auto& line : c.lines) EXPECT_TRUE(run->parse_output_line(line)) << line;
    EXPECT_EQ(run->check_success(c.exit_code), c.success) << c.name;
    EXPECT_EQ(run->get_usage({}), c.usage) << c.name;
    EXPECT_EQ(run->get_model(), std::nullopt);
  }
  // Executions keep their state apart.
  auto a = prototype.new_execution();
  auto b = prototype.new_execution();
  a->parse_output_line(finish);
  EXPECT_TRUE(a->check_success(1));
  // With exit code 1 the answer rests on the step flag alone, so b would succeed if it shared the
  // flag that finish has set in a.
  EXPECT_FALSE(b->check_success(1));
  EXPECT_EQ(b->get_usage({}), std::nullopt);
}

TEST(OpencodeRun, SessionIdAndFinalResult) {
  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  // The id is read from events of any type, including those that give no entry. The event's own
  // sessionID comes first; null falls through to the part, but an empty text counts as an id and
  // is returned. Inside the part the key is session_id, and sessionID there is not used.
  const std::vector<Case> cases = {
      {R"({"type":"step_start","sessionID":"ses_1","part":{"session_id":"p"}})", "ses_1"},
      {R"({"type":"anything","part":{"session_id":"p"}})", "p"},
      {R"({"type":"x","sessionID":""})", ""},
      {R"({"type":"x","sessionID":null,"part":{"session_id":"p"}})", "p"},
      {R"({"type":"x","part":{"sessionID":"p"}})", std::nullopt},
      {R"({"type":"x"})", std::nullopt},
      {"", std::nullopt},
  };
  OpencodeExecutor adapter("opencode");
  for (const auto& c : cases) EXPECT_EQ(adapter.extract_session_id(c.line), c.expected) << c.line;

  // Step and tool entries are passed over, the think block is cut out and the texts are joined by
  // a blank line.
  EXPECT_EQ(adapter.get_final_result({entry("step_start", "Step started"), entry("text", "<think>x</think>A"),
                                      entry("tool", "[] "), entry("text", "B")}),
            "A\n\nB");
  // A tool entry does not stand in for missing text.
  EXPECT_EQ(adapter.get_final_result({entry("tool", "t")}), std::nullopt);
}

TEST(EpochMillis, FormattedInTheSupportedYears) {
  EXPECT_EQ(format_epoch_millis(0), "1970-01-01T00:00:00.000Z");
  // Negative counts have to round down to the second before, so -1 ms is .999 of 23:59:59 and not
  // a negative fraction of 00:00:00.
  EXPECT_EQ(format_epoch_millis(-1), "1969-12-31T23:59:59.999Z");
  // The first millisecond of year 0 is the lower limit, and one millisecond less gives none.
  EXPECT_EQ(format_epoch_millis(-62167219200000), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_epoch_millis(-62167219200001), std::nullopt);
  // 2100 is not a leap year, so this day comes 59 days after new year; counting a 29 February
  // would give the wrong date.
  EXPECT_EQ(format_epoch_millis(4107542400000), "2100-03-01T00:00:00.000Z");
  // The two extreme counts must also end in none, without overflow on the way to the year check.
  EXPECT_EQ(format_epoch_millis(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  EXPECT_EQ(format_epoch_millis(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

}  // namespace zub::opencode_test
