/*
 * Registers one adapter per row name in a single registry and checks that listing, lookup by type
 * and per-execution copies agree on the type and path each name was given.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "adapters/executor_registry.hpp"

namespace zub::registry_all_test {

TEST(ExecutorRegistry, EveryExecutorRowFillsItsSlot) {
  const std::vector<std::pair<std::string, ExecutorType>> rows = {
      {"claude_code", ExecutorType::Claudecode},
      {"joinai", ExecutorType::Joinai},
      {"codebuddy", ExecutorType::Codebuddy},
      {"opencode", ExecutorType::Opencode},
      {"atomcode", ExecutorType::Atomcode},
      {"hermes", ExecutorType::Hermes},
      {"kimi", ExecutorType::Kimi},
      {"codex", ExecutorType::Codex},
  };
  ExecutorRegistry registry;
  for (const auto& [name, type] : rows) ASSERT_TRUE(registry.register_by_name(name, "/bin/" + name)) << name;
  auto listed = registry.list_executors();
  std::vector<ExecutorType> all(kAllExecutorTypes.begin(), kAllExecutorTypes.end());
  // list_executors is compared element by element, so both sides must be in enum order. The
  // comparison also fails when kAllExecutorTypes holds a type that has no row above.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(listed, all);
  for (const auto& [name, type] : rows) {
    auto adapter = registry.get(type);
    ASSERT_NE(adapter, nullptr) << name;
    EXPECT_EQ(adapter->executable_path(), "/bin/" + name);
    // The per-execution copy is of the same kind and program.
    auto run = adapter->new_execution();
    EXPECT_NE(run, adapter);
    EXPECT_EQ(run->executor_type(), type);
    EXPECT_EQ(run->executable_path(), "/bin/" + name);
    // The debug name of a type must be a spelling that the parser accepts.
    EXPECT_EQ(parse_executor_type(debug_name(type)), type);
  }
}

}  // namespace zub::registry_all_test
