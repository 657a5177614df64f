/*
 * Runs sync_skill and remove_stale_staging on real folders in a temporary home and checks the
 * returned text or status together with what is left on disk. The fixture lays out one nested
 * skill in the .claude folder before each test. A test may add files or links of its own, syncs
 * the skill to other agents by name, and usually reads the target back with tree().
 */
#include "skills/sync.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "skills/discovery.hpp"
#include "skills/skill_name.hpp"
#include "skills/staging.hpp"
#include "support/skills_fixture.hpp"

namespace zub::skills_test {
namespace {

using skills::sync_skill;
using skills::SyncRequest;

class SyncTest : public SkillsHome {
 protected:
  // group/review in Claude Code's folder, with files at three depths.
  void SetUp() override {
    SkillsHome::SetUp();
    const fs::path src = skill(".claude", "group/review", "# Review\n");
    write_file(src / "scripts" / "run.sh", "echo run");
    write_file(src / "scripts" / "deep" / "data.txt", "data");
    write_file(src / ".hidden", "h");
  }
};

TEST_F(SyncTest, FlattensIntoEachTargetAndReportsPerTarget) {
  auto r = sync_skill(SyncRequest{"claude", "group/review", {"codex", "nope", " KIMI "}});
  ASSERT_TRUE(r) << r.error().message();
  // Target names match regardless of case and outer spaces but are echoed as given, hence the
  // doubled spaces around KIMI. An unknown target only adds to the error part as long as another
  // one succeeds.
  EXPECT_EQ(*r,
            "Synced 'group/review' (flattened) to: codex (review),  KIMI  (review) | Errors: Unknown target "
            "executor: nope");
  // Only base names survive: scripts/deep/data.txt arrives as data.txt.
  const std::map<std::string, std::string> flat = {
      {".hidden", "h"}, {"SKILL.md", "# Review\n"}, {"data.txt", "data"}, {"run.sh", "echo run"}};
  EXPECT_EQ(tree(skills_dir(".codex") / "review"), flat);
  EXPECT_EQ(tree(skills_dir(".kimi") / "review"), flat);
  // No temporary or set-aside folders stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(skills_dir(".codex")), fs::directory_iterator()), 1);
}

TEST_F(SyncTest, ReplacesAnExistingFolderEntirely) {
  write_file(skills_dir(".codex") / "review" / "old-only.txt", "old");
  ASSERT_TRUE(sync_skill(SyncRequest{"claude", "group/review", {"codex"}}));
  EXPECT_FALSE(fs::exists(skills_dir(".codex") / "review" / "old-only.txt"));
  EXPECT_TRUE(fs::exists(skills_dir(".codex") / "review" / "run.sh"));
}

TEST_F(SyncTest, FailedReplacementKeepsTheOldCopy) {
  write_file(skills_dir(".codex") / "review" / "old-only.txt", "old");
  // A dangling link in the source makes the copy fail part way.
  fs::create_symlink(home() / "nowhere", skills_dir(".claude") / "group/review/broken");
  auto r = sync_skill(SyncRequest{"claude", "group/review", {"codex"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 500);
  // rfind with position 0 is a prefix test, so the message may go on after the system error.
  EXPECT_EQ(r.error().message().rfind("Failed to sync to codex: No such file or directory (os error 2)", 0), 0u)
      << r.error().message();
  EXPECT_EQ(tree(skills_dir(".codex") / "review"), (std::map<std::string, std::string>{{"old-only.txt", "old"}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(skills_dir(".codex")), fs::directory_iterator()), 1);
}

TEST_F(SyncTest, SameNameFilesCollideAndOwnAgentIsFlattened) {
  write_file(skills_dir(".claude") / "solo" / "a" / "x.txt", "1");
  write_file(skills_dir(".claude") / "solo" / "b" / "x.txt", "2");
  write_file(skills_dir(".claude") / "solo" / "SKILL.md", "# solo\n");
  // Source and target are the same folder here, so the files must be read before the old folder
  // goes away.
  ASSERT_TRUE(sync_skill(SyncRequest{"claudecode", "solo", {"claude"}}));
  auto files = tree(skills_dir(".claude") / "solo");
  EXPECT_EQ(files.size(), 2u);  // SKILL.md and one x.txt
  // Folder order is unspecified, so the test leaves open which x.txt wins and does not check its
  // content.
  EXPECT_TRUE(files.count("x.txt"));
}

TEST_F(SyncTest, AnswersWithoutSuccess) {
  // With no target reached, the unknown name that was a mere note in the first test turns the
  // whole call into an error.
  auto unknown = sync_skill(SyncRequest{"claude", "group/review", {"nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status(), 500);
  EXPECT_EQ(unknown.error().message(), "Unknown target executor: nope");

  auto none = sync_skill(SyncRequest{"claude", "group/review", {}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "Synced 'group/review' (flattened) to: ");

  // A regular file under the skill's name is not reported as missing; the copy fails for each
  // target, and the messages are joined with a semicolon.
  write_file(skills_dir(".claude") / "plain", "x");
  auto plain = sync_skill(SyncRequest{"claude", "plain", {"codex", "kimi"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(
      plain.error().message(),
      "Failed to sync to codex: Not a directory (os error 20); Failed to sync to kimi: Not a directory (os error 20)");
}

TEST_F(SyncTest, RefusalsChangeNothing) {
  struct Case {
    SyncRequest request;
    int status;
  };
  // Malformed names and the unaccepted agent spelling give 400; a well-formed name with no folder
  // gives 404.
  const std::vector<Case> cases = {
      {{"claude_code", "group/review", {"codex"}}, 400},
      {{"claude", "../x", {"codex"}}, 400},
      {{"claude", "/group", {"codex"}}, 400},
      {{"claude", "", {"codex"}}, 400},
      {{"claude", "group/", {"codex"}}, 400},
      {{"claude", ".", {"codex"}}, 400},
      {{"claude", "missing", {"codex"}}, 404},
  };
  for (const auto& c : cases) {
    auto r = sync_skill(c.request);
    ASSERT_FALSE(r) << c.request.skill_name;
    EXPECT_EQ(r.error().status(), c.status) << c.request.skill_name;
  }
  EXPECT_FALSE(fs::exists(skills_dir(".codex")));
}

TEST_F(SyncTest, LinkLoopInsideTheSkillEnds) {
  fs::create_directory_symlink(skills_dir(".claude") / "group/review",
                               skills_dir(".claude") / "group/review/scripts/loop");
  auto r = sync_skill(SyncRequest{"claude", "group/review", {"codex"}});
  ASSERT_TRUE(r) << r.error().message();
  // Flattening folds repeated files into the same names, so a second walk would not raise this
  // count. That the call returns at all is what shows the loop ends.
  EXPECT_EQ(tree(skills_dir(".codex") / "review").size(), 4u);
}

// What a killed sync or import leaves behind: never listed as a skill, and cleaned at the next
// start once its process is gone (a folder moved aside goes back when nothing replaced it).
TEST_F(SyncTest, LeftoverStagingIsNeverListedAndIsCleanedOnceItsProcessIsGone) {
  const fs::path codex = skills_dir(".codex");
  const std::string dead = std::to_string(ended_process_id());
  const std::string alive = std::to_string(::getpid());
  skill(".codex", "review", "body\n");
  skill(".codex", "review.tmp." + dead, "body\n");                // half a sync copy
  skill(".codex", ".import." + dead + ".0", "body\n");            // half an import
  skill(".codex", "gone.old." + dead, "---\nname: gone\n---\n");  // moved aside, nothing in its place
  skill(".codex", "kept", "new\n");
  skill(".codex", "kept.old." + dead, "old\n");    // moved aside, the copy is in place
  skill(".codex", "busy.tmp." + alive, "body\n");  // a sync still at work
  skill(".codex", "notes.tmp.v2", "body\n");

  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& s : skills::discover_skills_for_executor(ExecutorType::Codex).skills) out.push_back(s.name);
    return out;
  };
  // gone.old is hidden despite its valid SKILL.md, while notes.tmp.v2 is listed because v2 is no
  // process number.
  EXPECT_EQ(listed(), (std::vector<std::string>{"kept", "notes.tmp.v2", "review"}));

  // The four are review.tmp, .import, gone.old and kept.old with the ended process id; the one
  // moved back to gone counts too.
  EXPECT_EQ(skills::remove_stale_staging(codex), 4u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(codex)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"busy.tmp." + alive, "gone", "kept", "notes.tmp.v2", "review"}));
  // The new text shows that the set-aside copy was dropped, not moved over its replacement.
  EXPECT_EQ(read_file(codex / "kept" / "SKILL.md"), "new\n");
  EXPECT_EQ(listed(), (std::vector<std::string>{"gone", "kept", "notes.tmp.v2", "review"}));
}

}  // namespace
}  // namespace zub::skills_test
