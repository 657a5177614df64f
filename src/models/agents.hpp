// The one table of the agent programs this server runs: for each, the names it goes by (the API's
// executor text, its row in the executor table, a short alias), its default program and display
// name, and the folders it keeps under the home folder. The per-area lists (executor texts, the
// default executor rows, the accepted names, the skills folders and their listing order, the
// CLI's help) are derived from it; each agent's own parsing code stays in adapters/ and sessions/.
// Constant data; thread-safe.
//
// Adding an agent: its enumerator in models/status.hpp, its row here, its adapter registered in
// adapters/executor_registry.cpp and, when it keeps sessions, its reader in sessions/browser.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "models/executor_paths.hpp"
#include "models/status.hpp"

namespace zub {

struct AgentInfo {
  ExecutorType type;
  std::string_view executor;      // the API's executor text: "claudecode"
  std::string_view type_name;     // the enumerator's name in logs: "Claudecode"
  std::string_view alias;         // a further name the API accepts ("claude"), or empty
  std::string_view row_name;      // its row in the executor table: "claude_code"
  std::string_view program;       // the default program: "claude"
  std::string_view display_name;  // "Claude Code"
  std::string_view home_folder;   // under the home folder: ".claude"; its skills in "<it>/skills"
  std::string_view session_dir;   // the default row's session folder ("~/.claude"), or empty
  int seed_id;                    // the id of its default row on a fresh database (1, 2, ...)
  int skills_place;               // its place in the skills listing (0, 1, ...)
  // Its key in the older `executors` section of the settings file, or null for an agent that
  // came after that section.
  std::string ExecutorPaths::*settings_path;
};

// In enumeration order: kAgents[i].type is ExecutorType(i).
inline constexpr std::array<AgentInfo, 8> kAgents = {{
    {ExecutorType::Joinai, "joinai", "Joinai", "", "joinai", "joinai", "JoinAI", ".joinai", "", 2, 7,
     &ExecutorPaths::joinai},
    {ExecutorType::Claudecode, "claudecode", "Claudecode", "claude", "claude_code", "claude", "Claude Code", ".claude",
     "~/.claude", 1, 0, &ExecutorPaths::claude_code},
    {ExecutorType::Codebuddy, "codebuddy", "Codebuddy", "cbc", "codebuddy", "codebuddy", "CodeBuddy", ".codebuddy",
     "~/.codebuddy", 3, 3, &ExecutorPaths::codebuddy},
    {ExecutorType::Opencode, "opencode", "Opencode", "", "opencode", "opencode", "Opencode", ".opencode", "~/.opencode",
     4, 4, &ExecutorPaths::opencode},
    {ExecutorType::Atomcode, "atomcode", "Atomcode", "atom", "atomcode", "atomcode", "AtomCode", ".atomcode",
     "~/.atomcode", 5, 5, &ExecutorPaths::atomcode},
    {ExecutorType::Hermes, "hermes", "Hermes", "", "hermes", "hermes", "Hermes", ".hermes", "~/.hermes", 6, 1,
     &ExecutorPaths::hermes},
    {ExecutorType::Kimi, "kimi", "Kimi", "", "kimi", "kimi", "Kimi", ".kimi", "~/.kimi", 7, 6, &ExecutorPaths::kimi},
    {ExecutorType::Codex, "codex", "Codex", "", "codex", "codex", "Codex", ".codex", "~/.codex", 8, 2,
     &ExecutorPaths::codex},
}};

constexpr const AgentInfo& agent_info(ExecutorType type) { return kAgents[static_cast<std::size_t>(type)]; }

// The agent whose executor-table row is `row_name` (compared exactly), or null.
const AgentInfo* agent_by_row_name(std::string_view row_name);

// The agents ordered by `Order` (a member such as &AgentInfo::seed_id).
template <int AgentInfo::*Order>
constexpr std::array<const AgentInfo*, kAgents.size()> agents_by() {
  std::array<const AgentInfo*, kAgents.size()> out{};
  for (std::size_t i = 0; i < kAgents.size(); ++i) {
    std::size_t place = 0;
    for (std::size_t j = 0; j < kAgents.size(); ++j) place += (kAgents[j].*Order < kAgents[i].*Order) ? 1 : 0;
    out[place] = &kAgents[i];
  }
  return out;
}

inline constexpr std::array<ExecutorType, kAgents.size()> kAllExecutorTypes = [] {
  std::array<ExecutorType, kAgents.size()> out{};
  for (std::size_t i = 0; i < kAgents.size(); ++i) out[i] = kAgents[i].type;
  return out;
}();

}  // namespace zub
