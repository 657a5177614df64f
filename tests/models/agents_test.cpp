#include "models/agents.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zub {
namespace {

// The settings file's older keys and the default rows must agree on each agent's program, and no
// two agents may share a name the API, the executor table or a folder lookup goes by.
TEST(Agents, DefaultProgramsAgreeAndNamesAreDistinct) {
  const ExecutorPaths defaults = ExecutorPaths::defaults();
  std::set<std::string_view> accepted, rows, folders;
  for (const AgentInfo& agent : kAgents) {
    if (agent.settings_path) {
      EXPECT_EQ(defaults.*agent.settings_path, agent.program) << agent.executor;
    }
    EXPECT_TRUE(accepted.insert(agent.executor).second) << agent.executor;
    if (!agent.alias.empty()) {
      EXPECT_TRUE(accepted.insert(agent.alias).second) << agent.alias;
    }
    EXPECT_TRUE(rows.insert(agent.row_name).second) << agent.row_name;
    EXPECT_TRUE(folders.insert(agent.home_folder).second) << agent.home_folder;
  }
  EXPECT_EQ(agent_by_row_name("claude_code"), &agent_info(ExecutorType::Claudecode));
  EXPECT_EQ(agent_by_row_name("claudecode"), nullptr);
}

}  // namespace
}  // namespace zub
