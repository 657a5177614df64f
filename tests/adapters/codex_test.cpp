/*
 * Checks the executor for the codex command line: fixed arguments, events turned into entries,
 * sorting of stderr lines and the summary of a run. Parsing has side effects here, because an
 * execution stores both the model and the latest token usage it has read, and get_usage() answers
 * from that state even for an empty list of entries. The final result, by contrast, is put
 * together from the entries passed in. Lines that are not a known JSON event are dropped instead
 * of being kept as text.
 */
#include "adapters/codex.hpp"

#include <gtest/gtest.h>

#include "adapters/entry_matchers.hpp"

namespace zub::codex_test {

using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::usage;
using adapters_test::without_timestamp;
using Args = std::vector<std::string>;

// Builds the entry expected for an event with token counts. The counts are written into the text
// as well as the usage, so tokens(100, 7, usage(100, 7, 40)) expects "Tokens: input=100,
// output=7", and the 40 cached tokens appear only in the usage.
ParsedLogEntry tokens(std::uint64_t input, std::uint64_t output, ExecutionUsage u) {
  auto e = entry("tokens", "Tokens: input=" + std::to_string(input) + ", output=" + std::to_string(output));
  e.usage = u;
  return e;
}

TEST(CodexArgs, OneListForEveryRun) {
  CodexExecutor adapter("/usr/local/bin/codex");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Codex);
  EXPECT_EQ(adapter.executable_path(), "/usr/local/bin/codex");
  EXPECT_FALSE(adapter.supports_resume());
  // The exec subcommand has to come first and the prompt stays last. With no support for resuming,
  // a session id is left out whatever the resume flag says.
  const Args expected = {"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check",
                         "fix it"};
  EXPECT_EQ(adapter.command_args("fix it"), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "s-1", true), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "task-9", false), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), expected);
}

// Token counts come before the event type: an error event with usage gives a "tokens" entry, and
// its message is not shown. If both counts are zero, turn.completed gives a plain "step_finish"
// entry instead. The duration is taken from beside the usage, so in the row with 250 outside and 9
// inside, 250 is reported.
TEST(CodexParse, EveryKindOfLine) {
  // Commands given as arrays show only their strings: ["bash","-lc",1,"ls"] reads "bash -lc ls",
  // while the stored JSON keeps the 1. Exit codes must be whole numbers in the JSON, so 1.5 and
  // even 2.0 are left out. The first string found is taken even if it is empty: an empty message
  // hides the delta and gives no entry, and an empty stdout hides the output, but a message of 3
  // is no string and lets the delta through.
  const std::vector<LineCase> cases = {
      {"blank", "  \t ", std::nullopt},
      {"not JSON", "Reading prompt from stdin...", std::nullopt},
      {"two values", R"({"type":"thread.started"} {})", std::nullopt},
      {"no type", R"({"item":{}})", std::nullopt},
      {"type not a string", R"({"type":1})", std::nullopt},
      {"unknown type", R"({"type":"turn.failed"})", std::nullopt},
      {"thread started", R"(  {"type":"thread.started","thread_id":"th1"}  )", entry("system", "Codex thread started")},
      {"turn started", R"({"type":"turn.started"})", entry("system", "Codex turn started")},
      {"turn completed with usage",
       R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":7}})",
       tokens(100, 7, usage(100, 7, 40))},
      {"turn completed with zero usage", R"({"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":0}})",
       entry("step_finish", "Codex turn completed")},
      {"command started",
       R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"bash -lc ls"}})",
       entry("tool_call", "Executing command: bash -lc ls", "command_execution", R"("bash -lc ls")")},
      {"command started as array",
       R"({"type":"item.started","item":{"type":"command_execution","command":["bash","-lc",1,"ls"]}})",
       entry("tool_call", "Executing command: bash -lc ls", "command_execution", R"(["bash","-lc",1,"ls"])")},
      {"command started without command", R"({"type":"item.started","item":{"type":"command_execution"}})",
       entry("tool_call", "Executing command: ", "command_execution")},
      {"other item started", R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})", std::nullopt},
      {"item without type", R"({"type":"item.completed","item":{"text":"x"}})", std::nullopt},
      {"item event without item", R"({"type":"item.completed"})", std::nullopt},
      {"command completed",
       R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","aggregated_output":"a.txt\n","exit_code":0,"status":"completed"}})",
       entry("tool_result", "[completed] a.txt\n (exit=0)", "command_execution")},
      {"command completed, bare", R"({"type":"item.completed","item":{"type":"command_execution"}})",
       entry("tool_result", "[completed] ", "command_execution")},
      {"command completed, failed, fractional exit",
       R"({"type":"item.completed","item":{"type":"command_execution","status":"failed","exit_code":1.5}})",
       entry("tool_result", "[failed] ", "command_execution")},
      {"agent message", R"({"type":"item.completed","item":{"id":"i2","type":"agent_message","text":"All done"}})",
       entry("text", "All done")},
      {"empty agent message", R"({"type":"item.completed","item":{"type":"agent_message","text":""}})", std::nullopt},
      {"wrapped agent message", R"({"id":"1","msg":{"type":"agent_message","message":"hi"}})", entry("text", "hi")},
      {"top-level agent message", R"({"type":"agent_message","message":"hi"})", entry("text", "hi")},
      {"first text is empty", R"({"type":"agent_message","message":"","delta":"d"})", std::nullopt},
      {"delta", R"({"type":"agent_message_delta","message":3,"delta":"d"})", entry("text", "d")},
      {"reasoning", R"({"msg":{"type":"agent_reasoning","text":"think"}})", entry("thinking", "think")},
      {"error message", R"({"type":"error","message":"boom"})", entry("error", "boom")},
      {"error without text", R"({"type":"error","code":2,"a":true})",
       entry("error", R"({"a":true,"code":2,"type":"error"})")},
      {"usage beats the error type", R"({"type":"error","message":"x","usage":{"input_tokens":3,"output_tokens":4}})",
       tokens(3, 4, usage(3, 4))},
      {"info usage on any other event",
       R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"output_tokens":6,"total_cost_usd":1}}})",
       tokens(5, 6, usage(5, 6, std::nullopt, std::nullopt, 1.0))},
      {"duration beside the usage, not inside",
       R"({"type":"x","duration_ms":250,"token_usage":{"input_tokens":1,"output_tokens":0,"duration_ms":9,"cache_creation_input_tokens":2}})",
       tokens(1, 0, usage(1, 0, std::nullopt, 2, std::nullopt, 250))},
      {"tool call with array command", R"({"type":"exec_command_begin","command":["bash","-lc","ls",7]})",
       entry("tool_call", "Calling tool: exec with args: bash -lc ls", "exec", R"(["bash","-lc","ls",7])")},
      {"tool call with null command", R"({"type":"tool_call","command":null})",
       entry("tool_call", "Calling tool: exec with args: null", "exec", "null")},
      {"tool call with name and arguments", R"({"type":"tool_call_begin","name":"read","arguments":"{\"p\":1}"})",
       entry("tool_call", R"(Calling tool: read with args: {"p":1})", "read", R"("{\"p\":1}")")},
      {"tool call with cmd only", R"({"type":"tool_call","tool_name":"sh","cmd":"pwd"})",
       entry("tool_call", "Calling tool: sh with args: pwd", "sh")},
      {"tool call without arguments", R"({"type":"tool_call","arguments":{"b":1,"a":2}})",
       entry("tool_call", "Calling tool: exec", "exec", R"({"a":2,"b":1})")},
      {"tool result, empty stdout hides output", R"({"type":"exec_command_end","stdout":"","output":"x"})",
       entry("tool_result", "Tool finished")},
      {"tool result with exit code and stderr", R"({"type":"tool_result","exit_code":2,"stderr":"bad"})",
       entry("tool_result", "exit_code=2\nbad")},
      {"tool result, all parts", R"({"type":"tool_call_end","exit_code":0,"output":"out","stderr":"err"})",
       entry("tool_result", "exit_code=0\nout\nerr")},
      {"tool result, fractional exit code", R"({"type":"tool_result","exit_code":2.0,"result":"r"})",
       entry("tool_result", "r")},
      {"task started", R"({"msg":{"type":"task_started"}})", entry("system", "Codex task started")},
      {"session configured", R"({"msg":{"type":"session_configured","model":"gpt"}})",
       entry("system", "Codex session configured")},
      {"task complete", R"({"msg":{"type":"task_complete"}})", entry("step_finish", "Codex finished")},
  };
  // One adapter reads every row, so the usage and model kept from earlier rows must not leak into
  // later entries. The row order therefore has no effect on what is expected.
  CodexExecutor adapter("codex");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

// Both stored values belong to the object that parsed the line. The checks run in order, each
// building on the lines already fed to run.
TEST(CodexRun, ModelAndUsageBelongToOneExecution) {
  CodexExecutor registered("codex");
  auto run = registered.new_execution();
  EXPECT_EQ(run->get_model(), std::nullopt);
  // The empty list is deliberate: with no entries to search, whatever is returned must come from
  // the state of the execution.
  EXPECT_EQ(run->get_usage({}), std::nullopt);

  // When an event has both keys, model wins over model_slug.
  run->parse_output_line(R"({"msg":{"type":"session_configured","model_slug":"slug","model":"m1"}})");
  EXPECT_EQ(run->get_model(), "m1");
  // With no model key, model_slug is used, and it is found at the top level as well as inside msg.
  // The new value replaces m1.
  run->parse_output_line(R"({"type":"task_started","model_slug":"m2"})");
  EXPECT_EQ(run->get_model(), "m2");
  // The five dotted event types never capture a model.
  run->parse_output_line(R"({"type":"thread.started","model":"m3"})");
  EXPECT_EQ(run->get_model(), "m2");

  run->parse_output_line(R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":1}})");
  // Zero counts do not overwrite the stored usage, so the 10 and 1 from the line before remain.
  run->parse_output_line(R"({"type":"turn.completed","usage":{"input_tokens":0,"output_tokens":0}})");
  EXPECT_EQ(run->get_usage({}), usage(10, 1));
  run->parse_output_line(R"({"type":"token_count","usage":{"input_tokens":20,"output_tokens":2}})");
  EXPECT_EQ(run->get_usage({}), usage(20, 2));  // replaced, never added up

  // A later execution starts empty and does not see this one's values.
  auto next = registered.new_execution();
  // This line carries neither a model nor token counts, so any value found afterwards could only
  // have come from the earlier execution.
  next->parse_output_line(R"({"type":"agent_message","message":"no model here"})");
  EXPECT_EQ(next->get_model(), std::nullopt);
  EXPECT_EQ(next->get_usage({}), std::nullopt);
  // Parsing in the later execution leaves the model of the first one as it was.
  EXPECT_EQ(run->get_model(), "m2");
}

// A line is trimmed, then sorted by whether it contains "error" in any letter case. The word may
// be part of a longer one, as in "3 ERRORS found"; other text becomes "info", and a blank line
// gives no entry.
TEST(CodexStderr, ErrorOrInfo) {
  CodexExecutor adapter("codex");
  const std::vector<LineCase> cases = {
      {"blank", " \t", std::nullopt},
      {"error with blanks", "  Error: boom  ", entry("stderr", "Error: boom")},
      {"upper case", "3 ERRORS found", entry("stderr", "3 ERRORS found")},
      {"warning only", "warning: slow", entry("info", "warning: slow")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_stderr_line(c.line)), c.expected) << c.name;
  }
}

// Text entries are the first choice and stderr is the fallback. Thinking and error entries are not
// used for the final result.
TEST(CodexRun, FinalResultStripsThinkSpans) {
  CodexExecutor adapter("codex");
  // The think span is removed from the first text, leaving "A", and "  B " is trimmed to "B". A
  // blank line joins the two, and the stderr entry between them is ignored because there is text
  // to return.
  EXPECT_EQ(adapter.get_final_result({entry("text", "<think>plan</think>A"), entry("stderr", "e"),
                                      entry("text", "  B "), entry("thinking", "t")}),
            "A\n\nB");
  // Once the think span is gone only a space is left, which counts as no text, so the stderr
  // content is returned. Unlike text it is not trimmed: the blanks around "warn" stay.
  EXPECT_EQ(adapter.get_final_result({entry("text", "<think>x</think> "), entry("stderr", " warn ")}), " warn ");
  // An error entry is not a substitute for stderr, so a list holding nothing else gives no result.
  EXPECT_EQ(adapter.get_final_result({entry("error", "boom")}), std::nullopt);
}

}  // namespace zub::codex_test
