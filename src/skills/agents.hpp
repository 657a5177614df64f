// The agents as the skill routes know them (name, label and folder of each, taken from
// models/agents.hpp), in the listing order, and where each agent keeps its skills. Constant
// tables and pure lookups; thread-safe.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/agents.hpp"
#include "models/status.hpp"

namespace zub::skills {

struct SkillAgent {
  ExecutorType type;
  std::string_view name;    // "claudecode"
  std::string_view label;   // "Claude Code"
  std::string_view folder;  // ".claude"
};

// Ordered by each agent's skills place: claudecode, hermes, codex, codebuddy, ...
const std::array<SkillAgent, kAgents.size()>& listing_order();

const SkillAgent& skill_agent(ExecutorType type);

// The home folder joined with the agent's folder and "skills"; nothing when no home folder is
// known. Does not look at the file system.
std::optional<std::filesystem::path> executor_skills_dir(ExecutorType type);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace zub::skills
