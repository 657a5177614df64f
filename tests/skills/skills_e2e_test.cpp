// The skill routes of the real executable under a fixture HOME with skills of three agents:
// listing, comparison, content, sync, export and import, the invocation log, the body limit,
// and the server answering other requests while an import runs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "skills/staging.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/skills_fixture.hpp"
#include "zip_fixture.hpp"

namespace zub::skills_test {
namespace {

using nlohmann::json;

class SkillsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.output();
    const fs::path h = server_.home();
    write_file(h / ".claude/skills/group/review/SKILL.md", "---\nname: review\ndescription: Reviews code\n---\n");
    write_file(h / ".claude/skills/group/review/scripts/run.sh", "echo review");
    write_file(h / ".claude/skills/alpha/SKILL.md", "# alpha\n");
    write_file(h / ".codex/skills/alpha/SKILL.md", "---\nversion: 1.2\n---\n# alpha\n");
    write_file(h / ".kimi/skills/Beta/SKILL.md", "# Beta\n");
  }
  test::HttpResponse call(std::string_view method, std::string_view target, std::string_view body = {},
                          const test::HeaderList& headers = {}) {
    test::HttpClient client(server_.port(), std::chrono::seconds(60));
    return client.request(method, target, headers, body);
  }
  json data(const test::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    auto doc = json::parse(r.body, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.body;
    return doc.is_discarded() ? json() : doc["data"];
  }
  fs::path home() const { return server_.home(); }

  test::LiveServer server_;
};

const test::HeaderList kJson = {{"Content-Type", "application/json"}};

TEST_F(SkillsServer, BrowseSyncExportImport) {
  auto listing = data(call("GET", "/xyz/skills"));
  ASSERT_EQ(listing.size(), 8u);
  std::vector<std::string> agents;
  for (const auto& a : listing) agents.push_back(a["executor"]);
  EXPECT_EQ(agents, (std::vector<std::string>{"claudecode", "hermes", "codex", "codebuddy", "opencode", "atomcode",
                                              "kimi", "joinai"}));
  ASSERT_EQ(listing[0]["skills"].size(), 2u);
  EXPECT_EQ(listing[0]["skills"][0]["name"], "alpha");
  EXPECT_EQ(listing[0]["skills"][1]["name"], "group/review");  // a nested skill named like its folder
  EXPECT_EQ(listing[0]["skills"][1]["description"], "Reviews code");
  EXPECT_EQ(listing[0]["skills"][1]["file_count"], 2);
  EXPECT_FALSE(listing[1]["skills_dir_exists"]);

  auto rows = data(call("GET", "/xyz/skills/compare"));
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["skill_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "alpha", "group/review"}));
  EXPECT_EQ(rows[1]["executors"]["codex"]["version"], "1.2");
  EXPECT_TRUE(rows[1]["executors"]["claudecode"]["present"]);
  EXPECT_FALSE(rows[1]["executors"]["kimi"]["present"]);

  auto content = data(call("GET", "/xyz/skills/content?executor=Claude&skill_name=group%2Freview"));
  EXPECT_EQ(content["executor"], "Claude");
  EXPECT_EQ(content["files"].size(), 2u);
  EXPECT_EQ(call("GET", "/xyz/skills/content?executor=foo&skill_name=x").body,
            R"({"code":40002,"data":null,"message":"Unknown executor: foo"})");

  auto synced =
      call("POST", "/xyz/skills/sync",
           R"({"source_executor":"claude","skill_name":"group/review","target_executors":["codex","nope"]})", kJson);
  EXPECT_EQ(data(synced),
            "Synced 'group/review' (flattened) to: codex (review) | Errors: Unknown target executor: nope");
  EXPECT_EQ(read_file(home() / ".codex/skills/review/run.sh"), "echo review");

  auto exported = call("GET", "/xyz/skills/export?executor=claudecode&skill_name=group/review");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("Content-Type"), std::optional<std::string>("application/octet-stream"));
  EXPECT_EQ(exported.header("Content-Disposition"), std::nullopt);

  auto imported = call("POST", "/xyz/skills/import?executor=kimi&skill_name=rv&flatten=false", exported.body);
  EXPECT_EQ(data(imported),
            (json{{"skill_name", "rv"}, {"imported_files", 2}, {"message", "Successfully imported 2 files"}}));
  EXPECT_EQ(read_file(home() / ".kimi/skills/rv/group/review/scripts/run.sh"), "echo review");
}

TEST_F(SkillsServer, InvocationLog) {
  auto todo = data(call("POST", "/xyz/todos", R"({"title":"T","prompt":"P"})", kJson));
  const auto todo_id = todo["id"].get<std::int64_t>();
  auto id = data(
      call("POST", "/xyz/skills/invocations",
           json{{"skill_name", "review"}, {"executor", "claudecode"}, {"todo_id", todo_id}, {"status", "ok"}}.dump(),
           kJson));
  EXPECT_EQ(id, 1);
  auto page = data(call("GET", "/xyz/skills/invocations?limit=500"));
  EXPECT_EQ(page["limit"], 100);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["todo_title"], "T");
  EXPECT_EQ(call("GET", "/xyz/skills/invocations?page=x").status, 400);
}

TEST_F(SkillsServer, ImportBoundsAndConcurrency) {
  // Over the body limit: refused before the handler, nothing created.
  auto too_big = call("POST", "/xyz/skills/import?executor=codebuddy&skill_name=big", std::string(11 << 20, 'x'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_FALSE(fs::exists(home() / ".codebuddy"));

  // A small archive that extracts to 200 MiB keeps one worker busy; other requests are answered.
  const std::string part(52'428'800, '\0');
  const std::string archive = make_zip({{"1", part}, {"2", part}, {"3", part}, {"4", part}});
  ASSERT_LT(archive.size(), 1u << 20);
  std::atomic<bool> import_done{false};
  test::HttpResponse import_answer;
  std::thread importer([&] {
    import_answer = call("POST", "/xyz/skills/import?executor=codebuddy&skill_name=bulk", archive);
    import_done = true;
  });
  // Wait until the import has begun writing, then ask for something else.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!staged_file(home() / ".codebuddy/skills", "1") && !import_done &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto other = call("GET", "/xyz/skills/invocations");
  const bool answered_during_import = !import_done;
  importer.join();
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(data(import_answer)["imported_files"], 4);
  // Writing 200 MiB takes far longer than one small request.
  EXPECT_TRUE(answered_during_import);
}

// FIFOs in the skill folders are never waited on: many requests over them at once are all
// answered, and so are the database routes.
TEST_F(SkillsServer, FifosInSkillFoldersStallNothing) {
  make_fifo(home() / ".claude/skills/ff/SKILL.md");
  make_fifo(home() / ".claude/skills/alpha/pipe");
  const std::vector<std::string> targets = {"/xyz/skills", "/xyz/skills/compare",
                                            "/xyz/skills/content?executor=claude&skill_name=ff",
                                            "/xyz/skills/export?executor=claude&skill_name=alpha"};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      test::HttpClient client(server_.port(), std::chrono::seconds(15));
      for (const auto& t : targets) answered += client.request("GET", t).status == 200;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 8 * static_cast<int>(targets.size()));
  EXPECT_EQ(call("GET", "/xyz/todos").status, 200);
  auto content = data(call("GET", "/xyz/skills/content?executor=claude&skill_name=ff"));
  EXPECT_EQ(content["content"], "");
}

// A server killed during an import leaves no file under the skill's name (a truncated file in
// place was the fault); what it and a killed sync left in staging is removed by the next start
// and never listed.
TEST_F(SkillsServer, KilledImportAndSyncLeaveNothingBehindAfterTheNextStart) {
  const std::string part(52'428'800, '\0');
  std::vector<FixtureEntry> parts(4);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].name = "part" + std::to_string(i + 1) + ".bin";
    parts[i].data = part;
  }
  const std::string archive = make_zip(parts);
  const fs::path skills = home() / ".codebuddy/skills";
  std::thread importer([&] { call("POST", "/xyz/skills/import?executor=codebuddy&skill_name=bulk", archive); });
  // Killed while the first file is being written, wherever that happens.
  const bool writing =
      test::eventually([&] { return staged_file(skills, "part1.bin") || fs::exists(skills / "bulk" / "part1.bin"); },
                       std::chrono::seconds(60), std::chrono::milliseconds(1));
  server_.kill();
  importer.join();
  ASSERT_TRUE(writing);
  EXPECT_FALSE(fs::exists(skills / "bulk"));

  // A sync killed part way left its copy beside Codex's alpha.
  write_file(home() / (".codex/skills/alpha.tmp." + std::to_string(ended_process_id())) / "SKILL.md", "# alpha\n");

  test::LiveServer again(home());
  ASSERT_TRUE(again.ready()) << again.output();
  auto leftovers = [&] {
    std::size_t n = 0;
    for (const fs::path& dir : {skills, home() / ".codex/skills"}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (skills::parse_staging_name(e.path().filename().string())) ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return leftovers() == 0; })) << leftovers();
  test::HttpClient client(again.port(), std::chrono::seconds(30));
  auto listed = data(client.request("GET", "/xyz/skills"));
  std::map<std::string, std::size_t> counts;
  for (const auto& agent : listed) counts[agent["executor"].get<std::string>()] = agent["skills"].size();
  EXPECT_EQ(counts["codebuddy"], 0u);
  EXPECT_EQ(counts["codex"], 1u);
}

}  // namespace
}  // namespace zub::skills_test
