// Skill discovery: every folder holding a "SKILL.md" below an agent's skills folder, read into
// a SkillMeta, and one agent's skills bundled into an ExecutorSkills. Reads the file system
// afresh on every call and blocks on it; reports no errors (what cannot be read is skipped).
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_codec.hpp"
#include "models/status.hpp"

namespace zub::skills {

struct SkillMeta {
  std::string name;
  std::string description;
  std::optional<std::string> version;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::vector<std::string> keywords;
  std::uint32_t file_count = 0;
  std::uint64_t total_size = 0;
  std::optional<std::string> modified_at;

  bool operator==(const SkillMeta&) const = default;
};

struct ExecutorSkills {
  std::string executor;
  std::string executor_label;
  std::string skills_dir;  // empty when no home folder is known
  bool skills_dir_exists = false;
  std::vector<SkillMeta> skills;  // by lower-cased name (stable)

  bool operator==(const ExecutorSkills&) const = default;
};

// Walks the agent's skills folder; never fails.
ExecutorSkills discover_skills_for_executor(ExecutorType type);

// Appends every skill below `folder` (links to folders followed, hidden folders walked, a link
// loop walked once, the staging folders of imports and syncs left out); a skill's own
// sub-folders are not searched. `root` is the skills folder,
// which nested names are relative to.
void collect_skills_recursive(const std::filesystem::path& root, const std::filesystem::path& folder,
                              std::vector<SkillMeta>& list);

// The SkillMeta of one skill folder below `root`.
SkillMeta read_skill_meta(const std::filesystem::path& root, const std::filesystem::path& folder);

// Regular files below the folder and their total size; links are neither followed nor counted.
std::pair<std::uint32_t, std::uint64_t> count_files_and_size(const std::filesystem::path& folder);

}  // namespace zub::skills

template <>
struct zub::json::Describe<zub::skills::SkillMeta> {
  using T = zub::skills::SkillMeta;
  static constexpr std::string_view name = "SkillMeta";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("description", &T::description), field("version", &T::version),
      field("author", &T::author), field("license", &T::license), field("keywords", &T::keywords),
      field("file_count", &T::file_count), field("total_size", &T::total_size), field("modified_at", &T::modified_at));
};

template <>
struct zub::json::Describe<zub::skills::ExecutorSkills> {
  using T = zub::skills::ExecutorSkills;
  static constexpr std::string_view name = "ExecutorSkills";
  static constexpr auto fields = std::make_tuple(
      field("executor", &T::executor), field("executor_label", &T::executor_label), field("skills_dir", &T::skills_dir),
      field("skills_dir_exists", &T::skills_dir_exists), field("skills", &T::skills));
};
