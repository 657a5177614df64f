// A temporary HOME with the agents' session stores, for the session reader and route tests:
// file writers and the small per-agent fixtures whose listing and detail the tests check.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace zub::sessions_test {

namespace fs = std::filesystem;

// Builds session stores on disk from literal text. The per-agent functions return whole
// transcripts made with lines(), and write_all_fixtures_into places each one, through write_file,
// at the path its agent's reader looks in. The contents include decoy lines and files that readers
// must pass over. Expected counts, times and prompts in the tests are derived from these texts, so
// an edit here changes results there.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, so file sizes equal the string sizes the tests compare
  // with. The stream closes on return, so a scan started afterwards sees the complete file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Lines joined with "\n", with a final "\n".
inline std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Readers turn the dashes into slashes and report this as /home/ann/web/app.
inline const char* const kClaudeProject = "-home-ann-web-app";

// Three of the six lines are messages. The queue line supplies the first prompt and the start
// time, the bare assistant line has no message and is not counted, and the summary has the latest
// time but must not move the last activity.
inline std::string claude_s1() {
  return lines({
      R"({"type":"queue-operation","operation":"enqueue","timestamp":"2024-05-01T09:59:59.000Z","content":"queued first prompt"})",
      R"({"type":"user","timestamp":"2024-05-01T10:00:00.000Z","gitBranch":"main","version":"1.2.3","entrypoint":"cli","message":{"role":"user","content":"Fix the login page"}})",
      R"({"type":"assistant","timestamp":"2024-05-01T10:00:05.000Z","message":{"model":"m-1","usage":{"input_tokens":10,"output_tokens":20},"content":[{"type":"text","text":"ignored"}]}})",
      R"({"type":"user","timestamp":"2024-05-01T10:00:06.000Z","message":{"content":[{"type":"tool_result","content":"x"},{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
      R"({"type":"assistant"})",
      R"({"type":"summary","timestamp":"2024-05-01T11:00:00.000Z"})",
  });
}

// The meta line supplies id, folder, version and model. The closing token_count event is no
// message, yet its time is the last activity.
inline std::string codex_rollout() {
  return lines({
      R"({"timestamp":"2024-05-01T10:00:00.000Z","type":"session_meta","payload":{"id":"0190-abc","cwd":"/home/ann/app","cli_version":"0.9.0","model_provider":"openai"}})",
      R"({"timestamp":"2024-05-01T10:00:01.000Z","type":"event_msg","payload":{"type":"message","message":{"role":"user","content":"hello"}}})",
      R"({"timestamp":"2024-05-01T10:00:02.000Z","type":"event_msg","payload":{"type":"message","message":{"role":"assistant","content":"hi"}}})",
      R"({"timestamp":"2024-05-01T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count"}})",
  });
}

// The project path is found just inside the tool call's arguments, and the model just on the
// assistant line.
inline std::string hermes_h1() {
  return lines({
      R"({"role":"session_meta","timestamp":"2024-05-01T10:00:00"})",
      R"({"role":"user","content":"do it","timestamp":"2024-05-01T10:00:01","tool_calls":[{"function":{"arguments":{"cwd":"/home/ann/app"}}}]})",
      R"({"role":"assistant","content":"done","model":"h-1","timestamp":"2024-05-01T10:00:02"})",
      R"({"role":"tool","timestamp":"2024-05-01T10:00:03"})",
  });
}

// Neither line names a project; readers take it from the folder that holds the session's own
// folder.
inline std::string kimi_k1() {
  return lines({
      R"({"role":"user","content":"hello","timestamp":"2024-05-01T10:00:00Z"})",
      R"({"role":"assistant","content":"hi","model":"k-2","timestamp":"2024-05-01T10:00:01Z"})",
  });
}

// The creation time is in seconds since 1970: 1714521600 is midnight UTC on 1 May 2024.
inline const char* const kAtomA1 =
    R"({"id":"a1","working_dir":"/home/ann/app","created_at":1714521600,"messages":[{"role":"User","content":{"Text":"hi"}},{"role":"Assistant","content":{"Text":"hello"}}]})";

// Base for reader tests. GoogleTest builds a new fixture object for each test, so files written or
// deleted by one test go into that test's own TempDir.
class SessionHome : public ::testing::Test {
 protected:
  const fs::path& home() const { return home_.path; }
  fs::path claude_projects() const { return home() / ".claude" / "projects"; }
  fs::path codex_day() const { return home() / ".codex" / "sessions" / "2024" / "05" / "01"; }
  fs::path codex_file() const { return codex_day() / "rollout-2024-05-01T10-00-00-0190-abc.jsonl"; }

  // One fixture session per agent, as in the notes on the session browser.
  void write_all_fixtures() { write_all_fixtures_into(home()); }

 public:
  // Static and public so that the route tests, whose home belongs to the server they start, can
  // fill it without deriving from this class.
  static void write_all_fixtures_into(const fs::path& home) {
    const fs::path project = home / ".claude" / "projects" / kClaudeProject;
    write_file(project / "s1.jsonl", claude_s1());
    write_file(project / "s1" / "subagents" / "a.meta.json", R"({"agentType":"explorer","description":"search code"})");
    // This file and the next are decoys: a sub-agent is described by a name ending in .meta.json.
    write_file(project / "s1" / "subagents" / "b.json", R"({"agentType":"no"})");
    write_file(project / "s1" / "subagents" / "c.meta.txt", R"({"agentType":"no"})");
    // Marks s1 as active; without such an entry a Claude session is listed as completed.
    write_file(home / ".claude" / "sessions" / "123.json", R"({"sessionId":"s1"})");
    write_file(home / ".codex" / "sessions" / "2024" / "05" / "01" / "rollout-2024-05-01T10-00-00-0190-abc.jsonl",
               codex_rollout());
    write_file(home / ".hermes" / "sessions" / "h1.jsonl", hermes_h1());
    write_file(home / ".kimi" / "sessions" / "webapp" / "k1" / "context.jsonl", kimi_k1());
    write_file(home / ".kimi" / "sessions" / "webapp" / "k1" / "state.json", R"({"custom_title":"My title"})");
    write_file(home / ".atomcode" / "sessions" / "any" / "a1.json", kAtomA1);
  }

 protected:
  test::TempDir home_;
};

}  // namespace zub::sessions_test
