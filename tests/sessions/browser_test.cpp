// The session browser over a fixture HOME: dispatch by executor rows, sort, filters, paging,
// statistics, the detail lookup order and the refused ids.
#include <gtest/gtest.h>

#include <chrono>

#include "sessions/browser.hpp"
#include "sessions/session_fixture.hpp"

namespace zub::sessions_test {
namespace {

using namespace zub::session;

// Fills a temporary HOME with session files of several agents and checks the path from files to
// answers: executor rows are scanned into one sorted list, which is then filtered, cut into pages
// or counted. Finding and deleting a single session take just the home folder and an id. The
// fixture sessions recur as s1, 0190-abc, h1, k1 and a1, newest first, and tests change entries by
// their index in that order. Scans and lookups report failure, such as a missing home, apart from
// a result that is merely empty.
ExecutorConfig row(std::string name, std::string session_dir) {
  ExecutorConfig r;
  r.name = std::move(name);
  r.session_dir = std::move(session_dir);
  r.enabled = true;
  return r;
}

// The rows of a fresh database, in id order.
std::vector<ExecutorConfig> default_rows() {
  return {row("claude_code", "~/.claude"), row("joinai", "~/.joinai"),     row("codebuddy", "~/.codebuddy"),
          row("opencode", "~/.opencode"),  row("atomcode", "~/.atomcode"), row("hermes", "~/.hermes"),
          row("kimi", "~/.kimi"),          row("codex", "~/.codex")};
}

std::vector<std::string> ids(const std::vector<SessionInfo>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.session_id);
  return out;
}

SessionInfo at(std::string id, std::optional<std::string> last) {
  SessionInfo s;
  s.session_id = std::move(id);
  s.last_active_at = std::move(last);
  return s;
}

using BrowserTest = SessionHome;

TEST_F(BrowserTest, ScansEnabledAgentsAndSortsNewestFirst) {
  write_all_fixtures();
  auto all = scan_for_executors(default_rows(), home());
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"s1", "0190-abc", "h1", "k1", "a1"}));

  // A missing session_dir skips the row; an empty one is not checked; opencode has no reader.
  write_file(home() / ".opencode" / "x.jsonl", "");
  // The Claude fixtures lie in their usual folder, yet the row is skipped because the folder it
  // names is missing. The file written above makes the opencode folder exist, so that row does not
  // drop out for the same reason. Kimi is still found with an empty setting.
  auto some =
      scan_for_executors({row("claude_code", "~/nowhere"), row("kimi", ""), row("opencode", "~/.opencode")}, home());
  ASSERT_TRUE(some);
  EXPECT_EQ(ids(*some), std::vector<std::string>{"k1"});

  auto none = scan_for_executors({}, home());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto no_home = scan_for_executors({row("claude_code", "")}, std::nullopt);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "no home directory");
}

TEST(SessionSort, StableDescendingBytesWithMissingTimesLast) {
  // Times compare as text: d wins at the tenth character, 2 against 1, and b beats a because it is
  // the same text with more behind it. Equal entries a and c keep their input order, as do the two
  // without a time.
  std::vector<SessionInfo> list = {at("none1", std::nullopt),           at("a", "2024-05-01T10:00:03"),
                                   at("b", "2024-05-01T10:00:03.000Z"), at("c", "2024-05-01T10:00:03"),
                                   at("none2", std::nullopt),           at("d", "2024-05-02")};
  sort_sessions(list);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"d", "b", "a", "c", "none1", "none2"}));
}

TEST_F(BrowserTest, FiltersAndPages) {
  write_all_fixtures();
  auto all = *scan_for_executors(default_rows(), home());
  struct Case {
    ListSessionsQuery q;
    std::vector<std::string> expected;
  };
  ListSessionsQuery q;
  std::vector<Case> cases;
  auto with = [](auto setter) {
    ListSessionsQuery q;
    setter(q);
    return q;
  };
  cases.push_back({with([](auto& q) { q.status = "active"; }), {"s1"}});
  // Filters combine: s1 is the active session but comes from claude_code, so nothing is left.
  cases.push_back({with([](auto& q) { q.status = "active", q.source = "codex"; }), {}});
  // The executor has to match as a whole, so an empty value finds nothing. The project matches by
  // part, so an empty one further down finds all five.
  cases.push_back({with([](auto& q) { q.executor = ""; }), {}});
  cases.push_back({with([](auto& q) { q.source = "kimi"; }), {"k1"}});
  cases.push_back({with([](auto& q) { q.project = "ann/app"; }), {"0190-abc", "h1", "a1"}});
  cases.push_back({with([](auto& q) { q.project = "ANN"; }), {}});
  cases.push_back({with([](auto& q) { q.project = ""; }), {"s1", "0190-abc", "h1", "k1", "a1"}});
  cases.push_back({with([](auto& q) { q.search = "QUEUED"; }), {"s1"}});
  cases.push_back({with([](auto& q) { q.search = "HI"; }), {"a1"}});
  for (const auto& c : cases) EXPECT_EQ(ids(filter_sessions(all, c.q)), c.expected);

  // An empty search keeps exactly the sessions that have a first prompt.
  auto without_prompt = all;
  without_prompt[0].first_prompt.reset();
  EXPECT_EQ(filter_sessions(without_prompt, with([](auto& q) { q.search = ""; })).size(), all.size() - 1);
  // Full Unicode lower-casing on both sides.
  std::vector<SessionInfo> greek = {all[0]};
  // The letter İ lower-cases to two code points, i and a combining dot above, and the second
  // search text holds both. Lower-casing ASCII letters alone would miss either search.
  greek[0].first_prompt = "ΣΟΦΊΑ İstanbul";
  EXPECT_EQ(filter_sessions(greek, with([](auto& q) { q.search = "σοφία"; })).size(), 1u);
  EXPECT_EQ(filter_sessions(greek, with([](auto& q) { q.search = "i̇stanbul"; })).size(), 1u);

  struct PageCase {
    std::optional<std::uint64_t> page, size;
    std::vector<std::string> expected;
    std::uint64_t echo_page, echo_size;
  };
  // Makes the offset overflow: in 64 bits (big - 1) * big wraps round to 2, so plain
  // multiplication would start at h1 where the page has to be empty.
  const std::uint64_t big = UINT64_MAX;
  // Page 2 of size 2 skips (2 - 1) * 2 = 2 sessions and shows h1 and k1. Page 0 or size 0 gives an
  // empty page, and the answer repeats the numbers asked for without adjusting them.
  for (const auto& c : std::vector<PageCase>{
           {std::nullopt, std::nullopt, {"s1", "0190-abc", "h1", "k1", "a1"}, 1, 20},
           {2, 2, {"h1", "k1"}, 2, 2},
           {3, 2, {"a1"}, 3, 2},
           {4, 2, {}, 4, 2},
           {0, 2, {}, 0, 2},
           {1, 0, {}, 1, 0},
           {1, 1000, {"s1", "0190-abc", "h1", "k1", "a1"}, 1, 1000},
           {big, big, {}, big, big},
           {1, big, {"s1", "0190-abc", "h1", "k1", "a1"}, 1, big},
           {big, 2, {}, big, 2},
       }) {
    auto r = page_of(all, c.page, c.size);
    EXPECT_EQ(ids(r.sessions), c.expected);
    EXPECT_EQ(r.total, 5u);
    EXPECT_EQ(r.page, c.echo_page);
    EXPECT_EQ(r.page_size, c.echo_size);
  }
}

TEST_F(BrowserTest, StatisticsCountTodayInUtc) {
  write_all_fixtures();
  auto all = *scan_for_executors(default_rows(), home());
  all[1].created_at = "2024-05-02T01:00:00+08:00";  // 1 May 17:00 UTC
  all[2].created_at = "2030-01-01T00:00:00Z";       // the future counts
  all[3].created_at = "2024-05-01";                 // a date alone never counts
  using namespace std::chrono;
  const auto may1 = sys_days{year{2024} / 5 / 1} + hours(23);
  const auto may2 = sys_days{year{2024} / 5 / 2} + hours(1);
  auto st = session_stats(all, may1);
  EXPECT_EQ(st.total_sessions, 5u);
  EXPECT_EQ(st.active_sessions, 1u);
  // s1 (09:59:59Z, 1 May), the +08:00 one, the future one; the AtomCode one is 1 May 00:00 too.
  EXPECT_EQ(st.today_sessions, 4u);
  // Two hours later it is the next UTC day and the 2030 session alone is left. The +08:00 one does
  // not count, although its written date is 2 May.
  EXPECT_EQ(session_stats(all, may2).today_sessions, 1u);
  EXPECT_EQ(st.total_input_tokens, 10u);
  EXPECT_EQ(st.total_output_tokens, 20u);
  EXPECT_EQ(st.by_source, (CountMap{{"atomcode", 1}, {"claude_code", 1}, {"codex", 1}, {"hermes", 1}, {"kimi", 1}}));
  EXPECT_EQ(st.by_executor["cli"], 1u);
  EXPECT_EQ(st.by_project["/home/ann/app"], 3u);
  EXPECT_EQ(json::encode(session_stats({}, may1)),
            R"({"total_sessions":0,"active_sessions":0,"today_sessions":0,"total_input_tokens":0,)"
            R"("total_output_tokens":0,"by_source":{},"by_executor":{},"by_project":{}})");

  // In turn: a day that does not exist, no offset, hour 25, no date at all, an offset without a
  // colon, a point without digits.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T25:00:00Z", "x",
                          "2024-05-01T10:00:00+0800", "2024-05-01T10:00:00.Z"}) {
    EXPECT_FALSE(rfc3339_utc_day(bad)) << bad;
  }
  EXPECT_EQ(rfc3339_utc_day("1970-01-01t00:00:00.5-00:01"), 0);
  // The moment is 23:59 UTC on 31 December 1969, 60 seconds before zero. The day has to be rounded
  // down to -1, where plain integer division would give 0.
  EXPECT_EQ(rfc3339_utc_day("1970-01-01 00:00:00+00:01"), -1);
}

TEST_F(BrowserTest, DetailOrderAndRefusedIds) {
  write_all_fixtures();
  // The same id in Claude Code and AtomCode: Claude's wins.
  write_file(home() / ".atomcode" / "sessions" / "any" / "dup.json", R"({"id":"s1"})");
  auto d = find_session_detail(home(), "s1");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->info.source, "claude_code");
  for (const char* id : {"0190-abc", "h1", "k1", "a1"}) {
    auto found = find_session_detail(home(), id);
    ASSERT_TRUE(found && *found) << id;
  }
  auto missing = find_session_detail(home(), "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Ids that are not one plain file-name component find and delete nothing, even where a path
  // built from them would name a file.
  write_file(claude_projects() / kClaudeProject / "sub" / "x.jsonl", "{}\n");
  // The length 3 keeps the zero byte in the string. Read as a C string it would end after s1 and
  // name an existing session, just as sub/x leads to the file written above.
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("sub/x"),
                         std::string("s1\0", 3), std::string("/")}) {
    auto r = find_session_detail(home(), id);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << id;
    auto del = delete_session_files(home(), id);
    ASSERT_TRUE(del);
    EXPECT_FALSE(*del);
  }
  EXPECT_TRUE(fs::exists(claude_projects() / kClaudeProject / "sub" / "x.jsonl"));
  EXPECT_TRUE(fs::exists(claude_projects() / kClaudeProject / "s1.jsonl"));
  EXPECT_FALSE(find_session_detail(std::nullopt, "s1"));
}

}  // namespace
}  // namespace zub::sessions_test
