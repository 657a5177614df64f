#include "adapters/hermes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "adapters/entry_matchers.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zub::hermes_test {

namespace fs = std::filesystem;
using adapters_test::entry;
using adapters_test::LineCase;
using adapters_test::without_timestamp;

// The status given here is the word the adapter should report, such as "completed", and not the
// spelling found in the session file.
TodoItem todo(std::optional<std::string> id, std::string content, std::string status) {
  return TodoItem{std::move(id), std::move(content), std::move(status)};
}

// A session file text with the given tool-message contents (each a JSON text itself).
std::string session_file(const std::vector<std::string>& tool_contents) {
  // The opening user message has a content that is not JSON, so each list built on this text also
  // shows that such a message does not spoil the file.
  json::ordered_json messages = json::ordered_json::array();
  messages.push_back({{"role", "user"}, {"content", "do it"}});
  // The content goes in as a JSON string, so dump escapes it and a reader has to parse twice:
  // first the file, then the string inside the message.
  for (const auto& content : tool_contents) messages.push_back({{"role", "tool"}, {"content", content}});
  return json::ordered_json{{"messages", messages}}.dump();
}

// HOME pointing at a fresh folder for the life of the object.
class TemporaryHome {
 public:
  TemporaryHome() {
    // The value is copied into a string before setenv runs, because the pointer from getenv may no
    // longer be valid after the variable changes.
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path.c_str(), 1);
  }
  // A HOME that was absent is removed again, not left as an empty text. dir_ is destroyed after
  // this body, so HOME has already stopped pointing at the folder by then.
  ~TemporaryHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // The adapter looks here for session_<id>.json, so the folder names must match the ones it
  // builds from HOME.
  fs::path sessions() const { return dir_.path / ".hermes" / "sessions"; }
  // Pass a relative path: joining an absolute one with / would replace the sessions folder and
  // write outside the temporary home.
  void write(const fs::path& relative, const std::string& text) const { test::write_file(sessions() / relative, text); }

 private:
  test::TempDir dir_{"zub-hermes-home"};
  // Empty when HOME was not set at all, which the destructor treats differently from a HOME set to
  // an empty text.
  std::optional<std::string> old_;
};

TEST(HermesArgs, OneListForEveryRun) {
  HermesExecutor adapter("/opt/hermes");
  EXPECT_EQ(adapter.executor_type(), ExecutorType::Hermes);
  EXPECT_EQ(adapter.executable_path(), "/opt/hermes");
  EXPECT_FALSE(adapter.supports_resume());
  // The prompt stays one argument despite its blank. A session id changes nothing, even with the
  // resume flag set, in line with supports_resume being false.
  const std::vector<std::string> expected = {"chat", "-q", "fix it", "--yolo"};
  EXPECT_EQ(adapter.command_args("fix it"), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", "s-1", true), expected);
  EXPECT_EQ(adapter.command_args_with_session("fix it", std::nullopt, false), expected);
}

TEST(HermesParse, BoxLinesSummaryLinesAndText) {
  // Frame lines and lines led by ┊ give no entry, even with words inside. A heavy rule mixed with
  // blanks or │ is dropped too, but a word after it turns the whole line into text, and a row of
  // light ─ signs is text as well. The colon decides for "Session": with it the line is info, even
  // with no id behind it, and without it the line is text.
  const std::vector<LineCase> cases = {
      {"blank", "  ", std::nullopt},
      {"frame top", "╭─ Hermes ───╮", std::nullopt},
      {"frame side with text", "│ boxed │", std::nullopt},
      {"frame bottom", "  ╰──────╯", std::nullopt},
      {"activity line", "┊ 💻 ls -la", std::nullopt},
      {"heavy rule", "━━━━━━", std::nullopt},
      {"mixed rule with blanks", "━━ ━━ │", std::nullopt},
      {"rule then word", "━━━ Done", entry("text", "━━━ Done")},
      {"light rule is text", "──────", entry("text", "──────")},
      {"session", "Session: 20240501_abc", entry("info", "Session: 20240501_abc")},
      {"session alone", "Session:", entry("info", "Session:")},
      {"session_id", "session_id: x1", entry("info", "session_id: x1")},
      {"session word without colon", "Session 5", entry("text", "Session 5")},
      {"messages", "Messages: 12, 3 tool calls", entry("text", "Messages: 12, 3 tool calls")},
      {"answer", "  The answer is 42.  ", entry("text", "The answer is 42.")},
  };
  HermesExecutor adapter("hermes");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_output_line(c.line)), c.expected) << c.name;
  }
}

TEST(HermesParse, ToolCallCountFromMessagesLines) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::uint64_t> expected;
  };
  // The number in front of "tool calls" counts: in "4, 2, +9 tool calls (total)" the 4 and the 2
  // are passed over, the plus sign is accepted and 9 is the result. A readable 0 differs from an
  // unreadable count, since it replaces the 3 of the line before and is then reported as none.
  const std::vector<Case> cases = {
      {{"Messages: 12, 3 tool calls"}, 3},
      {{"Messages: 4, 2, +9 tool calls (total)"}, 9},
      {{"Messages: 5"}, std::nullopt},                     // no comma, no "tool calls": nothing stored
      {{"Messages: 12, 3 tool calls", "Messages: 5"}, 3},  // an unreadable count keeps the old one
      {{"Messages: 12, 3 tool calls", "Messages: 13, x tool calls"}, 3},
      {{"Messages: 12, 3 tool calls", "Messages: 14, 0 tool calls"}, std::nullopt},  // 0 reads as none
      {{"Messages: 1, 99999999999999999999 tool calls"}, std::nullopt},              // too large
      {{"Total: 3 tool calls"}, std::nullopt},
  };
  HermesExecutor prototype("hermes");
  for (const auto& c : cases) {
    // The count is carried from line to line, so each case needs an execution of its own or it
    // would start with the count of the case before.
    auto run = prototype.new_execution();
    // A line whose count cannot be read must still give an entry; a bad number costs the count and
    // not the line.
    for (const auto& line : c.lines) EXPECT_TRUE(run->parse_output_line(line)) << line;
    EXPECT_EQ(run->get_tool_calls_count(), c.expected) << c.lines.back();
  }
}

TEST(HermesStderr, ErrorOrInfo) {
  // The match is case-sensitive: "Failed" at the start and "error" in the middle give a stderr
  // entry, while "FAILED" stays info. White space around the content is trimmed in both kinds.
  const std::vector<LineCase> cases = {
      {"blank", "\t", std::nullopt},
      {"Failed first", "Failed to load plugin", entry("stderr", "Failed to load plugin")},
      {"error inside", " an error occurred ", entry("stderr", "an error occurred")},
      {"FAILED only", "FAILED", entry("info", "FAILED")},
      {"warning", "warning: slow", entry("info", "warning: slow")},
  };
  HermesExecutor adapter("hermes");
  for (const auto& c : cases) {
    EXPECT_EQ(without_timestamp(adapter.parse_stderr_line(c.line)), c.expected) << c.name;
  }
}

TEST(HermesRun, FinalResultAndNoUsage) {
  HermesExecutor adapter("hermes");
  // Text entries are joined by a blank line after their think blocks are cut out, so
  // "<think>p</think>A" and "B" become "A\n\nB". The info entry takes no part.
  EXPECT_EQ(
      adapter.get_final_result({entry("info", "Session: x"), entry("text", "<think>p</think>A"), entry("text", "B")}),
      "A\n\nB");
  // With no text entry in the run, the stderr content is the fallback.
  EXPECT_EQ(adapter.get_final_result({entry("stderr", "Error: x")}), "Error: x");
  EXPECT_EQ(adapter.get_usage({entry("text", "x")}), std::nullopt);
  EXPECT_EQ(adapter.get_model(), std::nullopt);
}

TEST(HermesSession, TodoListOfTheSessionFileText) {
  const std::string list_a = R"({"todos":[{"id":"1","content":"Write tests","status":"done"}]})";
  const std::string list_b = R"({"todos":[{"id":"2","content":"Ship","status":"in_progress"}]})";
  const json::ordered_json tool_message = {{"role", "tool"}, {"content", R"({"todos":[{"content":"A"}]})"}};
  // The reader has to step over an assistant message with unreadable content, a role that is a
  // number and an element that is no object before it reaches the tool message at the end.
  const std::string other_roles =
      json::ordered_json{
          {"messages", json::ordered_json::array(
                           {{{"role", "assistant"}, {"content", "not json"}}, {{"role", 7}}, "x", tool_message})}}
          .dump();
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::vector<TodoItem>> expected;
  };
  // The result is the last list that has usable items. Valid JSON without such a list, including a
  // list whose one item has no content, leaves the earlier list in place. A tool message whose
  // content is missing, not text or not JSON is stricter: it voids the whole file, so list_a
  // followed by "exit code 0" gives none and not list_a.
  const std::vector<Case> cases = {
      {"one list", session_file({list_a}), std::vector{todo("1", "Write tests", "completed")}},
      {"the later list wins", session_file({list_a, list_b}), std::vector{todo("2", "Ship", "in_progress")}},
      {"an empty or absent list clears nothing",
       session_file({list_a, R"({"todos":[]})", R"({"result":"ok"})", R"({"todos":[{"status":"done"}]})", "[1]"}),
       std::vector{todo("1", "Write tests", "completed")}},
      {"plain-text tool content spoils the file", session_file({list_a, "exit code 0"}), std::nullopt},
      {"non-text tool content spoils the file", R"({"messages":[{"role":"tool","content":{"todos":[]}}]})",
       std::nullopt},
      {"tool content missing spoils the file", R"({"messages":[{"role":"tool"}]})", std::nullopt},
      {"other roles are skipped", other_roles, std::vector{todo(std::nullopt, "A", "pending")}},
      {"no todos anywhere", session_file({R"({"ok":true})"}), std::nullopt},
      {"empty messages", R"({"messages":[]})", std::nullopt},
      {"messages not an array", R"({"messages":{}})", std::nullopt},
      {"no messages", R"({"id":"x"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not UTF-8", "{\"messages\":[],\"x\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HermesExecutor::todos_from_session(c.text), c.expected) << c.name;
}

TEST(HermesSession, TodoElements) {
  // The title is used when the content key is absent, as for E; a content that is null, empty or a
  // number drops the item even if a title is there. Status words are compared without regard to
  // case, and an absent, unknown or non-text status becomes pending. "active" is mapped to
  // in_progress, while "running" is kept as it is. An id that is not text is left out, but its
  // item stays.
  const std::string todos = R"({"todos":[
      {"id":"a","content":"A","status":"DONE"},
      {"id":"b","content":"B","status":"In-Progress"},
      {"content":"C","status":"blocked"},
      {"content":"D"},
      {"title":"E","status":"Cancelled"},
      {"content":5,"title":"skipped: content not text"},
      {"content":null,"title":"skipped: content null"},
      {"content":""},
      {"id":7,"content":"F","status":"error"},
      {"content":"G","status":"running"},
      {"content":"H","status":"Finished"},
      {"content":"I","status":"aborted"},
      {"content":"J","status":"active"},
      {"content":"K","status":3},
      "not an object"
  ]})";
  auto items = HermesExecutor::todos_from_session(session_file({todos}));
  // Four of the fifteen elements are dropped and the other eleven keep their order in the file.
  const std::vector<TodoItem> expected = {
      todo("a", "A", "completed"),          todo("b", "B", "in_progress"),
      todo(std::nullopt, "C", "pending"),   todo(std::nullopt, "D", "pending"),
      todo(std::nullopt, "E", "cancelled"), todo(std::nullopt, "F", "failed"),
      todo(std::nullopt, "G", "running"),   todo(std::nullopt, "H", "completed"),
      todo(std::nullopt, "I", "cancelled"), todo(std::nullopt, "J", "in_progress"),
      todo(std::nullopt, "K", "pending"),
  };
  EXPECT_EQ(items, expected);
}

TEST(HermesSession, FileReadUnderTheHomeFolder) {
  // Made first and kept to the end of the test, so that HOME points at the temporary folder at
  // each progress call.
  TemporaryHome home;
  const std::string list = R"({"todos":[{"id":"1","content":"Write tests","status":"done"}]})";
  home.write("session_20240501_abc.json", session_file({list}));

  HermesExecutor prototype("hermes");
  auto run = prototype.new_execution();
  EXPECT_EQ(run->post_execution_todo_progress(), std::nullopt);  // no session line yet
  // The blanks around the id must be trimmed, or the file name built from it would not match the
  // one written above.
  run->parse_output_line("Session:   20240501_abc  ");
  run->parse_output_line("Session:");  // an empty id keeps the one before
  EXPECT_EQ(run->post_execution_todo_progress(), std::vector{todo("1", "Write tests", "completed")});

  // Read afresh at every call; another execution of the same adapter has its own id.
  home.write("session_20240501_abc.json", session_file({R"({"todos":[{"content":"Later"}]})"}));
  EXPECT_EQ(run->post_execution_todo_progress(), std::vector{todo(std::nullopt, "Later", "pending")});
  auto other = prototype.new_execution();
  EXPECT_EQ(other->post_execution_todo_progress(), std::nullopt);
  other->parse_output_line("session_id: missing-file");
  EXPECT_EQ(other->post_execution_todo_progress(), std::nullopt);

  // A folder where the file should be reads as a missing file.
  fs::create_directories(home.sessions() / "session_dir.json");
  // This needs a path that exists but cannot be read as a file, which is a different case from the
  // missing-file id above.
  auto folder = prototype.new_execution();
  folder->parse_output_line("Session: dir");
  EXPECT_EQ(folder->post_execution_todo_progress(), std::nullopt);
}

TEST(HermesSession, IdsThatAreNoPlainFileNameAreRefused) {
  TemporaryHome home;
  // The content is a marker: if it turns up for one of the refused ids, the id was used in a path.
  const std::string list = session_file({R"({"todos":[{"content":"Leaked"}]})"});
  // Files the refused ids would reach if they were used in the path.
  home.write("session_../x.json", list);
  home.write("session_..json", list);   // id "."
  home.write("session_...json", list);  // id ".."
  home.write("session_a b.json", list);
  home.write("session_....json", list);  // id "...", a plain name
  fs::create_directories(home.sessions().parent_path().parent_path() / "elsewhere");

  // The ids hold path separators, the two dot names, a blank, a backslash and a letter outside
  // ASCII. For the first four a matching file exists, for example "a b" and session_a b.json, so
  // an empty result there comes from the refusal and not from a missing file.
  for (std::string id : {"../x", ".", "..", "a b", "a/../../elsewhere", "ab\\c", "é"}) {
    EXPECT_FALSE(HermesExecutor::is_safe_session_id(id)) << id;
    // The adapter is a temporary that ends with this statement, so an execution has to go on
    // working without the object that made it.
    auto run = HermesExecutor("hermes").new_execution();
    run->parse_output_line("Session: " + id);
    EXPECT_EQ(run->post_execution_todo_progress(), std::nullopt) << id;
  }
  // Dots are fine inside a longer id.
  EXPECT_TRUE(HermesExecutor::is_safe_session_id("..."));
  EXPECT_TRUE(HermesExecutor::is_safe_session_id("2024.05-01_A"));
  auto run = HermesExecutor("hermes").new_execution();
  run->parse_output_line("Session: ...");
  // This is the counterpart of the loop: an id of three dots is accepted and does reach its file,
  // so the rule turns down "." and ".." without turning down dots as such.
  EXPECT_EQ(run->post_execution_todo_progress(), std::vector{todo(std::nullopt, "Leaked", "pending")});
}

}  // namespace zub::hermes_test
