/*
 * Reads the agents' skill folders afresh on each call and shapes what it finds into listings,
 * comparison rows or the content of one skill. The agent-wide views walk listing_order() and leave
 * the finding to discover_skills_for_executor; the comparison then regroups those per-agent
 * results by skill name. The single-skill view settles agent, folder and name before it looks at
 * the skill itself, then reads SKILL.md and walks the folder recursively.
 */
#include "skills/listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "adapters/executor_registry.hpp"
#include "common/file_read.hpp"
#include "common/utf8.hpp"
#include "skills/agents.hpp"
#include "skills/folder_walk.hpp"
#include "skills/skill_name.hpp"

namespace zub::skills {

namespace fs = std::filesystem;

std::vector<ExecutorSkills> list_all_skills() {
  std::vector<ExecutorSkills> out;
  for (const auto& agent : listing_order()) out.push_back(discover_skills_for_executor(agent.type));
  return out;
}

std::vector<SkillComparison> compare_all_skills() {
  // Per agent, name to skill; a later skill of the same name replaces the earlier.
  std::vector<std::map<std::string, SkillMeta>> by_agent;
  std::set<std::string> names;  // byte order
  for (const auto& agent : listing_order()) {
    auto& skills = by_agent.emplace_back();
    for (auto& s : discover_skills_for_executor(agent.type).skills) {
      names.insert(s.name);
      skills[s.name] = std::move(s);
    }
  }
  std::vector<SkillComparison> rows;
  rows.reserve(names.size());
  for (const auto& name : names) {
    SkillComparison row;
    row.skill_name = name;
    // by_agent was filled in this same order, so index i is the same agent in both lists. An agent
    // without the skill still gets an entry, with present left false.
    for (std::size_t i = 0; i < listing_order().size(); ++i) {
      SkillPresence presence;
      if (auto it = by_agent[i].find(name); it != by_agent[i].end()) {
        presence.present = true;
        presence.version = it->second.version;
        presence.modified_at = it->second.modified_at;
        if (row.description.empty()) row.description = it->second.description;
      }
      row.executors.emplace_back(std::string(listing_order()[i].name), std::move(presence));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace listing_impl {

// A folder that can't be opened adds nothing, and an error midway keeps what was already appended;
// the caller is told of neither.
void collect_files(const fs::path& folder, const std::string& prefix, std::vector<SkillFileInfo>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // lstat reports a link as a link, so it matches neither branch below and a link cycle can't
    // make the recursion endless.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Only the reported path is decoded; the recursion uses the raw it->path(), so a folder whose
    // name isn't valid UTF-8 can still be opened.
    const std::string relative = prefix + decode_utf8_lossy(it->path().filename().native());
    if (S_ISDIR(st.st_mode)) {
      collect_files(it->path(), relative + "/", list);
    } else if (S_ISREG(st.st_mode)) {
      list.push_back(SkillFileInfo{relative, static_cast<std::uint64_t>(st.st_size), file_time_text(st)});
    }
  }
}

}  // namespace listing_impl

void collect_skill_files(const fs::path& root, const fs::path& folder, std::vector<SkillFileInfo>& list) {
  std::string prefix;
  // For root "/s/a" and folder "/s/a/x" the prefix is "x/". The root itself is left out because
  // its relative path is ".", which would put "./" before each file.
  if (folder != root) prefix = decode_utf8_lossy(folder.lexically_relative(root).generic_string()) + "/";
  listing_impl::collect_files(folder, prefix, list);
}

Expected<SkillContentResponse, http::AppError> skill_content(std::string_view executor, std::string_view skill_name) {
  const auto type = parse_executor_type(executor);
  if (!type) return unexpected(http::AppError::BadRequest("Unknown executor: " + std::string(executor)));
  const auto dir = executor_skills_dir(*type);
  if (!dir) return unexpected(http::AppError::BadRequest("No skills directory for this executor"));
  // Must come before the join: an absolute right-hand path would replace *dir altogether.
  if (auto refused = validate_skill_name(skill_name)) return unexpected(std::move(*refused));
  const fs::path folder = *dir / fs::path(std::string(skill_name));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return unexpected(http::AppError::NotFound());

  SkillContentResponse out;
  out.skill_name = std::string(skill_name);
  out.executor = std::string(executor);
  // A SKILL.md that is not a regular file (a FIFO, a device) reads as empty; one above the bound
  // is refused rather than held in memory.
  RegularFileRead skill_md = read_regular_file(folder / "SKILL.md", kMaxSkillFileBytes);
  if (skill_md.status == RegularFileStatus::too_large) {
    return unexpected(
        http::AppError::BadRequest("File too large: SKILL.md (" + std::to_string(skill_md.size) + " bytes)"));
  }
  // Content that isn't valid UTF-8 stays empty, while the files are still listed.
  if (skill_md.status == RegularFileStatus::ok && is_valid_utf8(skill_md.bytes))
    out.content = std::move(skill_md.bytes);
  collect_skill_files(folder, folder, out.files);
  return out;
}

}  // namespace zub::skills
