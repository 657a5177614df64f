/*
 * Exercises the startup and editing operations of the executors table and reads the result back
 * through plain SQL or the library's own getters. Startup is tried as migration from configured
 * paths first and default seeding second, and whichever finds the table empty fills it, so the
 * second call has nothing to do. Backfilling and updating are then checked for what they leave
 * alone as much as for what they write. Column values are compared as strings joined with '|', in
 * id order.
 */
#include <gtest/gtest.h>

#include "db/executor_config.hpp"
#include "db/ops_fixture.hpp"
#include "models/executor_paths.hpp"

namespace zub::db_test {
namespace executor_ops_test {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class ExecutorOps : public OpsTest {
 protected:
  std::vector<std::string> rows() {
    return raw().rows("SELECT id, name, path, enabled, display_name, session_dir FROM executors ORDER BY id");
  }
};

TEST_F(ExecutorOps, FreshDatabaseGetsTheConfiguredPathsOnce) {
  ExecutorPaths paths;
  paths.claude_code = "/opt/bin/claude";
  paths.kimi = "my-kimi";
  CaptureStdout();
  ASSERT_TRUE(db::migrate_from_config(db(), paths));
  ASSERT_TRUE(db::seed_default_executors(db()));
  std::string out = GetCapturedStdout();
  // Migration writes a row for every executor, not just the two configured ones: the other six
  // keep their default paths. Display names and session folders do not come from the
  // configuration.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "1|claude_code|/opt/bin/claude|1|Claude Code|~/.claude",
                        "2|joinai|joinai|1|JoinAI|",
                        "3|codebuddy|codebuddy|1|CodeBuddy|~/.codebuddy",
                        "4|opencode|opencode|1|Opencode|~/.opencode",
                        "5|atomcode|atomcode|1|AtomCode|~/.atomcode",
                        "6|hermes|hermes|1|Hermes|~/.hermes",
                        "7|kimi|my-kimi|1|Kimi|~/.kimi",
                        "8|codex|codex|1|Codex|~/.codex",
                    }));
  EXPECT_NE(out.find("INFO zub::db::executor_config: Migrated executor paths from config.yaml to database"),
            std::string::npos)
      << out;
  // The seeding call succeeded but printed nothing, because the migration before it had already
  // filled the table.
  EXPECT_EQ(out.find("Seeded"), std::string::npos) << out;
  // One distinct created_at, equal to updated_at, shows that the rows of a migration share a
  // single timestamp.
  EXPECT_EQ(raw().one("SELECT COUNT(DISTINCT created_at), MIN(created_at = updated_at) FROM executors"), "1|1");

  // Later starts change nothing.
  paths.codex = "/elsewhere/codex";
  ASSERT_TRUE(db::migrate_from_config(db(), paths));
  EXPECT_EQ(raw().one("SELECT path FROM executors WHERE name = 'codex'"), "codex");
}

TEST_F(ExecutorOps, SeedingFillsOnlyAnEmptyTable) {
  CaptureStdout();
  ASSERT_TRUE(db::seed_default_executors(db()));
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Seeded default executors into database"), std::string::npos) << out;
  auto all = db::get_executors(db());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 8u);
  EXPECT_EQ((*all)[0].path, "claude");
  EXPECT_EQ((*all)[7].name, "codex");

  // One row left of eight is enough to count as filled, so rows a user deleted do not come back at
  // the next start.
  raw().exec("DELETE FROM executors WHERE name <> 'kimi'");
  ASSERT_TRUE(db::migrate_from_config(db(), ExecutorPaths{}));
  ASSERT_TRUE(db::seed_default_executors(db()));
  EXPECT_EQ(raw().one("SELECT COUNT(*) FROM executors"), "1");
}

TEST_F(ExecutorOps, BackfillGivesEmptySessionFoldersTheirDefault) {
  // The hermes row has a NULL updated_at and stays empty although hermes has a default folder,
  // while opencode after it is still filled, so one skipped row does not end the pass. The joinai
  // default is itself empty, and mystery has none. Filled rows keep their old updated_at.
  raw().exec(
      "INSERT INTO executors (name, path, session_dir, updated_at) VALUES"
      " ('codex', 'codex', '', 'u1'), ('joinai', 'joinai', '', 'u2'), ('mystery', 'm', '', 'u3'),"
      " ('kimi', 'kimi', '/mine', 'u4'), ('hermes', 'hermes', '', NULL), ('opencode', 'opencode', '', 'u6')");
  ASSERT_TRUE(db::backfill_session_dir(db()));
  EXPECT_EQ(raw().rows("SELECT name, session_dir, updated_at FROM executors ORDER BY id"),
            (std::vector<std::string>{"codex|~/.codex|u1", "joinai||u2", "mystery||u3", "kimi|/mine|u4", "hermes||NULL",
                                      "opencode|~/.opencode|u6"}));
}

TEST_F(ExecutorOps, UpdateWritesOnlyTheGivenColumns) {
  ASSERT_TRUE(db::seed_default_executors(db()));
  raw().exec("UPDATE executors SET updated_at = 'old'");
  // An empty string is a value to write, whereas nullopt leaves the column as it is.
  ASSERT_TRUE(db::update_executor(db(), "codex", std::string(""), std::nullopt, std::nullopt, std::nullopt));
  auto codex = db::get_executor_by_name(db(), "codex");
  ASSERT_TRUE(codex && *codex);
  EXPECT_EQ((*codex)->path, "");
  EXPECT_TRUE((*codex)->enabled);
  EXPECT_EQ((*codex)->display_name, "Codex");
  EXPECT_EQ((*codex)->session_dir, "~/.codex");
  EXPECT_NE((*codex)->updated_at, "old");

  ASSERT_TRUE(db::update_executor(db(), "kimi", std::nullopt, false, std::string("K"), std::string("/k")));
  EXPECT_EQ(raw().one("SELECT path, enabled, display_name, session_dir FROM executors WHERE name = 'kimi'"),
            "kimi|0|K|/k");

  auto before = rows();
  // Names match by exact case, so "Codex" finds no row. That is still a success, and the caller
  // cannot tell it from a real update by the result.
  EXPECT_EQ(outcome(db::update_executor(db(), "Codex", std::string("x"), true, std::nullopt, std::nullopt)), "ok");
  EXPECT_EQ(rows(), before);
  // The lookup of an unknown name succeeds too and holds an empty optional, hence the single
  // dereference.
  EXPECT_FALSE(*db::get_executor_by_name(db(), "Codex"));
}

TEST_F(ExecutorOps, EnabledRowsInIdOrder) {
  ASSERT_TRUE(db::seed_default_executors(db()));
  ASSERT_TRUE(db::update_executor(db(), "joinai", std::nullopt, false, std::nullopt, std::nullopt));
  ASSERT_TRUE(db::update_executor(db(), "hermes", std::nullopt, false, std::nullopt, std::nullopt));
  auto enabled = db::get_enabled_executors(db());
  ASSERT_TRUE(enabled);
  std::vector<std::string> names;
  for (const auto& e : *enabled) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"claude_code", "codebuddy", "opencode", "atomcode", "kimi", "codex"}));

  raw().exec("UPDATE executors SET enabled = 0");
  enabled = db::get_enabled_executors(db());
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(enabled->empty());
}

}  // namespace executor_ops_test
}  // namespace zub::db_test
