#include "skills/agents.hpp"

#include "common/utf8.hpp"
#include "config/config.hpp"

namespace zub::skills {

const std::array<SkillAgent, 8>& listing_order() {
  static const std::array<SkillAgent, 8> agents = {{
      {ExecutorType::Claudecode, "claudecode", "Claude Code", ".claude"},
      {ExecutorType::Hermes, "hermes", "Hermes", ".hermes"},
      {ExecutorType::Codex, "codex", "Codex", ".codex"},
      {ExecutorType::Codebuddy, "codebuddy", "CodeBuddy", ".codebuddy"},
      {ExecutorType::Opencode, "opencode", "Opencode", ".opencode"},
      {ExecutorType::Atomcode, "atomcode", "AtomCode", ".atomcode"},
      {ExecutorType::Kimi, "kimi", "Kimi", ".kimi"},
      {ExecutorType::Joinai, "joinai", "JoinAI", ".joinai"},
  }};
  return agents;
}

const SkillAgent& skill_agent(ExecutorType type) {
  for (const auto& a : listing_order()) {
    if (a.type == type) return a;
  }
  return listing_order().front();  // unreachable: every type is in the table
}

std::optional<std::filesystem::path> executor_skills_dir(ExecutorType type) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / skill_agent(type).folder / "skills";
}

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace zub::skills
