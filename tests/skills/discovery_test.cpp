/*
 * Builds small skill trees on disk under the fixture's home folder and checks what discovery,
 * listing, comparison, content and export report about them. Discovery reads one agent's folder,
 * the listing gives a row to each of eight agents, and the comparison turns those skills into one
 * row per name. Files have to be in place before a call, since the expected counts and names come
 * from the disk at that moment. Two tests replace the home lookup part way, and the calls after
 * that see no home folder at all.
 */
#include "skills/discovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/json_codec.hpp"
#include "skills/export.hpp"
#include "skills/folder_walk.hpp"
#include "skills/listing.hpp"
#include "skills/skill_name.hpp"
#include "support/skills_fixture.hpp"

namespace zub::skills_test {
namespace {

using skills::discover_skills_for_executor;

// Keeps the order of the result, so comparing with a vector checks the sorting as well as which
// skills were found.
std::vector<std::string> names(const skills::ExecutorSkills& s) {
  std::vector<std::string> out;
  for (const auto& m : s.skills) out.push_back(m.name);
  return out;
}

TEST_F(SkillsHome, WalkFindsSkillFoldersOnly) {
  const fs::path root = skills_dir(".claude");
  write_file(root / "SKILL.md", "# loose\n");  // not a skill: no folder
  skill(".claude", "outer", "# Outer\n");
  write_file(root / "outer" / "inner" / "SKILL.md", "# Inner\n");  // inside a skill: not searched
  write_file(root / "outer" / "notes.txt", "12345");
  skill(".claude", "group/rev", "no heading\n");               // nested, named by its path
  skill(".claude", "group/same", "---\nname: same\n---\n");    // name equal to the folder
  skill(".claude", "group/other", "---\nname: Other\n---\n");  // a name of its own
  skill(".claude", ".hidden/h", "# h\n");                      // hidden folders are walked

  const auto found = discover_skills_for_executor(ExecutorType::Claudecode);
  EXPECT_EQ(found.executor, "claudecode");
  EXPECT_EQ(found.executor_label, "Claude Code");
  EXPECT_EQ(found.skills_dir, root.string());
  EXPECT_TRUE(found.skills_dir_exists);
  // A skill whose own name equals its folder's last part goes by its path: "same" in group/same is
  // listed as "group/same". The match is case-sensitive, so "Other" in group/other keeps its own
  // name. The loose SKILL.md and the inner skill add no entry.
  EXPECT_EQ(names(found), (std::vector<std::string>{".hidden/h", "group/rev", "group/same", "Other", "Outer"}));
  for (const auto& m : found.skills) {
    if (m.name == "Outer") {
      EXPECT_EQ(m.file_count, 3u);  // SKILL.md, notes.txt, inner/SKILL.md
      // The inner skill is not listed by itself, but its file still counts towards the outer one:
      // 8 bytes of "# Outer\n", 5 of notes.txt and 8 of "# Inner\n" make 21.
      EXPECT_EQ(m.total_size, 8u + 5u + 8u);
      ASSERT_TRUE(m.modified_at);
      // Twenty characters ending in Z is the length of a UTC time in whole seconds, such as
      // 2024-01-02T03:04:05Z. The value itself changes from run to run, so only its shape is
      // checked.
      EXPECT_EQ(m.modified_at->size(), 20u);
      EXPECT_EQ(m.modified_at->back(), 'Z');
    }
  }
}

TEST_F(SkillsHome, LinksAndUnreadableText) {
  const fs::path root = skills_dir(".codex");
  const fs::path elsewhere = home() / "elsewhere" / "linked";
  write_file(elsewhere / "SKILL.md", "# linked\n");
  // The root has to exist before a link can be made in it.
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere, root / "linked");  // a link to a skill is listed
  // The text holds two rules, but it is not valid UTF-8, so nothing is taken from it: the skill
  // falls back to its folder name, with an empty description and no version.
  const fs::path bad = skill(".codex", "bad", std::string("\xFF\xFE not utf-8\n---\n---\nx"));
  fs::create_symlink(bad / "SKILL.md", bad / "link.md");    // links inside are not counted
  fs::create_directory_symlink(root, root / "group-loop");  // a loop back to the root

  const auto found = discover_skills_for_executor(ExecutorType::Codex);
  // The loop back to the root must neither hang the walk nor list the same skills again as
  // group-loop/bad. The size has to be right before the first element is used below.
  ASSERT_EQ(names(found), (std::vector<std::string>{"bad", "linked"}));
  const auto& b = found.skills[0];
  EXPECT_EQ(b.description, "");
  EXPECT_EQ(b.version, std::nullopt);
  EXPECT_EQ(b.file_count, 1u);
}

TEST_F(SkillsHome, SortIsCaseInsensitiveAndStable) {
  skill(".kimi", "b1", "# Beta\n");
  skill(".kimi", "a1", "# alpha\n");
  skill(".kimi", "c1", "# Ärger\n");
  const auto found = discover_skills_for_executor(ExecutorType::Kimi);
  // A plain byte sort would put "Beta" before "alpha", because B is 0x42 and a is 0x61. "Ärger"
  // comes last since its lowercase form starts with the byte 0xC3, above every ASCII letter.
  EXPECT_EQ(names(found), (std::vector<std::string>{"alpha", "Beta", "Ärger"}));
}

TEST_F(SkillsHome, ListingCoversEveryAgentInOrder) {
  // No skill folder has been made yet, and each agent still gets its entry, with an empty list.
  const auto all = skills::list_all_skills();
  std::vector<std::string> agents;
  for (const auto& a : all) {
    agents.push_back(a.executor);
    EXPECT_FALSE(a.skills_dir_exists);
    EXPECT_TRUE(a.skills.empty());
  }
  EXPECT_EQ(agents, (std::vector<std::string>{"claudecode", "hermes", "codex", "codebuddy", "opencode", "atomcode",
                                              "kimi", "joinai"}));
  EXPECT_EQ(all[4].executor_label, "Opencode");
  // Rows come from skills, not from agents, so eight agents without skills give no rows.
  EXPECT_TRUE(skills::compare_all_skills().empty());

  set_home_dir_lookup([] { return std::optional<std::string>(); });
  // Without a home folder the listing still answers, with an empty path, while skill_content
  // reports an error in the same state.
  const auto none = skills::list_all_skills();
  EXPECT_EQ(none[0].skills_dir, "");
  EXPECT_EQ(
      json::encode(none[0]),
      R"({"executor":"claudecode","executor_label":"Claude Code","skills_dir":"","skills_dir_exists":false,"skills":[]})");
}

TEST_F(SkillsHome, ComparisonRows) {
  skill(".claude", "beta", "---\nname: beta\nversion: 2\n---\n");
  skill(".codex", "alpha-lower", "---\nname: alpha\ndescription: from codex\n---\n");
  skill(".claude", "alpha-lower", "---\nname: alpha\n---\n");
  skill(".hermes", "Alpha", "# Alpha\n");

  const auto rows = skills::compare_all_skills();
  ASSERT_EQ(rows.size(), 3u);
  // Names that differ only in case are separate rows. Rows are in byte order, unlike the listing
  // of one agent, so capitals come first.
  EXPECT_EQ(rows[0].skill_name, "Alpha");
  EXPECT_EQ(rows[1].skill_name, "alpha");
  EXPECT_EQ(rows[2].skill_name, "beta");
  // Claude's copy of alpha has no description, so the row takes the one from Codex.
  EXPECT_EQ(rows[1].description, "from codex");
  // Agents without the skill are in the row too, marked as not present.
  ASSERT_EQ(rows[2].executors.size(), 8u);
  int present = 0;
  for (const auto& [agent, p] : rows[2].executors) {
    if (p.present) {
      ++present;
      EXPECT_EQ(agent, "claudecode");
      EXPECT_EQ(p.version, std::optional<std::string>("2"));
    } else {
      EXPECT_EQ(p.version, std::nullopt);
      EXPECT_EQ(p.modified_at, std::nullopt);
    }
  }
  EXPECT_EQ(present, 1);
  const std::string text = json::encode(rows[2]);
  // The searched text stops at the opening quote of the time, which differs on each run.
  EXPECT_NE(text.find(R"("executors":{"claudecode":{"present":true,"version":"2","modified_at":")"), std::string::npos);
  // The two closing braces show that joinai is the last agent in the object.
  EXPECT_NE(text.find(R"("joinai":{"present":false,"version":null,"modified_at":null}})"), std::string::npos);
}

TEST_F(SkillsHome, ContentOfOneSkill) {
  skill(".claude", "group/review", "# Review\n");
  write_file(skills_dir(".claude") / "group/review/scripts/run.sh", "echo");

  // The agent name is matched without regard to case or outer spaces, but the answer repeats it
  // exactly as given.
  auto c = skills::skill_content(" CLAUDE ", "group/review");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->executor, " CLAUDE ");
  EXPECT_EQ(c->content, "# Review\n");
  std::set<std::string> paths;
  for (const auto& f : c->files) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"SKILL.md", "scripts/run.sh"}));

  // The empty name is the skills folder; a grouping folder has no SKILL.md of its own.
  auto root = skills::skill_content("claudecode", "");
  ASSERT_TRUE(root);
  // Files are counted at any depth: the review skill's SKILL.md and run.sh. The file "plain" is
  // written further down, as it would make this three.
  EXPECT_EQ(root->files.size(), 2u);
  auto group = skills::skill_content("claudecode", "group");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->content, "");
  ASSERT_EQ(group->files.size(), 2u);

  // A plain file: empty content and no files.
  write_file(skills_dir(".claude") / "plain", "x");
  auto plain = skills::skill_content("claudecode", "plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->files.empty());
}

TEST_F(SkillsHome, ContentErrors) {
  // The folder really exists, so the 400 for "a..b" comes from the name check and not from a
  // failed lookup.
  fs::create_directories(skills_dir(".claude") / "a..b");
  struct Case {
    const char* executor;
    const char* name;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"foo", "x", 400, "Unknown executor: foo"},
      {"claude_code", "x", 400, "Unknown executor: claude_code"},
      {"claude", "a..b", 400, std::string(skills::kInvalidSkillName)},
      {"claude", "/etc", 400, std::string(skills::kInvalidSkillName)},
      {"claude", "missing", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = skills::skill_content(c.executor, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status(), c.status) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  set_home_dir_lookup([] { return std::optional<std::string>(); });
  // Both arguments pass the checks used above, which leaves the missing home folder as the reason
  // for the error.
  auto r = skills::skill_content("claude", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No skills directory for this executor");
}

// A FIFO is never opened for a wait and a file above 50 MiB is never held: the listing, the
// comparison, the content and the export all answer (a FIFO reads as nothing, a huge SKILL.md
// as unreadable, and content and export refuse a huge file by name and size).
TEST_F(SkillsHome, FifosAndHugeFilesAreNeitherWaitedOnNorHeld) {
  const fs::path claude = skills_dir(".claude");
  make_fifo(claude / "ff" / "SKILL.md");
  skill(".claude", "piped", "---\nname: piped\n---\n");
  make_fifo(claude / "piped" / "scripts" / "pipe");
  // The name "huge" would show up in the listing if this file were read; the expected "big" proves
  // that it was not.
  const fs::path big = skill(".claude", "big", "---\nname: huge\n---\n");
  fs::resize_file(big / "SKILL.md", 60u << 20);  // sparse: no disk is used
  const fs::path heavy = skill(".claude", "heavy", "# heavy\n");
  write_file(heavy / "data.bin", "");
  // One byte past the limit, in a file other than SKILL.md, so the skill is listed as usual and
  // only its export is refused.
  fs::resize_file(heavy / "data.bin", skills::kMaxSkillFileBytes + 1);
  const std::vector<fs::path> fifos = {claude / "ff" / "SKILL.md", claude / "piped" / "scripts" / "pipe"};

  skills::ExecutorSkills listed;
  std::vector<skills::SkillComparison> compared;
  // The results start out as NotFound errors, so a call that never stored its answer fails the
  // checks below.
  Expected<skills::SkillContentResponse, http::AppError> fifo_content = unexpected(http::AppError::NotFound());
  Expected<skills::SkillContentResponse, http::AppError> huge_content = fifo_content;
  Expected<std::string, http::AppError> piped_export = unexpected(http::AppError::NotFound());
  Expected<std::string, http::AppError> heavy_export = piped_export;
  ASSERT_TRUE(finishes_without_waiting(
      [&] {
        listed = discover_skills_for_executor(ExecutorType::Claudecode);
        compared = skills::compare_all_skills();
        fifo_content = skills::skill_content("claude", "ff");
        huge_content = skills::skill_content("claude", "big");
        piped_export = skills::export_skill("claude", "piped");
        heavy_export = skills::export_skill("claude", "heavy");
      },
      fifos));

  // The huge SKILL.md is not read for the listing: the skill goes by its folder name.
  EXPECT_EQ(names(listed), (std::vector<std::string>{"big", "ff", "heavy", "piped"}));
  EXPECT_EQ(compared.size(), 4u);
  ASSERT_TRUE(fifo_content) << fifo_content.error().message();
  EXPECT_EQ(fifo_content->content, "");
  // The FIFO named SKILL.md makes ff a skill, yet it is not reported as one of its files.
  EXPECT_TRUE(fifo_content->files.empty());
  ASSERT_FALSE(huge_content);
  EXPECT_EQ(huge_content.error().status(), 400);
  EXPECT_EQ(huge_content.error().message(), "File too large: SKILL.md (62914560 bytes)");
  ASSERT_TRUE(piped_export) << piped_export.error().message();
  // A zip archive stores entry names uncompressed, so they can be searched for in the raw bytes.
  // The pipe is left out without failing the export.
  EXPECT_NE(piped_export->find("piped/SKILL.md"), std::string::npos);
  EXPECT_EQ(piped_export->find("piped/scripts/pipe"), std::string::npos);
  ASSERT_FALSE(heavy_export);
  EXPECT_EQ(heavy_export.error().status(), 400);
  EXPECT_EQ(heavy_export.error().message(), "File too large: data.bin (52428801 bytes)");
}

}  // namespace
}  // namespace zub::skills_test
