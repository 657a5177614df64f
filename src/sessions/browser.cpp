/*
 * Merges the session readers of several agents into one list and answers queries on it.
 * scan_for_executors maps rows to collectors, gathers their jobs, runs them together and sorts the
 * outcome. filter_sessions, page_of and session_stats then work on plain vectors without touching
 * files; filtering has to come before paging for the total to be right. find_session_detail asks
 * the readers in table order, and deletion goes to the Claude Code reader alone. The date helpers
 * reduce timestamps with offsets to UTC day numbers for the statistics.
 */
#include "sessions/browser.hpp"

#include <algorithm>
#include <utility>

#include "models/agents.hpp"
#include "sessions/atomcode.hpp"
#include "sessions/claude_code.hpp"
#include "sessions/codex.hpp"
#include "sessions/hermes.hpp"
#include "sessions/kimi.hpp"
#include "sessions/session_files.hpp"

namespace zub::session {
namespace browser_impl {

namespace fs = std::filesystem;

using Collector = void (*)(const fs::path&, std::vector<ScanJob>&);
using DetailReader = std::optional<SessionDetail> (*)(const fs::path&, std::string_view);

// The agents whose sessions can be read, each with its reader; a detail is looked up in this order.
struct SessionReader {
  ExecutorType type;
  Collector collect;
  DetailReader detail;
};

constexpr SessionReader kReaders[] = {
    {ExecutorType::Claudecode, collect_claude_code_jobs, get_claude_detail},
    {ExecutorType::Codex, collect_codex_jobs, get_codex_detail},
    {ExecutorType::Hermes, collect_hermes_jobs, get_hermes_detail},
    {ExecutorType::Kimi, collect_kimi_jobs, get_kimi_detail},
    {ExecutorType::Atomcode, collect_atomcode_jobs, get_atomcode_detail},
};

// The reader of an executor row name (compared exactly), or none.
Collector collector_for(std::string_view name) {
  const AgentInfo* agent = agent_by_row_name(name);
  if (!agent) return nullptr;
  for (const SessionReader& reader : kReaders) {
    if (reader.type == agent->type) return reader.collect;
  }
  return nullptr;
}

// Without a home folder the "~" vanishes: "~/work" becomes "/work".
std::string replace_tilde(std::string_view dir, const std::optional<fs::path>& home) {
  const std::string home_text = home ? home->string() : std::string();
  std::string out;
  for (char c : dir) {
    if (c == '~')
      out += home_text;
    else
      out += c;
  }
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Counts in years that start in March, so January and February belong to the year before and the
// leap day comes last. For 2000-02-29: y 1999, era 4, yoe 399, doy 365, doe 146096, hence 584388 +
// 146096 - 719468 = 11016.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // C++ division rounds toward zero; subtracting 399 first makes it round down for negative years,
  // which keeps yoe in 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads `n` digits at text[i]; none when they are not all digits.
std::optional<int> digits(std::string_view text, std::size_t i, std::size_t n) {
  if (i + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace browser_impl

using namespace browser_impl;

std::optional<std::int64_t> rfc3339_utc_day(std::string_view t) {
  // YYYY-MM-DD{T|t| }HH:MM:SS[.fraction]{Z|z|±HH:MM}
  auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  // digits checks its own bounds, but the direct t[...] reads here and below do not, so the length
  // test has to come before them.
  if (!y || !mo || !d || t.size() < 19 || t[4] != '-' || t[7] != '-') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (!h || !mi || !s || t[13] != ':' || t[16] != ':') return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1) return std::nullopt;
  const int month_days = kDays[*mo - 1] + (*mo == 2 && leap(*y) ? 1 : 0);
  // Second 60 is accepted as a leap second; the sum below counts it as 59 so that it stays in its
  // own day.
  if (*d > month_days || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  if (i >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
  } else if (t[i] == '+' || t[i] == '-') {
    auto oh = digits(t, i + 1, 2), om = digits(t, i + 4, 2);
    if (!oh || !om || i + 3 >= t.size() || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // A local time ahead of UTC has a positive offset, which is subtracted below:
    // "2024-01-01T00:30:00+01:00" is 23:30 UTC of the day before, so day 19722 and not 19723.
    offset = (*oh * 3600 + *om * 60) * (t[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                               *h * 3600 + *mi * 60 + std::min(*s, 59) - offset;
  // Rounds down for times before 1970 too: -1 gives -(86400 / 86400) = -1, where plain division
  // would give 0.
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

Expected<std::vector<SessionInfo>, std::string> scan_for_executors(const std::vector<ExecutorConfig>& rows,
                                                                   const std::optional<fs::path>& home) {
  std::vector<ScanJob> jobs;
  for (const auto& row : rows) {
    // Comes before the home check, so a row whose folder is missing is skipped and does not fail
    // the whole scan.
    if (!row.session_dir.empty() && !path_exists(replace_tilde(row.session_dir, home))) continue;
    Collector collect = collector_for(row.name);
    if (!collect) continue;
    if (!home) return unexpected(std::string(kNoHome));
    collect(*home, jobs);
  }
  std::vector<SessionInfo> out;
  out.reserve(jobs.size());
  for (auto& s : run_parallel(jobs)) {
    if (s) out.push_back(std::move(*s));
  }
  sort_sessions(out);
  return out;
}

void sort_sessions(std::vector<SessionInfo>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(), [](const SessionInfo& a, const SessionInfo& b) {
    // Two sessions without a time compare as equal, which a strict ordering needs and which lets
    // the stable sort keep their order.
    if (!a.last_active_at || !b.last_active_at) return a.last_active_at.has_value() && !b.last_active_at;
    return *a.last_active_at > *b.last_active_at;
  });
}

std::vector<SessionInfo> filter_sessions(std::vector<SessionInfo> sessions, const ListSessionsQuery& q) {
  const std::optional<std::string> search = q.search ? std::optional(lowercase(*q.search)) : std::nullopt;
  std::vector<SessionInfo> out;
  for (auto& s : sessions) {
    if (q.status && s.status != *q.status) continue;
    if (q.source && s.source != *q.source) continue;
    if (q.executor && s.executor != *q.executor) continue;
    if (q.project && s.project_path.find(*q.project) == std::string::npos) continue;
    // A session without a first prompt fails any search. Both sides are lowercased here, while the
    // project filter above matches its substring exactly.
    if (search && (!s.first_prompt || lowercase(*s.first_prompt).find(*search) == std::string::npos)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

SessionListResponse page_of(std::vector<SessionInfo> filtered, std::optional<std::uint64_t> page,
                            std::optional<std::uint64_t> page_size) {
  SessionListResponse r;
  r.page = page.value_or(1);
  r.page_size = page_size.value_or(20);
  // Set before the empty-page returns and before the sessions are moved out, so every answer
  // carries the full count.
  r.total = filtered.size();
  std::uint64_t start = 0, end = 0;
  if (r.page == 0 || r.page_size == 0) return r;
  if (__builtin_mul_overflow(r.page - 1, r.page_size, &start)) return r;
  if (__builtin_mul_overflow(r.page, r.page_size, &end)) end = UINT64_MAX;  // the start fits: take the rest
  end = std::min<std::uint64_t>(end, r.total);
  if (start >= r.total) return r;
  // With 45 sessions, page 3 and size 20, start is 40 and end is min(60, 45) = 45, which gives
  // five sessions. start is below end here, as the page size is at least 1 and start is below the
  // total.
  r.sessions.assign(std::make_move_iterator(filtered.begin() + static_cast<std::ptrdiff_t>(start)),
                    std::make_move_iterator(filtered.begin() + static_cast<std::ptrdiff_t>(end)));
  return r;
}

SessionStats session_stats(const std::vector<SessionInfo>& sessions, std::chrono::system_clock::time_point now) {
  SessionStats st;
  const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Rounds down as rfc3339_utc_day does; the comparison below needs both sides in the same day
  // numbering.
  const std::int64_t today = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  for (const auto& s : sessions) {
    ++st.total_sessions;
    if (s.status == "active") ++st.active_sessions;
    if (s.created_at) {
      // A creation day later than today counts as well; a text that does not parse is left out of
      // this count only.
      if (auto day = rfc3339_utc_day(*s.created_at); day && *day >= today) ++st.today_sessions;
    }
    st.total_input_tokens = saturating_add(st.total_input_tokens, s.total_input_tokens);
    st.total_output_tokens = saturating_add(st.total_output_tokens, s.total_output_tokens);
    ++st.by_source[s.source];
    ++st.by_executor[s.executor];
    ++st.by_project[s.project_path];
  }
  return st;
}

Expected<std::optional<SessionDetail>, std::string> find_session_detail(const std::optional<fs::path>& home,
                                                                        std::string_view id) {
  // Readers build file names from the id, so it is checked before they see it; a rejected id gives
  // none even without a home folder.
  if (!is_plain_session_id(id)) return std::optional<SessionDetail>();
  if (!home) return unexpected(std::string(kNoHome));
  for (const auto& reader : browser_impl::kReaders) {
    if (auto detail = reader.detail(*home, id)) return detail;
  }
  return std::optional<SessionDetail>();
}

Expected<bool, std::string> delete_session_files(const std::optional<fs::path>& home, std::string_view id) {
  if (!is_plain_session_id(id)) return false;
  if (!home) return unexpected(std::string(kNoHome));
  return delete_claude_session(*home, id);
}

}  // namespace zub::session
