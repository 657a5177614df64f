// The session routes end to end: the zub executable started under a fixture HOME (its fresh
// database enables every agent's executor row), asked over HTTP.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sessions/session_fixture.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace zub::sessions_test {
namespace {

using nlohmann::json;

// Starts a server for each test, writes session files into that server's home and checks the
// answers to GET and DELETE requests. Files are written after the server is up, so what comes back
// reflects the disk at the time of the request. Some bodies are compared byte for byte, which
// fixes key order and written nulls; the others are parsed and probed. Deletions are checked both
// in the response and on disk, because a delete that finds nothing also answers 200.
class SessionRoutes : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, and the server's output is printed to
  // show why it did not start.
  void SetUp() override { ASSERT_TRUE(server_.ready()) << server_.output(); }
  const fs::path& home() const { return server_.home(); }
  test::HttpResponse get(const std::string& target, const test::HeaderList& headers = {}) {
    return test::http_request(server_.port(), "GET", target, headers);
  }
  test::HttpResponse del(const std::string& target, const test::HeaderList& headers = {}) {
    return test::http_request(server_.port(), "DELETE", target, headers);
  }

  test::LiveServer server_;
};

TEST_F(SessionRoutes, ListsAClaudeSessionExactly) {
  const std::string transcript = lines({
      R"({"type":"user","timestamp":"2024-05-01T10:00:00.000Z","entrypoint":"cli","message":{"content":"Fix the login page"}})",
      R"({"type":"assistant","timestamp":"2024-05-01T10:00:05.000Z","message":{"model":"m-1","usage":{"input_tokens":10,"output_tokens":20}}})",
  });
  // Guards the file_size of 250 written into the expected body below: an edit to the transcript
  // fails here first, with a clearer cause.
  ASSERT_EQ(transcript.size(), 250u);
  write_file(home() / ".claude" / "projects" / "-home-ann-app" / "s1.jsonl", transcript);
  auto r = get("/xyz/sessions");
  EXPECT_EQ(r.status, 200);
  // The status is completed because no file under .claude/sessions names s1. The missing branch
  // and version must be written as null, not left out.
  EXPECT_EQ(r.body,
            R"({"code":0,"data":{"sessions":[{"session_id":"s1","source":"claude_code","project_path":"/home/ann/app",)"
            R"("status":"completed","executor":"cli","model":"m-1","git_branch":null,"message_count":2,)"
            R"("total_input_tokens":10,"total_output_tokens":20,"first_prompt":"Fix the login page",)"
            R"("created_at":"2024-05-01T10:00:00.000Z","last_active_at":"2024-05-01T10:00:05.000Z","file_size":250,)"
            R"("version":null,"subagent_count":0}],"total":1,"page":1,"page_size":20},"message":"ok"})");
}

TEST_F(SessionRoutes, AllAgentsThroughTheRoutes) {
  // Before any store exists: an empty list and zero statistics.
  EXPECT_EQ(get("/xyz/sessions").body,
            R"({"code":0,"data":{"sessions":[],"total":0,"page":1,"page_size":20},"message":"ok"})");
  // Written after the start: nothing is cached.
  SessionHome::write_all_fixtures_into(home());
  // A second Claude session with neither times nor text. With the five fixtures it makes the total
  // of six used below.
  write_file(home() / ".claude" / "projects" / "-p" / "stats.jsonl", lines({R"({"type":"user"})"}));

  // The unknown parameter must be ignored, and the total counts all six sessions although the page
  // holds three.
  auto list = json::parse(get("/xyz/sessions?page=1&page_size=3&unknown=1").body);
  EXPECT_EQ(list["data"]["total"], 6);
  ASSERT_EQ(list["data"]["sessions"].size(), 3u);
  // s1 was last active at 10:00:06, later than the other sessions, and comes first.
  EXPECT_EQ(list["data"]["sessions"][0]["session_id"], "s1");
  // The search ignores case: QUEUED matches "queued first prompt" and leaves out the other Claude
  // session.
  auto filtered = json::parse(get("/xyz/sessions?search=QUEUED&source=claude_code").body);
  ASSERT_EQ(filtered["data"]["sessions"].size(), 1u);
  // Both filters must hold at once: a Codex session exists and an active session exists, but they
  // are not the same one.
  EXPECT_EQ(json::parse(get("/xyz/sessions?status=active&source=codex").body)["data"]["total"], 0);
  // The Codex, Hermes and AtomCode fixtures share this folder. s1 is in /home/ann/web/app and the
  // Kimi session reports just "webapp".
  EXPECT_EQ(json::parse(get("/xyz/sessions?project=%2Fhome%2Fann%2Fapp").body)["data"]["total"], 3);

  auto stats = json::parse(get("/xyz/sessions/stats").body);
  EXPECT_EQ(stats["data"]["total_sessions"], 6);
  EXPECT_EQ(stats["data"]["active_sessions"], 1);
  EXPECT_EQ(stats["data"]["by_source"]["claude_code"], 2);

  auto detail = json::parse(get("/xyz/sessions/s1").body);
  EXPECT_EQ(detail["data"]["info"]["subagent_count"], 1);
  EXPECT_EQ(detail["data"]["subagents"][0]["agent_type"], "explorer");
  EXPECT_EQ(detail["data"]["messages"].size(), 3u);
  // The route gets no hint of the agent, so an id has to be looked up across the stores.
  for (const char* id : {"0190-abc", "h1", "k1", "a1"}) {
    auto d = get(std::string("/xyz/sessions/") + id);
    EXPECT_EQ(d.status, 200) << id;
    EXPECT_EQ(json::parse(d.body)["data"]["info"]["session_id"], id);
  }
}

TEST_F(SessionRoutes, ErrorsRefusalsAndDelete) {
  SessionHome::write_all_fixtures_into(home());
  const fs::path transcript = home() / ".claude" / "projects" / kClaudeProject / "s1.jsonl";

  auto missing = get("/xyz/sessions/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":40001,"data":null,"message":"Not found"})");
  // Deleting an unknown id is a success, so a repeated delete does no harm.
  EXPECT_EQ(del("/xyz/sessions/nope").body, R"({"code":0,"data":null,"message":"ok"})");

  // Not a number, negative, empty and given twice: each is refused instead of falling back to a
  // default.
  for (const char* target :
       {"/xyz/sessions?page=x", "/xyz/sessions?page=-1", "/xyz/sessions?page_size=", "/xyz/sessions?page=1&page=2"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
  }

  // Percent-encoded separators and dot ids find and delete nothing.
  for (const char* id : {"..", "%2E%2E", "..%2F..%2Fetc", "s1%00", "%2Fs1"}) {
    EXPECT_EQ(get(std::string("/xyz/sessions/") + id).status, 404) << id;
    EXPECT_EQ(del(std::string("/xyz/sessions/") + id).status, 200) << id;
  }
  EXPECT_TRUE(fs::exists(transcript));

  // A foreign page may not delete.
  auto foreign = del("/xyz/sessions/s1", {{"Origin", "http://example.invalid"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(fs::exists(transcript));

  EXPECT_EQ(del("/xyz/sessions/s1").body, R"({"code":0,"data":null,"message":"ok"})");
  EXPECT_FALSE(fs::exists(transcript));
  // The folder with the sub-agent files goes together with the transcript.
  EXPECT_FALSE(fs::exists(transcript.parent_path() / "s1"));
  EXPECT_EQ(get("/xyz/sessions/s1").status, 404);
  // Other agents' sessions are never deleted.
  EXPECT_EQ(del("/xyz/sessions/h1").status, 200);
  EXPECT_TRUE(fs::exists(home() / ".hermes" / "sessions" / "h1.jsonl"));
}

}  // namespace
}  // namespace zub::sessions_test
