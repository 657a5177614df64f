// The five agent readers over fixture HOMEs: each listing and detail from the notes' fixtures,
// and the edge cases where a reader's rules are easy to get wrong.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/json_codec.hpp"
#include "sessions/atomcode.hpp"
#include "sessions/claude_code.hpp"
#include "sessions/codex.hpp"
#include "sessions/hermes.hpp"
#include "sessions/kimi.hpp"
#include "sessions/session_files.hpp"
#include "sessions/session_fixture.hpp"

namespace zub::sessions_test {
namespace {

using namespace zub::session;

// Writes session files under a temporary home, runs one agent's scanner or detail getter over them
// and compares the records that come back. Scanners append to the vector they are given, so this
// wrapper starts each scan with an empty one. Tests begin with the shared fixtures, or with an
// empty home, and add the odd files they need. Directory order is not fixed, so tests that look
// into several sessions first put the list into a map by id. They assert its size before indexing,
// because a lookup of a missing id would insert an empty record.
std::vector<SessionInfo> scan(void (*scanner)(const fs::path&, std::vector<SessionInfo>&), const fs::path& home) {
  std::vector<SessionInfo> out;
  scanner(home, out);
  return out;
}

using ReadersTest = SessionHome;

// The creation time and first prompt come from the queue line that precedes the first user
// message. Three messages count: the bare assistant line without a message does not, and the later
// summary at 11:00 does not move the last activity past 10:00:06.
TEST_F(ReadersTest, ClaudeListingFoldsTheTranscript) {
  write_all_fixtures();
  auto list = scan(scan_claude_code, home());
  ASSERT_EQ(list.size(), 1u);
  auto doc = nlohmann::json::parse(json::encode(list[0]));
  // Parsed documents compare without regard to member order, so the order is checked separately on
  // the encoded text below. The listing leaves subagent_count at 0 although the fixture has one
  // sub-agent; the detail is what counts them.
  EXPECT_EQ(doc,
            nlohmann::json::parse(R"({"session_id":"s1","source":"claude_code","project_path":"/home/ann/web/app",
    "status":"active","executor":"cli","model":"m-1","git_branch":"main","message_count":3,"total_input_tokens":10,
    "total_output_tokens":20,"first_prompt":"queued first prompt","created_at":"2024-05-01T09:59:59.000Z",
    "last_active_at":"2024-05-01T10:00:06.000Z","file_size":)" +
                                  std::to_string(claude_s1().size()) + R"(,"version":"1.2.3","subagent_count":0})"));
  // Keys in the record's order, nulls written.
  EXPECT_EQ(json::encode(list[0]).rfind(R"({"session_id":"s1","source":"claude_code",)", 0), 0u);
}

TEST_F(ReadersTest, ClaudeListingFollowsEveryChangeToATranscript) {
  // Listings keep what they read per file version; each kind of change must still be seen.
  write_all_fixtures();
  const fs::path file = claude_projects() / kClaudeProject / "s1.jsonl";
  // This first scan must come before the changes: it gives the reader an earlier version of the
  // file that later scans could wrongly serve again.
  ASSERT_EQ(scan(scan_claude_code, home()).at(0).message_count, 3u);

  // The appended line is a user message with the latest timestamp, so both the count (3 to 4) and
  // the last activity must move.
  write_file(file, claude_s1() +
                       R"({"type":"user","timestamp":"2024-05-01T10:00:09.000Z","message":{"content":"more"}})"
                       "\n");
  auto list = scan(scan_claude_code, home());
  EXPECT_EQ(list.at(0).message_count, 4u);
  EXPECT_EQ(list.at(0).last_active_at, "2024-05-01T10:00:09.000Z");

  // Same size, other bytes, another modification time.
  std::string same_size = claude_s1();
  // Both phrases are 19 characters long, so the text keeps the length that claude_s1() has.
  same_size.replace(same_size.find("queued first prompt"), 19, "QUEUED FIRST PROMPT");
  write_file(file, same_size);
  // The first entry is the access time, left alone; the second sets the modification time to a
  // fixed second and nanosecond, so the test does not depend on how finely the clock ticks between
  // two writes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(scan(scan_claude_code, home()).at(0).first_prompt, "QUEUED FIRST PROMPT");

  // Replaced by another file under the same name (a new inode).
  const fs::path other = file.parent_path() / "tmp.swap";
  // Both files exist until the rename, which is what guarantees a different inode. Keeping the new
  // one in the same folder keeps the rename within one file system.
  write_file(other, claude_s1());
  ::rename(other.c_str(), file.c_str());
  EXPECT_EQ(scan(scan_claude_code, home()).at(0).first_prompt, "queued first prompt");
}

TEST_F(ReadersTest, ClaudeDetailHasMessagesAndSubAgents) {
  write_all_fixtures();
  auto d = get_claude_detail(home(), "s1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->messages.size(), 3u);
  EXPECT_EQ(d->messages[0].content_preview, "Fix the login page");
  EXPECT_EQ(d->messages[0].model, std::nullopt);
  EXPECT_EQ(d->messages[1].role, "assistant");
  // The assistant's content does hold a text block ("ignored"), yet its preview stays empty.
  EXPECT_EQ(d->messages[1].content_preview, "");
  EXPECT_EQ(d->messages[1].model, "m-1");
  EXPECT_EQ(d->messages[1].input_tokens, 10u);
  EXPECT_EQ(d->messages[1].output_tokens, 20u);
  // From a user's block list the text blocks are joined with a newline and the tool result is
  // dropped.
  EXPECT_EQ(d->messages[2].content_preview, "a\nb");
  // Of the three files in the subagents folder just a.meta.json qualifies; b.json and c.meta.txt
  // have the wrong endings.
  ASSERT_EQ(d->subagents.size(), 1u);
  EXPECT_EQ(d->subagents[0], (SubAgentInfo{"explorer", "search code", 0}));
  EXPECT_EQ(d->info.subagent_count, 1u);
  EXPECT_EQ(d->info.status, "active");
  EXPECT_FALSE(get_claude_detail(home(), "nope"));
}

TEST_F(ReadersTest, ClaudeEdgeCases) {
  // The folder name has no leading dash, yet the project path is expected as "/tmp/x": dashes
  // become slashes and a leading slash is supplied.
  const fs::path p = claude_projects() / "tmp-x";
  const std::string long_prompt(250, 'x');
  // First user line carries only tool results: the first prompt is frozen as "".
  write_file(p / "tools.jsonl",
             lines({R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})",
                    R"({"type":"user","message":{"content":"later"}})"}));
  write_file(p / "long.jsonl", lines({R"({"type":"user","message":{"content":")" + long_prompt + R"("}})"}));
  write_file(p / "other.jsonl", lines({R"({"type":"summary","timestamp":"t"})", "not json", R"({"type":5})"}));
  // Fractional, negative and too large token counts are not added; a truncated last line is skipped.
  write_file(
      p / "tokens.jsonl",
      lines({R"({"type":"assistant","message":{"usage":{"input_tokens":1.0,"output_tokens":-1}}})",
             R"({"type":"assistant","message":{"usage":{"input_tokens":18446744073709551616,"output_tokens":7}}})"}) +
          R"({"type":"assistant","message":{"usage":{"input_tokens":5)");
  // One bad line spoils the whole transcript: the valid user line before it is not counted either,
  // and the detail is refused.
  write_file(p / "bad-utf8.jsonl", lines({R"({"type":"user","message":{"content":"hi"}})", "\xff\xfe"}));
  write_file(claude_projects() / "memory" / "hidden.jsonl", lines({R"({"type":"user"})"}));
  write_file(claude_projects() / ".dot" / "hidden2.jsonl", lines({R"({"type":"user"})"}));
  // The suffix is matched with its case, so this file is not a session.
  write_file(p / "notes.JSONL", "");

  std::map<std::string, SessionInfo> by_id;
  for (auto& s : scan(scan_claude_code, home())) by_id[s.session_id] = s;
  // These are tools, long, other, tokens and bad-utf8. The two hidden files are left out because
  // of their folders, memory and .dot.
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["tools"].first_prompt, "");
  EXPECT_EQ(by_id["tools"].message_count, 2u);
  EXPECT_EQ(by_id["tools"].project_path, "/tmp/x");
  // The listing cuts the 250 characters to 200 and adds three dots; the detail checked further
  // down keeps all 250.
  EXPECT_EQ(by_id["long"].first_prompt, std::string(200, 'x') + "...");
  const auto& other = by_id["other"];
  EXPECT_EQ(other.message_count, 0u);
  EXPECT_EQ(other.model, "-");
  EXPECT_EQ(other.executor, "unknown");
  // The summary line does have a timestamp, but a session without messages takes no creation time
  // from it.
  EXPECT_EQ(other.created_at, std::nullopt);
  EXPECT_EQ(other.first_prompt, std::nullopt);
  EXPECT_EQ(by_id["tokens"].total_input_tokens, 0u);
  // The second line's input count, 2^64, does not fit and is dropped, while the 7 beside it is
  // still added: a bad number does not discard its line.
  EXPECT_EQ(by_id["tokens"].total_output_tokens, 7u);
  EXPECT_EQ(by_id["tokens"].message_count, 2u);
  // Not UTF-8: listed, as an empty session.
  EXPECT_EQ(by_id["bad-utf8"].message_count, 0u);
  EXPECT_GT(by_id["bad-utf8"].file_size, 0u);
  EXPECT_FALSE(get_claude_detail(home(), "bad-utf8"));

  auto d = get_claude_detail(home(), "long");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages[0].content_preview, long_prompt);
  // Project folders skipped by the listing still serve the detail.
  EXPECT_TRUE(get_claude_detail(home(), "hidden"));
  EXPECT_TRUE(get_claude_detail(home(), "hidden2"));
}

TEST_F(ReadersTest, ClaudeDeleteRemovesOnlyTheSession) {
  write_all_fixtures();
  const fs::path project = claude_projects() / kClaudeProject;
  write_file(project / "s2.jsonl", lines({R"({"type":"user"})"}));
  write_file(home() / "outside" / "keep.txt", "keep");
  // The link sits inside the folder to be deleted and points out of it. Removal has to take the
  // link itself and not walk into the target, or keep.txt would be lost.
  fs::create_symlink(home() / "outside", project / "s1" / "link");
  EXPECT_TRUE(delete_claude_session(home(), "s1"));
  EXPECT_FALSE(fs::exists(project / "s1.jsonl"));
  EXPECT_FALSE(fs::exists(project / "s1"));
  EXPECT_TRUE(fs::exists(project / "s2.jsonl"));
  EXPECT_TRUE(fs::exists(home() / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(home() / ".claude" / "sessions" / "123.json"));
  // Without a session folder only the transcript goes.
  EXPECT_TRUE(delete_claude_session(home(), "s2"));
  EXPECT_FALSE(fs::exists(project / "s2.jsonl"));
  // The session is gone by now, so a second delete reports false.
  EXPECT_FALSE(delete_claude_session(home(), "s2"));
  EXPECT_TRUE(fs::exists(project));
}

TEST_F(ReadersTest, CodexListingAndDetail) {
  write_all_fixtures();
  auto list = scan(scan_codex, home());
  ASSERT_EQ(list.size(), 1u);
  const auto& s = list[0];
  EXPECT_EQ(s.session_id, "0190-abc");
  EXPECT_EQ(s.project_path, "/home/ann/app");
  // The value is the model_provider of the meta line.
  EXPECT_EQ(s.model, "openai");
  EXPECT_EQ(s.version, "0.9.0");
  EXPECT_EQ(s.message_count, 2u);
  EXPECT_EQ(s.first_prompt, "hello");
  EXPECT_EQ(s.created_at, "2024-05-01T10:00:00.000Z");
  // This is the time of the token_count event, which moves the last activity without counting as a
  // message.
  EXPECT_EQ(s.last_active_at, "2024-05-01T10:00:03.000Z");

  // The first id is the one in the meta line; the second appears just in the file name. Both open
  // the same file, and the record carries the id that was asked for, not the one from the meta
  // line.
  for (const char* id : {"0190-abc", "10-00-00"}) {
    auto d = get_codex_detail(home(), id);
    ASSERT_TRUE(d) << id;
    EXPECT_EQ(d->info.session_id, id);
    ASSERT_EQ(d->messages.size(), 2u);
    EXPECT_EQ(d->messages[0].model, std::nullopt);
    EXPECT_EQ(d->messages[1].model, "openai");
  }
  EXPECT_FALSE(get_codex_detail(home(), "zzz"));
}

TEST_F(ReadersTest, CodexEdgeCases) {
  // No meta line: named after the file; an assistant message before any meta carries "".
  write_file(
      codex_day() / "rollout-x.jsonl.jsonl",
      lines(
          {R"({"timestamp":"t1","type":"event_msg","payload":{"type":"message","message":{"role":"assistant","content":"a"}}})",
           R"({"timestamp":"t2","type":"event_msg","payload":{"type":"message","message":{"role":"user","content":""}}})",
           R"({"timestamp":"t3","type":"event_msg","payload":{"type":"message","message":{"role":"user","content":"second"}}})"}));
  // Not listed: wrong names or depth.
  write_file(codex_day() / "rollout-y.json", "");
  write_file(codex_day() / "Rollout-z.jsonl", "");
  // One level too high: the file lies in the month folder instead of a day folder.
  write_file(codex_day().parent_path() / "rollout-month.jsonl", "");
  // A link back up the tree ends there.
  fs::create_symlink(home() / ".codex" / "sessions", codex_day() / "loop");
  auto list = scan(scan_codex, home());
  ASSERT_EQ(list.size(), 1u);
  // Both .jsonl endings are taken off the name.
  EXPECT_EQ(list[0].session_id, "rollout-x");
  EXPECT_EQ(list[0].model, "");
  EXPECT_EQ(list[0].project_path, "");
  EXPECT_EQ(list[0].version, std::nullopt);
  // The lines have timestamps, t1 to t3, but the creation time is not taken from them when there
  // is no meta line.
  EXPECT_EQ(list[0].created_at, std::nullopt);
  // An empty user message counts as a message but does not settle the first prompt, unlike the
  // Claude reader, where an empty one sticks.
  EXPECT_EQ(list[0].first_prompt, "second");
  EXPECT_EQ(list[0].message_count, 3u);
  auto d = get_codex_detail(home(), "rollout-x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages[0].model, "");
}

TEST_F(ReadersTest, HermesListingAndDetail) {
  write_all_fixtures();
  write_file(home() / ".hermes" / "sessions" / "x.JSONL", hermes_h1());
  // A folder with a matching name must not be listed as a session.
  fs::create_directories(home() / ".hermes" / "sessions" / "dir.jsonl");
  auto list = scan(scan_hermes, home());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].session_id, "h1");
  // The path is dug out of the cwd argument of a tool call in the user line, as the fixture has no
  // other place for it.
  EXPECT_EQ(list[0].project_path, "/home/ann/app");
  EXPECT_EQ(list[0].model, "h-1");
  // The session_meta and tool lines are not messages, though their timestamps set the creation
  // time and the last activity.
  EXPECT_EQ(list[0].message_count, 2u);
  EXPECT_EQ(list[0].created_at, "2024-05-01T10:00:00");
  EXPECT_EQ(list[0].last_active_at, "2024-05-01T10:00:03");
  auto d = get_hermes_detail(home(), "h1");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->messages.size(), 2u);
  EXPECT_EQ(d->messages[1].model, std::nullopt);  // the line that names the model carries none
  EXPECT_EQ(d->info.model, "h-1");
  EXPECT_EQ(d->info.project_path, "/home/ann/app");
  EXPECT_FALSE(get_hermes_detail(home(), "nope"));
  // Ids outside letters, digits, ".", "_" and "-" never reach the file system.
  EXPECT_FALSE(is_hermes_session_id("h 1"));
  // Both dots are allowed characters, so the character check alone would let this one through.
  EXPECT_FALSE(is_hermes_session_id(".."));
  EXPECT_TRUE(is_hermes_session_id("a-b_c.d"));
}

TEST_F(ReadersTest, KimiListingAndDetail) {
  write_all_fixtures();
  // Title only: the first prompt is the whole title.
  const std::string title(300, 't');
  // The content is a list holding a bare string, which gives no prompt text, so the title steps
  // in. At 300 characters it also shows that a title is not cut at 200.
  write_file(home() / ".kimi" / "sessions" / "other" / "k2" / "context.jsonl",
             lines({R"({"role":"user","content":["part"],"timestamp":"x"})"}));
  write_file(home() / ".kimi" / "sessions" / "other" / "k2" / "state.json", R"({"custom_title":")" + title + R"("})");
  // A folder with a state.json but no context.jsonl is not a session, neither for the listing nor
  // for the detail.
  write_file(home() / ".kimi" / "sessions" / "other" / "k3" / "state.json", R"({"custom_title":"no context"})");
  std::map<std::string, SessionInfo> by_id;
  for (auto& s : scan(scan_kimi, home())) by_id[s.session_id] = s;
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id["k1"].project_path, "webapp");
  // The fixture's title is "My title", but a prompt found in the messages goes before it.
  EXPECT_EQ(by_id["k1"].first_prompt, "hello");
  EXPECT_EQ(by_id["k1"].model, "k-2");
  EXPECT_EQ(by_id["k1"].created_at, "2024-05-01T10:00:00Z");
  EXPECT_EQ(by_id["k1"].last_active_at, "2024-05-01T10:00:01Z");
  EXPECT_EQ(by_id["k2"].first_prompt, title);
  EXPECT_EQ(by_id["k2"].message_count, 1u);
  auto d = get_kimi_detail(home(), "k1");
  ASSERT_TRUE(d);
  // Unlike with Hermes, the line that names the model carries it too.
  EXPECT_EQ(d->messages[1].model, "k-2");
  EXPECT_EQ(d->info.project_path, "webapp");
  EXPECT_FALSE(get_kimi_detail(home(), "k3"));
}

TEST_F(ReadersTest, AtomCodeListingAndDetail) {
  write_all_fixtures();
  const fs::path dir = home() / ".atomcode" / "sessions" / "any";
  // With no id inside, the session is named after the file. The three spellings of the roles
  // matter: just "User" with a capital is taken as the user, so the lowercase "user" message comes
  // out as the assistant's.
  write_file(
      dir / "stem-only.json",
      R"({"created_at":0,"messages":[{"role":"Assistant","content":{"Text":"first"}},{"role":"user","content":{"Text":"u"}},{"role":"User","content":{"Text":"real"}}]})");
  write_file(dir / "neg.json", R"({"id":"neg","created_at":-1,"messages":5})");
  write_file(dir / "big.json", R"({"id":"big","created_at":18446744073709551615})");
  write_file(dir / "CAPS.JSON", R"({"id":"caps"})");
  write_file(home() / ".atomcode" / "sessions" / "top.json", R"({"id":"top"})");
  std::map<std::string, SessionInfo> by_id;
  for (auto& s : scan(scan_atomcode, home())) by_id[s.session_id] = s;
  // These are a1, stem-only, neg and big. CAPS.JSON fails on its suffix, and top.json lies
  // directly in the sessions folder rather than one level down.
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id["a1"].created_at, "2024-05-01T00:00:00+00:00");
  EXPECT_EQ(by_id["a1"].last_active_at, "2024-05-01T00:00:00+00:00");
  EXPECT_EQ(by_id["a1"].message_count, 2u);
  EXPECT_EQ(by_id["a1"].first_prompt, "hi");
  EXPECT_EQ(by_id["stem-only"].created_at, "1970-01-01T00:00:00+00:00");
  // The listing takes the first message whatever its role, while the detail below looks for the
  // first real user message and finds "real".
  EXPECT_EQ(by_id["stem-only"].first_prompt, "first");
  EXPECT_EQ(by_id["neg"].created_at, std::nullopt);
  EXPECT_EQ(by_id["neg"].message_count, 0u);
  // A time too large to format is an empty string in the listing but null in the detail.
  EXPECT_EQ(by_id["big"].created_at, "");

  auto d = get_atomcode_detail(home(), "stem-only");  // opened by the name the listing gives it
  ASSERT_TRUE(d);
  EXPECT_EQ(d->info.first_prompt, "real");
  ASSERT_EQ(d->messages.size(), 3u);
  EXPECT_EQ(d->messages[0].role, "assistant");
  EXPECT_EQ(d->messages[1].role, "assistant");
  EXPECT_EQ(d->messages[2].role, "user");
  // Messages have no time of their own in this format, so they get the session's creation time.
  EXPECT_EQ(d->messages[2].timestamp, "1970-01-01T00:00:00+00:00");
  auto big = get_atomcode_detail(home(), "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->info.created_at, std::nullopt);
  // The last second of the year 9999; one more would need a five-digit year and gives nothing.
  EXPECT_EQ(atomcode_time(253402300799ull), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(atomcode_time(253402300800ull), std::nullopt);
}

// The order in which a folder lists two names, as the readers walk it.
bool listed_first(const fs::path& folder, const std::string& name) {
  // Returns on the first entry, so the answer is meaningful just for a folder that holds the two
  // names being compared.
  for (const auto& e : fs::directory_iterator(folder)) return e.path().filename() == name;
  return false;
}

TEST_F(ReadersTest, BadFilesArePassedOverAndEndTheCodexAndAtomCodeSearch) {
  write_all_fixtures();
  // Not UTF-8: left out of the listings; met before the match in the detail search, it ends
  // the search (the walk order is the file system's, so ask it).
  write_file(codex_day() / "rollout-bad.jsonl", "{\"a\":\"\xff\"}\n");
  EXPECT_EQ(scan(scan_codex, home()).size(), 1u);
  EXPECT_EQ(get_codex_detail(home(), "0190-abc").has_value(), !listed_first(codex_day(), "rollout-bad.jsonl"));
  const fs::path atom = home() / ".atomcode" / "sessions" / "any";
  // For AtomCode the file is truncated JSON rather than bad UTF-8, with the same effect on the
  // search.
  write_file(atom / "bad.json", "{\"id\":");
  EXPECT_EQ(scan(scan_atomcode, home()).size(), 1u);
  EXPECT_EQ(get_atomcode_detail(home(), "a1").has_value(), !listed_first(atom, "bad.json"));

  // A FIFO or a folder with a session name reads as unreadable instead of blocking.
  ASSERT_EQ(::mkfifo((home() / ".hermes" / "sessions" / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(scan(scan_hermes, home()).size(), 1u);
  EXPECT_FALSE(get_hermes_detail(home(), "fifo"));
  ASSERT_EQ(::mkfifo((claude_projects() / kClaudeProject / "f.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(scan(scan_claude_code, home()).size(), 2u);  // listed empty, as unreadable transcripts are
}

TEST_F(ReadersTest, LongLinesAndMissingFinalNewline) {
  // A line far longer than the reading buffer, CRLF endings and no final newline.
  const std::string big(3 * 1024 * 1024, 'y');
  // The raw literal of the second line ends in a newline of its own, so the "\n" added after it
  // makes an empty line, which must not count as a message. The last line has no newline and must
  // still be read, as t3 below shows.
  write_file(home() / ".kimi" / "sessions" / "p" / "long" / "context.jsonl",
             R"({"role":"user","content":")" + big + "\",\"timestamp\":\"t1\"}\r\n" +
                 R"({"role":"assistant","timestamp":"t2"}
)" + "\n" + R"({"role":"assistant","timestamp":"t3"})");
  std::vector<SessionInfo> list;
  scan_kimi(home(), list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first_prompt, std::string(200, 'y') + "...");
  EXPECT_EQ(list[0].message_count, 3u);
  EXPECT_EQ(list[0].last_active_at, "t3");
}

// Nothing above the per-file bound is held: a longer transcript line is passed over like a line
// that is not JSON, a larger session document is left out like an unreadable one.
TEST_F(ReadersTest, LinesAndDocumentsAboveTheBoundAreNotHeld) {
  // The filler alone is one byte over the bound, so the line exceeds it whatever surrounds the
  // filler.
  const std::string huge(kMaxLineBytes + 1, 'y');
  write_file(home() / ".kimi" / "sessions" / "p" / "huge" / "context.jsonl",
             R"({"role":"user","content":")" + huge + "\",\"timestamp\":\"t1\"}\n" +
                 R"({"role":"user","content":"small","timestamp":"t2"})" + "\n" +
                 R"({"role":"assistant","timestamp":"t3"})" + "\n");
  std::vector<SessionInfo> kimi;
  scan_kimi(home(), kimi);
  ASSERT_EQ(kimi.size(), 1u);
  // The two lines after the huge one still count: the reader has to find the end of the skipped
  // line and carry on from there.
  EXPECT_EQ(kimi[0].message_count, 2u);
  EXPECT_EQ(kimi[0].first_prompt, "small");
  EXPECT_EQ(kimi[0].last_active_at, "t3");

  const fs::path atom = home() / ".atomcode" / "sessions" / "any";
  write_file(atom / "small.json", R"({"id":"small"})");
  // The padding already has the size of the bound, and the text around it takes the document over.
  // The small neighbour shows that the scan goes on.
  write_file(atom / "huge.json", R"({"id":"huge","pad":")" + std::string(kMaxDocumentBytes, 'p') + "\"}");
  auto atom_list = scan(scan_atomcode, home());
  ASSERT_EQ(atom_list.size(), 1u);
  EXPECT_EQ(atom_list[0].session_id, "small");
}

}  // namespace
}  // namespace zub::sessions_test
