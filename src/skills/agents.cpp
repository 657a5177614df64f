/*
 * Copies the shared agent table into skills-place order once, on first use, and answers lookups by
 * type and skills folder paths from that copy.
 */
#include "skills/agents.hpp"

#include "common/utf8.hpp"
#include "config/config.hpp"

namespace zub::skills {

const std::array<SkillAgent, kAgents.size()>& listing_order() {
  static const std::array<SkillAgent, kAgents.size()> agents = [] {
    std::array<SkillAgent, kAgents.size()> out{};
    const auto ordered = agents_by<&AgentInfo::skills_place>();
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      out[i] = SkillAgent{ordered[i]->type, ordered[i]->executor, ordered[i]->display_name, ordered[i]->home_folder};
    }
    return out;
  }();
  return agents;
}

const SkillAgent& skill_agent(ExecutorType type) {
  // The place serves as the index, so places must run from 0 without gaps or repeats; operator[]
  // does not check the range.
  return listing_order()[static_cast<std::size_t>(agent_info(type).skills_place)];
}

std::optional<std::filesystem::path> executor_skills_dir(ExecutorType type) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / skill_agent(type).folder / "skills";
}

std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace zub::skills
