// The read-only views of the skill routes: every agent's skills, the comparison table of which
// agent has which skill, and one skill's "SKILL.md" with its files. Block on the file system;
// thread-safe (no shared state); nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/json_codec.hpp"
#include "http/app_error.hpp"
#include "skills/discovery.hpp"

namespace zub::skills {

struct SkillPresence {
  bool present = false;
  std::optional<std::string> version;
  std::optional<std::string> modified_at;

  bool operator==(const SkillPresence&) const = default;
};

struct SkillComparison {
  std::string skill_name;
  std::string description;
  // One member per agent, keyed by the agent's name, in the listing order.
  std::vector<std::pair<std::string, SkillPresence>> executors;

  bool operator==(const SkillComparison&) const = default;
};

struct SkillFileInfo {
  std::string path;  // relative to the skill folder, "/" between folder names
  std::uint64_t size = 0;
  std::string modified_at;  // empty when the time cannot be read

  bool operator==(const SkillFileInfo&) const = default;
};

struct SkillContentResponse {
  std::string skill_name;
  std::string executor;
  std::string content;
  std::vector<SkillFileInfo> files;

  bool operator==(const SkillContentResponse&) const = default;
};

// The eight agents' skills in the listing order.
std::vector<ExecutorSkills> list_all_skills();

// One row per skill name of any agent, names in byte order (case-sensitive); each row's
// description is the first non-empty one found in the listing order.
std::vector<SkillComparison> compare_all_skills();

// GET /xyz/skills/content: "Unknown executor: {}", "No skills directory for this executor",
// the skill-name check, NotFound when nothing exists at the path; a plain file gives empty
// content and no files. A SKILL.md that is not a regular file reads as empty content; one above
// 50 MiB is refused: "File too large: SKILL.md ({n} bytes)".
Expected<SkillContentResponse, http::AppError> skill_content(std::string_view executor, std::string_view skill_name);

// Appends the regular files below `folder` (links neither followed nor listed), in walk order.
void collect_skill_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                         std::vector<SkillFileInfo>& list);

}  // namespace zub::skills

template <>
struct zub::json::Describe<zub::skills::SkillPresence> {
  using T = zub::skills::SkillPresence;
  static constexpr std::string_view name = "SkillPresence";
  static constexpr auto fields = std::make_tuple(field("present", &T::present), field("version", &T::version),
                                                 field("modified_at", &T::modified_at));
};

// {"skill_name":…,"description":…,"executors":{"claudecode":{…},…}}
template <>
struct zub::json::Codec<zub::skills::SkillComparison> {
  static void write(Writer& w, const zub::skills::SkillComparison& row) {
    w.raw("{");
    w.key("skill_name");
    w.string(row.skill_name);
    w.raw(",");
    w.key("description");
    w.string(row.description);
    w.raw(",");
    w.key("executors");
    w.raw("{");
    bool first = true;
    for (const auto& [agent, presence] : row.executors) {
      if (!first) w.raw(",");
      first = false;
      w.key(agent);
      Codec<zub::skills::SkillPresence>::write(w, presence);
    }
    w.raw("}}");
  }
};

template <>
struct zub::json::Describe<zub::skills::SkillFileInfo> {
  using T = zub::skills::SkillFileInfo;
  static constexpr std::string_view name = "SkillFileInfo";
  static constexpr auto fields =
      std::make_tuple(field("path", &T::path), field("size", &T::size), field("modified_at", &T::modified_at));
};

template <>
struct zub::json::Describe<zub::skills::SkillContentResponse> {
  using T = zub::skills::SkillContentResponse;
  static constexpr std::string_view name = "SkillContentResponse";
  static constexpr auto fields = std::make_tuple(field("skill_name", &T::skill_name), field("executor", &T::executor),
                                                 field("content", &T::content), field("files", &T::files));
};
