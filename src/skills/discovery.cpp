/*
 * Finds skills by walking down the folders until one holds a SKILL.md, and turns each hit into a
 * SkillMeta. discover_skills_for_executor resolves the agent's folder, runs the walk and sorts the
 * result; read_skill_meta joins the parsed header with the file count, size and time of the same
 * folder. The search follows links and relies on a WalkPath to end at loops, while the counting
 * walk skips links and needs no such guard.
 */
#include "skills/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/utf8.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/front_matter.hpp"
#include "skills/skill_text.hpp"
#include "skills/staging.hpp"

namespace zub::skills {

namespace discovery_impl {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void collect(const fs::path& root, const fs::path& folder, std::vector<SkillMeta>& list, WalkPath& walk) {
  // The step leaves the path when this call returns, so only folders the walk is still inside are
  // refused: two sibling links to one folder are both walked.
  WalkStep step(walk, folder);
  if (!step.entered()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // An import or sync still at work (or killed at work) is not a skill.
    if (parse_staging_name(entry.filename().native())) continue;
    std::error_code type_ec;
    if (!fs::is_directory(entry, type_ec)) continue;  // follows links
    // Only entries are tested, not the starting folder, so a SKILL.md lying directly in the skills
    // folder makes no skill.
    if (exists_following_links(entry / "SKILL.md")) {
      list.push_back(read_skill_meta(root, entry));
    } else {
      collect(root, entry, list, walk);
    }
  }
}

void count(const fs::path& folder, std::uint32_t& files, std::uint64_t& bytes) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      count(it->path(), files, bytes);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
}

}  // namespace discovery_impl

using namespace discovery_impl;

SkillMeta read_skill_meta(const fs::path& root, const fs::path& folder) {
  const fs::path skill_md = folder / "SKILL.md";
  // A SKILL.md that cannot be read as text counts as empty, so the skill is still listed, under
  // its folder name.
  const std::string text = read_utf8_file(skill_md).value_or(std::string());
  SkillHeader header = parse_skill_header(text);

  SkillMeta meta;
  const std::string folder_name = decode_utf8_lossy(folder.filename().native());
  meta.name = header.name.empty() ? folder_name : std::move(header.name);
  const std::string relative = decode_utf8_lossy(folder.lexically_relative(root).generic_string());
  // A nested skill without a name of its own gets its relative path: for root /s and folder
  // /s/a/b, "b" becomes "a/b". A header name that equals the folder name is replaced too.
  if (relative.find('/') != std::string::npos && meta.name == folder_name) meta.name = relative;

  meta.description = std::move(header.description);
  meta.version = std::move(header.version);
  meta.author = std::move(header.author);
  meta.license = std::move(header.license);
  meta.keywords = std::move(header.keywords);
  std::tie(meta.file_count, meta.total_size) = count_files_and_size(folder);
  struct stat st {};
  if (::stat(skill_md.c_str(), &st) == 0) meta.modified_at = file_time_text(st);
  return meta;
}

void collect_skills_recursive(const fs::path& root, const fs::path& folder, std::vector<SkillMeta>& list) {
  WalkPath walk;
  collect(root, folder, list, walk);
}

std::pair<std::uint32_t, std::uint64_t> count_files_and_size(const fs::path& folder) {
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
  count(folder, files, bytes);
  return {files, bytes};
}

ExecutorSkills discover_skills_for_executor(ExecutorType type) {
  const SkillAgent& agent = skill_agent(type);
  ExecutorSkills out;
  out.executor = std::string(agent.name);
  out.executor_label = std::string(agent.label);
  const auto dir = executor_skills_dir(type);
  if (!dir) return out;
  out.skills_dir = path_text(*dir);
  // A plain file at this path also sets the flag; the walk then cannot open it as a folder and the
  // list stays empty.
  out.skills_dir_exists = exists_following_links(*dir);
  if (!out.skills_dir_exists) return out;
  collect_skills_recursive(*dir, *dir, out.skills);
  std::vector<std::pair<std::string, SkillMeta>> keyed;
  keyed.reserve(out.skills.size());
  // Each key is computed once, before s is emptied: std::move is only a cast, and the move itself
  // happens inside emplace_back.
  for (auto& s : out.skills) keyed.emplace_back(lowercase_full(s.name), std::move(s));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.skills.clear();
  for (auto& k : keyed) out.skills.push_back(std::move(k.second));
  return out;
}

}  // namespace zub::skills
