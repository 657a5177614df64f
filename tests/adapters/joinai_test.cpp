/*
 * Passes JSON event lines to the Joinai adapter and compares the entries, time stamps, usage and
 * session ids it takes from them, besides the arguments it builds. Usage depends on the order of
 * the step events, so it is checked on an execution from new_execution, whereas the table cases
 * share one adapter. One test goes a layer lower and calls parse_joinai_event to see the text kept
 * for a numeric time stamp. Several cases pin down where this adapter departs from the Opencode
 * one.
 */
#include "adapters/joinai.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"
#include "adapters/joinai_event.hpp"
#include "common/time.hpp"

namespace zub::joinai_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::usage;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

TEST(JoinaiArgs, SessionOnlyWhenResuming) {
  JoinaiExecutor adapter("/opt/joinai");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Joinai);
  EXPECT_EQ(adapter.executable_path(), "/opt/joinai");
  EXPECT_TRUE(adapter.supports_resume());
  // Both an id and the resume flag are needed for "-s". An id alone or the flag alone gives this
  // same list, and the prompt comes last in either form.
  const Args fresh = {"run", "--format", "json", "P"};
  EXPECT_EQ(adapter.command_args("P"), fresh);
  EXPECT_EQ(adapter.command_args_with_session("P", "task-1", false), fresh);
  EXPECT_EQ(adapter.command_args_with_session("P", std::nullopt, true), fresh);
  EXPECT_EQ(adapter.command_args_with_session("P", "S", true), (Args{"run", "--format", "json", "-s", "S", "P"}));
}

TEST(JoinaiParse, EntryTimeStamps) {
  struct Case {
    std::string timestamp;                // the JSON value
    std::optional<std::string> expected;  // none: the current time
  };
  // An offset is taken off to reach UTC: 23:30 at -01:30 is 01:00 on the next day. Digits past the
  // millisecond are cut, so .123456 becomes .123. Plain numbers, quoted or not, are seconds up to
  // and including 10^12 and milliseconds above it, so 86400.25 is one day and 250 ms. A text or
  // number that gives no usable time does not cost the entry, which then gets the current time.
  const std::vector<Case> cases = {
      {R"("2024-05-01T10:00:00+08:00")", "2024-05-01T02:00:00.000Z"},
      {R"("2024-05-01T10:00:00.123456Z")", "2024-05-01T10:00:00.123Z"},
      {R"("2024-05-01t10:00:00.5z")", "2024-05-01T10:00:00.500Z"},
      {R"("2024-05-01 23:30:00-01:30")", "2024-05-02T01:00:00.000Z"},
      {R"("2024-02-29T00:00:00Z")", "2024-02-29T00:00:00.000Z"},
      {"86400", "1970-01-02T00:00:00.000Z"},
      {"86400.25", "1970-01-02T00:00:00.250Z"},
      {R"("86400")", "1970-01-02T00:00:00.000Z"},
      {R"("+86400.5")", "1970-01-02T00:00:00.500Z"},
      {"1000000000001", "2001-09-09T01:46:40.001Z"},  // above 10^12: milliseconds
      {"1.7145576e12", "2024-05-01T10:00:00.000Z"},
      {"-1.5", "1969-12-31T23:59:58.500Z"},
      {"0", "1970-01-01T00:00:00.000Z"},
      {R"("nan")", "1970-01-01T00:00:00.000Z"},  // not a number counts as 0
      {"1000000000000", std::nullopt},           // 10^12 is seconds: beyond year 9999
      {"1e12", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("2023-02-29T00:00:00Z")", std::nullopt},
      {R"("2024-05-01T10:00:00")", std::nullopt},  // no offset
      {R"("2024-05-01T24:00:00Z")", std::nullopt},
      {R"(" 86400")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"null", std::nullopt},
  };
  JoinaiExecutor adapter("joinai");
  for (const auto& c : cases) {
    std::string line = R"({"type":"step_start","timestamp":)" + c.timestamp + "}";
    // The clock is read on both sides of the call, so a stamp taken inside it must lie between the
    // two. Comparing the stamps as text works because their fixed-width UTC form sorts in time
    // order.
    std::string before = utc_timestamp();
    auto e = adapter.parse_output_line(line);
    std::string after = utc_timestamp();
    // This must stop the test on failure, since e is dereferenced right below.
    ASSERT_TRUE(e) << line;
    if (c.expected) {
      EXPECT_EQ(e->timestamp, *c.expected) << line;
    } else {
      EXPECT_TRUE(e->timestamp >= before && e->timestamp <= after) << line << " gave " << e->timestamp;
    }
  }
  // A time stamp of a refused kind makes the whole line unreadable.
  for (const char* bad : {"-5", "true", "[]", "{}"}) {
    std::string line =
        R"({"type":"text","session_id":"s","timestamp":)" + std::string(bad) + R"(,"part":{"text":"x"}})";
    EXPECT_EQ(adapter.parse_output_line(line), std::nullopt) << bad;
    // The session id is lost together with the entry, even though its own field is well formed.
    EXPECT_EQ(adapter.extract_session_id(line), std::nullopt) << bad;
  }
}

TEST(JoinaiParse, DifferencesFromOpencode) {
  // Event names with a hyphen, which the Opencode adapter accepts, give nothing here. A blank tool
  // name is printed in the content, hence the five blanks after "Tool:", but is not stored as the
  // tool name. The name is compared untrimmed, so " bash" gets the general wording and its output
  // "x" is not shown. A numeric sessionID does no harm because that key is not read.
  const std::vector<LineCase> cases = {
      {"text",
       R"({"type":"text","timestamp":"2024-05-01T10:00:00+08:00","session_id":"s1","part":{"type":"text","text":"Hi"}})",
       entry("text", "Hi")},
      {"tool",
       R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"completed","input":{"command":"ls","description":"List"},"output":"a"}}})",
       entry("tool", "[completed] List: a", "bash", R"({"command":"ls","description":"List"})")},
      {"blank tool name is absent", R"({"type":"tool_use","part":{"tool":"   "}})", entry("tool", "[] Tool:     - ")},
      {"missing tool name is absent", R"({"type":"tool_use","part":{}})", entry("tool", "[] Tool:  - ")},
      {"padded name is not bash", R"({"type":"tool_use","part":{"tool":" bash","state":{"output":"x"}}})",
       entry("tool", "[] Tool:  bash - ", " bash")},
      {"hyphenated tool", R"({"type":"tool-use","part":{"tool":"bash"}})", std::nullopt},
      {"hyphenated step start", R"({"type":"step-start"})", std::nullopt},
      {"hyphenated step finish", R"({"type":"step-finish","part":{}})", std::nullopt},
      {"step start", R"({"type":"step_start"})", entry("step_start", "Step started")},
      {"step finish", R"({"type":"step_finish"})", entry("step_finish", "Step finished")},
      {"opencode session key is no key of the event", R"({"type":"text","sessionID":5,"part":{"text":"x"}})",
       entry("text", "x")},
      {"not JSON", "Hi", std::nullopt},
  };
  JoinaiExecutor adapter("joinai");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

TEST(JoinaiRun, UsageSessionAndSuccess) {
  const std::string finish =
      R"({"type":"step_finish","part":{"tokens":{"total":900,"input":600,"output":300,"cache":{"read":200,"write":0}},"cost":0.0125}})";
  JoinaiExecutor prototype("joinai");
  auto run = prototype.new_execution();
  run->parse_output_line(R"({"type":"step_start"})");
  run->parse_output_line(finish);
  // Cache tokens are reported as read, then write, and a write count of 0 comes out as none.
  EXPECT_EQ(run->get_usage({}), usage(600, 300, 200, std::nullopt, 0.0125));
  run->parse_output_line(R"({"type":"step-finish","part":{"tokens":{"total":1,"input":1,"output":0}}})");
  EXPECT_EQ(run->get_usage({}), usage(600, 300, 200, std::nullopt, 0.0125));  // ignored event
  // Success is the exit code alone, whatever the last step event was.
  EXPECT_FALSE(run->check_success(1));
  EXPECT_TRUE(run->check_success(0));
  // A new step clears the usage of the finished one, so a run that ends inside a step reports
  // none.
  run->parse_output_line(R"({"type":"step_start"})");
  EXPECT_EQ(run->get_usage({}), std::nullopt);
  EXPECT_EQ(run->get_model(), std::nullopt);
  // What run has parsed must not reach the prototype or the executions made from it later.
  EXPECT_EQ(prototype.new_execution()->get_usage({}), std::nullopt);

  struct Case {
    std::string line;
    std::optional<std::string> expected;
  };
  // The event's own id wins over the one in its part. An empty id counts as present and is
  // returned as an empty text, not as none.
  const std::vector<Case> cases = {
      {R"({"type":"x","session_id":"e","part":{"session_id":"p"}})", "e"},
      {R"({"type":"x","sessionID":"ignored","part":{"session_id":"p"}})", "p"},
      {R"({"type":"x","sessionID":"ignored"})", std::nullopt},
      {R"({"type":"x","session_id":""})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prototype.extract_session_id(c.line), c.expected) << c.line;
  // The text entry is empty once its think block is removed, so the stderr content takes its
  // place.
  EXPECT_EQ(prototype.get_final_result({entry("text", "<think>x</think>"), entry("stderr", "warn")}), "warn");
}

TEST(JoinaiEvent, TimestampTextOfEveryNumber) {
  struct Case {
    std::string json;
    std::string text;
  };
  // The text is plain decimal without an exponent: 1.5e-7 becomes 0.00000015. The largest unsigned
  // 64-bit integer keeps all its digits, which a trip through a double would lose.
  const std::vector<Case> cases = {
      {R"("abc")", "abc"},
      {"18446744073709551615", "18446744073709551615"},
      {"86400.25", "86400.25"},
      {"1e20", "100000000000000000000"},
      {"1.5e-7", "0.00000015"},
      {"-1.5", "-1.5"},
      {"100000000000000000000000", "99999999999999991611392"},  // the shortest fixed-point text of 1e23
  };
  for (const auto& c : cases) {
    auto event = parse_joinai_event(R"({"type":"x","timestamp":)" + c.json + "}");
    // Both the event and its time stamp are optional, and both must be there before the text is
    // read.
    ASSERT_TRUE(event && event->timestamp) << c.json;
    EXPECT_EQ(event->timestamp->text, c.text) << c.json;
  }
}

}  // namespace zub::joinai_test
