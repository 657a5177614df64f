/*
 * Checks the executor registry and the helpers around it: reading a type from free text, creating
 * and storing adapters, stripping think blocks, picking a final result and reading tool input. Two
 * naming paths are kept apart: parse_executor_type forgives case and outer blanks, while
 * register_by_name and create_executor need the exact row name. The final-result test builds on
 * the tag test, since a text that strips to nothing must not count as an answer. Adapters taken
 * from the registry stay usable after they are replaced or removed, which the replace and thread
 * tests rely on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "adapters/agent_event.hpp"
#include "adapters/entry_matchers.hpp"
#include "adapters/executor_registry.hpp"

namespace zub::registry_test {

using adapters_test::entry;
using adapters_test::repeat;

// Outer whitespace, Unicode blanks included, is trimmed and case is folded before the lookup, so "
// CBC " gives Codebuddy. Blanks or underscores inside the word are not forgiven: the row name
// "claude_code" is no accepted spelling here.
TEST(ParseExecutorType, AcceptedSpellings) {
  struct Case {
    std::string text;
    std::optional<ExecutorType> expected;
  };
  const std::vector<Case> cases = {
      {"joinai", ExecutorType::Joinai},
      {"claude", ExecutorType::Claudecode},
      {"ClaudeCode", ExecutorType::Claudecode},
      {"  CBC ", ExecutorType::Codebuddy},
      {"codebuddy", ExecutorType::Codebuddy},
      {"opencode", ExecutorType::Opencode},
      {"ATOM", ExecutorType::Atomcode},
      {"atomcode", ExecutorType::Atomcode},
      {"hermes\n", ExecutorType::Hermes},
      {"\u00A0kimi\u3000", ExecutorType::Kimi},
      {"\u212Aimi", ExecutorType::Kimi},  // the Kelvin sign lower-cases to k
      {"codex", ExecutorType::Codex},
      {"claude_code", std::nullopt},
      {"claude code", std::nullopt},
      {"\uFF2Bimi", std::nullopt},  // a full-width K is not k
      {"", std::nullopt},
      {"gpt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_executor_type(c.text), c.expected) << c.text;
}

// Row names are matched byte for byte, with no trimming or case folding. "claudecode" is therefore
// unknown here although parse_executor_type accepts it.
TEST(ExecutorRegistry, CreatesAdaptersFromExactRowNames) {
  struct Case {
    std::string name;
    AdapterAvailability availability;
    std::optional<ExecutorType> type;
  };
  const std::vector<Case> cases = {
      {"claude_code", AdapterAvailability::available, ExecutorType::Claudecode},
      {"codex", AdapterAvailability::available, ExecutorType::Codex},
      {"codebuddy", AdapterAvailability::available, ExecutorType::Codebuddy},
      {"opencode", AdapterAvailability::available, ExecutorType::Opencode},
      {"joinai", AdapterAvailability::available, ExecutorType::Joinai},
      {"kimi", AdapterAvailability::available, ExecutorType::Kimi},
      {"hermes", AdapterAvailability::available, ExecutorType::Hermes},
      {"atomcode", AdapterAvailability::available, ExecutorType::Atomcode},
      {"claudecode", AdapterAvailability::unknown_name, std::nullopt},
      {" codex", AdapterAvailability::unknown_name, std::nullopt},
      {"Codex", AdapterAvailability::unknown_name, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecutorRegistry::availability(c.name), c.availability) << c.name;
    EXPECT_EQ(ExecutorRegistry::type_of_row(c.name), c.type) << c.name;
    auto adapter = ExecutorRegistry::create_executor(c.name, "/bin/agent");
    // An unknown name yields a null adapter, so the pointer and the optional type must be set or
    // empty together.
    EXPECT_EQ(adapter != nullptr, c.type.has_value()) << c.name;
    if (adapter && c.type) {
      EXPECT_EQ(adapter->executor_type(), *c.type) << c.name;
      EXPECT_EQ(adapter->executable_path(), "/bin/agent") << c.name;
    }
  }
}

TEST(ExecutorRegistry, RegisterReplaceGetAndUnregister) {
  ExecutorRegistry registry;
  EXPECT_EQ(registry.get_default(), nullptr);
  EXPECT_TRUE(registry.list_executors().empty());

  // A refused name returns false and must leave the registry empty, even though " kimi" and "Kimi"
  // would both parse as a type.
  EXPECT_FALSE(registry.register_by_name(" kimi", "kimi"));
  EXPECT_FALSE(registry.register_by_name("Kimi", "kimi"));
  EXPECT_TRUE(registry.list_executors().empty());

  ASSERT_TRUE(registry.register_by_name("codex", "/x/codex"));
  EXPECT_EQ(registry.get_default(), nullptr);  // only Claude Code is the default
  ASSERT_TRUE(registry.register_by_name("claude_code", "/x/claude"));
  auto first = registry.get(ExecutorType::Claudecode);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->executable_path(), "/x/claude");
  EXPECT_EQ(registry.get_default(), first);
  // Gives the first adapter a model, so that state leaking into its replacement would show up
  // below.
  first->parse_output_line(R"({"type":"system","model":"m1"})");

  // Registering the same row again replaces the adapter; its state is not carried over, and a
  // caller that still holds the old one keeps it.
  ASSERT_TRUE(registry.register_by_name("claude_code", "/y/claude"));
  auto second = registry.get(ExecutorType::Claudecode);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->executable_path(), "/y/claude");
  EXPECT_EQ(second->get_model(), std::nullopt);
  EXPECT_EQ(first->get_model(), "m1");
  // Codex was registered first but is listed second: the order is that of the enum, not of
  // registration, and the replaced row appears once.
  EXPECT_EQ(registry.list_executors(), (std::vector<ExecutorType>{ExecutorType::Claudecode, ExecutorType::Codex}));

  registry.unregister(ExecutorType::Kimi);  // not registered: nothing changes
  EXPECT_EQ(registry.list_executors().size(), 2u);
  registry.unregister(ExecutorType::Claudecode);
  EXPECT_EQ(registry.get(ExecutorType::Claudecode), nullptr);
  EXPECT_EQ(registry.get_default(), nullptr);
  EXPECT_NE(registry.get(ExecutorType::Codex), nullptr);
  EXPECT_EQ(first->executable_path(), "/x/claude");
}

// Four readers look up and list while this thread keeps replacing and removing the same slot. A
// reader that gets an adapter must be able to use it even if it is unregistered in the meantime.
TEST(ExecutorRegistry, ConcurrentReadersAndWriters) {
  ExecutorRegistry registry;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (auto a = registry.get(ExecutorType::Codex)) {
          EXPECT_EQ(a->executor_type(), ExecutorType::Codex);
          ++seen;
        }
        (void)registry.list_executors();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    registry.register_by_name("codex", "codex");
    // Every third round empties the slot, so readers meet both states. The last round is i = 1999,
    // and 1999 % 3 is 1, so the loop ends with codex registered, as the final check needs.
    if (i % 3 == 0) registry.unregister(ExecutorType::Codex);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_NE(registry.get(ExecutorType::Codex), nullptr);
}

// A block runs from the first opening tag to the nearest closing one, so
// "<think>a<think>b</think>c</think>" loses everything up to the first "</think>" and leaves
// "c</think>". Tags are case-sensitive, an unmatched tag stays as text, and the outer blanks of
// the result are trimmed. The 200000-character body checks that length alone does not break the
// scan.
TEST(ThinkTags, StrippedWithoutARegularExpression) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<think>a</think>b<think>c", "b<think>c"},
      {"<think>a<think>b</think>c</think>", "c</think>"},
      {"<THINK>x</THINK>", "<THINK>x</THINK>"},
      {" \n<think>only</think>\t ", ""},
      {"x</think>y<think>z</think>", "x</think>y"},
      {"a<think>\nmulti\nline\n</think>b<think></think>c", "abc"},
      {"\u3000answer\u00A0", "answer"},
      {"<think>" + repeat("x", 200000) + "</think>B", "B"},
  };
  // The message is cut to 60 characters so that a failure on the long row stays readable.
  for (const auto& c : cases) EXPECT_EQ(strip_think_tags(c.text), c.expected) << c.text.substr(0, 60);
}

TEST(FinalResult, DefaultAndThinkStrippingRules) {
  // The default: last "text" or "result" entry.
  EXPECT_EQ(default_final_result({entry("result", "done"), entry("text", "raw line")}), "raw line");
  // An empty text entry still counts as a result, so the answer is an empty string rather than
  // nullopt.
  EXPECT_EQ(default_final_result({entry("text", ""), entry("error", "e")}), "");
  EXPECT_EQ(default_final_result({entry("assistant", "a"), entry("error", "e")}), std::nullopt);

  // With think stripping: non-empty stripped texts joined by a blank line, else the last stderr.
  EXPECT_EQ(default_final_result_with_think_stripping(
                {entry("text", "<think>plan</think>"), entry("text", "  "), entry("stderr", "warning")}),
            "warning");
  // The stderr entry between the texts is ignored, because it is used only when no text survives
  // stripping.
  EXPECT_EQ(default_final_result_with_think_stripping(
                {entry("text", "A"), entry("stderr", "e"), entry("text", "<think>x</think>B")}),
            "A\n\nB");
  // The last stderr entry is returned as it is, with its outer blanks kept.
  EXPECT_EQ(default_final_result_with_think_stripping({entry("stderr", "a"), entry("stderr", " b ")}), " b ");
  // Unlike the plain default, this variant does not take "result" entries, and the entry type is
  // matched with its case.
  EXPECT_EQ(default_final_result_with_think_stripping({entry("result", "r"), entry("Text", "t")}), std::nullopt);
  EXPECT_EQ(default_final_result_with_think_stripping({}), std::nullopt);
}

TEST(AgentToolInput, FullJsonAndReading) {
  AgentToolInput empty;
  EXPECT_EQ(empty.to_full_json(), "{}");

  AgentToolInput input;
  input.description = "List files";
  input.command = "ls";
  input.other["timeout"] = 5;
  input.other["b"] = json::ordered_json{{"z", 1}, {"a", 2}};
  // Keys come out sorted at every depth, with the named fields and those from other merged into
  // one object. The ordered value {"z", "a"} is written as "a" then "z".
  EXPECT_EQ(input.to_full_json(), R"({"b":{"a":2,"z":1},"command":"ls","description":"List files","timeout":5})");

  auto read = json::decode<AgentToolInput>(R"({"timeout":5,"description":"d","command":null,"x":[1,{"b":1,"a":0}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  // A null command reads as absent, so it is also left out when the input is written again.
  EXPECT_EQ(read->command, std::nullopt);
  EXPECT_EQ(read->description, "d");
  EXPECT_EQ(read->to_full_json(), R"({"description":"d","timeout":5,"x":[1,{"a":0,"b":1}]})");

  // Refused in turn: a duplicate key, a value of the wrong type, an array and a bare null.
  for (const char* bad : {R"({"command":"a","command":"b"})", R"({"command":1})", R"(["ls"])", "null"}) {
    EXPECT_FALSE(json::decode<AgentToolInput>(bad)) << bad;
  }
}

}  // namespace zub::registry_test
