// Statistics over todos, tags and execution records: the dashboard, a todo's execution totals
// and the recently completed todos. Only reads; every statement takes a pooled connection.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_codec.hpp"
#include "db/database.hpp"
#include "db/entity/execution_records.hpp"
#include "db/execution.hpp"
#include "db/stats.hpp"
#include "db/tag.hpp"
#include "db/todo.hpp"

namespace zub::db {
namespace stats_impl {

constexpr std::uint32_t kDefaultWindowHours = 720;
constexpr std::uint32_t kMaxWindowHours = 1'000'000;

std::uint32_t window_hours(std::uint32_t hours) { return std::min(hours, kMaxWindowHours); }

// "datetime(C) >= datetime('now', '-N hours')": a NULL or unparsable stamp is outside. The
// stamp's text is first bounded by the date two days before the window's start, which makes the
// window a range of an index over C: every form datetime() reads starts with its date (or is a
// day number, which sorts after any date of these centuries) and a time-zone offset moves it by
// less than a day.
std::string window_condition(std::string_view column, std::uint32_t hours) {
  const std::string n = std::to_string(hours);
  std::string s = "(";
  s += column;
  s += " >= date('now', '-" + n + " hours', '-2 days') AND datetime(";
  s += column;
  s += ") >= datetime('now', '-" + n + " hours'))";
  return s;
}

// Joins the pieces of one statement with single spaces.
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string s;
  for (auto p : pieces) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

// Makes every json_extract over the usage column read NULL for a usage that is not valid JSON
// (json_extract itself fails the whole statement on one malformed text).
std::string guard_usage(std::string sql) {
  for (std::string_view column : {"er.usage", "usage"}) {
    std::string from = "json_extract(" + std::string(column) + ", ";
    std::string to =
        "json_extract(CASE WHEN json_valid(" + std::string(column) + ") THEN " + std::string(column) + " END, ";
    for (std::size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
      sql.replace(at, from.size(), to);
  }
  return sql;
}

// Token sums are read as signed integers; a negative one (only from hand-made rows) counts as 0.
std::uint64_t unsigned_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Reading of one column under the zero rule: NULL or a value of another kind gives 0 / 0.0 / "".
std::int64_t int_or_zero(const OwnedRow& row, std::string_view name) {
  auto v = row.get<std::int64_t>(name);
  return v ? *v : 0;
}
double real_or_zero(const OwnedRow& row, std::string_view name) {
  auto v = row.get<double>(name);
  return v ? *v : 0.0;
}
std::string text_or_empty(const OwnedRow& row, std::string_view name) {
  auto v = row.get<std::string>(name);
  return v ? std::move(*v) : std::string();
}
// Optional reading: NULL or a value of another kind is absent.
template <class T>
std::optional<T> optional_of(const OwnedRow& row, std::string_view name) {
  auto v = row.get<T>(name);
  return v ? std::optional<T>(std::move(*v)) : std::nullopt;
}

// Stable sort, largest key first; keys that cannot be ordered (NaN) never move ahead.
template <class T, class K>
void sort_desc(std::vector<T>& items, K key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

// One dashboard being read: its window, the figures read so far and the intermediate counts
// that later sections join with.
struct Dashboard {
  Database& db;
  std::uint32_t hours;
  std::uint32_t day_limit;  // days listed in the daily figures
  std::string window;       // the window condition on started_at
  std::vector<Tag> tags;
  std::unordered_map<std::string, std::int64_t> todos_per_executor;
  std::unordered_map<std::int64_t, std::int64_t> todos_per_tag;
  DashboardStats out;
};

using Section = Expected<void, DbError> (*)(Dashboard&);

// Todo counts (live todos; in_progress and cancelled count only in the total).
Expected<void, DbError> read_todo_counts(Dashboard& d) {
  auto row = d.db.query_row(
      "SELECT COUNT(*) as total, "
      "COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), 0) as pending, "
      "COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0) as running, "
      "COALESCE(SUM(CASE WHEN status = 'completed' THEN 1 ELSE 0 END), 0) as completed, "
      "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed, "
      "COALESCE(SUM(CASE WHEN scheduler_enabled = 1 AND scheduler_config IS NOT NULL THEN 1 ELSE 0 END), 0) "
      "as scheduled FROM todos WHERE deleted_at IS NULL");
  if (!row) return unexpected(std::move(row).error());
  if (*row) {
    const OwnedRow& r = **row;
    d.out.total_todos = int_or_zero(r, "total");
    d.out.pending_todos = int_or_zero(r, "pending");
    d.out.running_todos = int_or_zero(r, "running");
    d.out.completed_todos = int_or_zero(r, "completed");
    d.out.failed_todos = int_or_zero(r, "failed");
    d.out.scheduled_todos = int_or_zero(r, "scheduled");
  }
  return {};
}

// Tags by name: their number, and the order of the tag distribution.
Expected<void, DbError> read_tags(Dashboard& d) {
  auto tags = get_tags(d.db);
  if (!tags) return unexpected(std::move(tags).error());
  d.tags = std::move(*tags);
  d.out.total_tags = static_cast<std::int64_t>(d.tags.size());
  return {};
}

// Live todos per executor.
Expected<void, DbError> read_todos_per_executor(Dashboard& d) {
  ZUB_ASSIGN_OR_RETURN(
      auto rows,
      d.db.query_rows("SELECT COALESCE(executor, 'claudecode') as executor, COUNT(*) as todo_count FROM todos "
                      "WHERE deleted_at IS NULL GROUP BY COALESCE(executor, 'claudecode')"));
  for (const OwnedRow& r : rows) {
    auto executor = r.get<std::string>("executor");
    auto count = r.get<std::int64_t>("todo_count");
    if (executor && count) d.todos_per_executor[*executor] = *count;
  }
  return {};
}

// Todos per tag: every link, soft-deleted todos' links included.
Expected<void, DbError> read_todos_per_tag(Dashboard& d) {
  ZUB_ASSIGN_OR_RETURN(auto rows,
                       d.db.query_rows("SELECT tag_id, COUNT(*) as todo_count FROM todo_tags GROUP BY tag_id"));
  for (const OwnedRow& r : rows) {
    auto tag = r.get<std::int64_t>("tag_id");
    auto count = r.get<std::int64_t>("todo_count");
    if (tag && count) d.todos_per_tag[*tag] = *count;
  }
  return {};
}

// A SUM or AVG over SQLite values with SQLite's own rules: integers add exactly until the first
// value that is not an integer (or an overflow), after which the figure is the floating sum of
// every value in the order read; a text counts by its numeric reading (a whole number in the
// text is an integer, anything else a real, unreadable text 0.0); NULL takes no part.
struct SqlSum {
  std::int64_t count = 0;
  std::int64_t exact = 0;
  double approx_sum = 0;
  bool approx = false;
  bool overflow = false;

  void add_integer(std::int64_t v) {
    ++count;
    approx_sum += static_cast<double>(v);
    if (!approx && !overflow && __builtin_add_overflow(exact, v, &exact)) overflow = true;
  }
  void add_real(double v) {
    ++count;
    approx_sum += v;
    approx = true;
  }
  void add(const CellView& c) {
    switch (c.type) {
      case StorageType::null:
        return;
      case StorageType::integer:
        return add_integer(c.i);
      case StorageType::real:
        return add_real(c.f);
      case StorageType::text:
      case StorageType::blob:
        return add_text(c.text);
    }
  }
  // The SUM of the values with NULL read as `zero` (an integer 0 or a real 0.0).
  void add_or(const CellView& c, bool real_zero) {
    if (c.type != StorageType::null) return add(c);
    if (real_zero) return add_real(0.0);
    add_integer(0);
  }

  bool is_integer() const { return !approx; }
  // The figure as the statement's integer column is read: a real sum reads as 0.
  std::int64_t integer_or_zero() const { return count > 0 && !approx ? exact : 0; }
  double real() const { return count == 0 ? 0.0 : approx ? approx_sum : static_cast<double>(exact); }
  // ROUND(AVG(x), 0)
  double rounded_average() const {
    double r = approx_sum / static_cast<double>(count);
    if (r >= -4503599627370496.0 && r <= 4503599627370496.0)
      r = static_cast<double>(static_cast<std::int64_t>(r + (r < 0 ? -0.5 : 0.5)));
    return r;
  }

 private:
  void add_text(std::string_view t) {
    std::size_t b = 0, e = t.size();
    while (b < e && (t[b] == ' ' || (t[b] >= '\t' && t[b] <= '\r'))) ++b;
    while (e > b && (t[e - 1] == ' ' || (t[e - 1] >= '\t' && t[e - 1] <= '\r'))) --e;
    std::string_view s = t.substr(b, e - b);
    std::string_view digits = !s.empty() && s[0] == '+' ? s.substr(1) : s;
    std::int64_t v = 0;
    if (!digits.empty() && !(digits.size() < s.size() && digits[0] == '-')) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return add_integer(v);
    }
    // A real, or the number the text begins with (0.0 when none): only plain decimal notation.
    std::size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '+' || s[n] == '-' ||
                            s[n] == '.' || s[n] == 'e' || s[n] == 'E'))
      ++n;
    std::string plain(s.substr(0, n));
    add_real(plain.empty() ? 0.0 : std::strtod(plain.c_str(), nullptr));
  }
};

// The figures of a group of executions in the window.
struct GroupFigures {
  std::int64_t executions = 0;
  std::int64_t success = 0;
  std::int64_t failed = 0;
  SqlSum input, output, cache_read, cache_creation, cost;
  SqlSum duration;          // the executions that report one
  SqlSum duration_or_zero;  // every execution, 0 for those that report none
  std::int64_t durations = 0;
};

template <class K>
using Groups = std::map<K, GroupFigures, std::less<>>;

// The figures an executor, model or tag row of the dashboard shares with its group.
template <class Row>
void copy_group_figures(Row& row, const GroupFigures& g) {
  row.execution_count = g.executions;
  row.success_count = g.success;
  row.failed_count = g.failed;
  row.total_input_tokens = unsigned_of(g.input.integer_or_zero());
  row.total_output_tokens = unsigned_of(g.output.integer_or_zero());
  row.total_cost_usd = g.cost.real();
}

// Columns of the window's one pass, in this order.
enum WindowColumn {
  kStatus,
  kExecutor,
  kModel,
  kTrigger,
  kTodo,
  kDay,
  kInput,
  kOutput,
  kCacheRead,
  kCacheCreation,
  kCost,
  kDuration,
  kWindowColumns
};

// Every execution in the window once, with its usage figures (numbers, so no usage is parsed
// here), from the rows kept beside the records in the order of their start (schema.cpp): one
// range read in order, whatever the window's width. The dashboard's sections are totalled from
// these rows.
std::string window_pass_sql(const Dashboard& d) {
  return join(
      {"SELECT status, COALESCE(executor, 'claudecode'), model, COALESCE(trigger_type, 'manual'), todo_id, "
       "CASE WHEN started_at IS NOT NULL AND LENGTH(started_at) >= 10 THEN SUBSTR(started_at, 1, 10) END, "
       "input_tokens, output_tokens, cache_read_input_tokens, cache_creation_input_tokens, total_cost_usd, "
       "duration_ms FROM execution_stat_rows WHERE",
       window_condition("started_at", d.hours)});
}

void add_execution(GroupFigures& g, const CellView (&c)[kWindowColumns]) {
  ++g.executions;
  if (c[kStatus].type == StorageType::text) {
    if (c[kStatus].text == "success")
      ++g.success;
    else if (c[kStatus].text == "failed")
      ++g.failed;
  }
  g.input.add_or(c[kInput], false);
  g.output.add_or(c[kOutput], false);
  g.cache_read.add_or(c[kCacheRead], false);
  g.cache_creation.add_or(c[kCacheCreation], false);
  g.cost.add_or(c[kCost], true);
  g.duration_or_zero.add_or(c[kDuration], false);
  if (c[kDuration].type != StorageType::null) {
    g.duration.add(c[kDuration]);
    ++g.durations;
  }
}

template <class K>
GroupFigures& group_of(Groups<K>& groups, const K& key) {
  auto it = groups.find(key);
  if (it == groups.end()) it = groups.emplace(key, GroupFigures{}).first;
  return it->second;
}
GroupFigures& group_of(Groups<std::string>& groups, std::string_view key) {
  auto it = groups.find(key);
  if (it == groups.end()) it = groups.emplace(std::string(key), GroupFigures{}).first;
  return it->second;
}

// Which sums a section reports; one of them that overflowed fails the dashboard, as the
// section's statement itself would.
enum SumSet : unsigned {
  kSumInput = 1,
  kSumOutput = 2,
  kSumCache = 4,
  kSumCacheCreation = 8,
  kSumCost = 16,
  kSumDurations = 32,
  kSumTokens = kSumInput | kSumOutput
};

Expected<void, DbError> check_overflow(const GroupFigures& g, unsigned sums) {
  const bool overflow =
      ((sums & kSumInput) && g.input.overflow) || ((sums & kSumOutput) && g.output.overflow) ||
      ((sums & kSumCache) && g.cache_read.overflow) || ((sums & kSumCacheCreation) && g.cache_creation.overflow) ||
      ((sums & kSumCost) && g.cost.overflow) || ((sums & kSumDurations) && g.duration_or_zero.overflow);
  if (overflow) return unexpected(DbError::custom("integer overflow"));
  return {};
}

template <class K>
Expected<void, DbError> check_overflow(const Groups<K>& groups, unsigned sums) {
  for (const auto& [key, g] : groups) ZUB_TRY(check_overflow(g, sums));
  return {};
}

struct WindowGroups {
  GroupFigures all;
  Groups<std::string> executors, models, triggers, days;
  Groups<std::string> models_named;  // executions with a model
  Groups<std::int64_t> tags;
};

// Tag links: todo id to its tags, once per link.
Expected<std::unordered_map<std::int64_t, std::vector<std::int64_t>>, DbError> read_tag_links(Dashboard& d) {
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows("SELECT todo_id, tag_id FROM todo_tags"));
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> links;
  for (const OwnedRow& r : rows) {
    auto todo = r.get<std::int64_t>("todo_id");
    auto tag = r.get<std::int64_t>("tag_id");
    if (todo && tag) links[*todo].push_back(*tag);
  }
  return links;
}

Expected<void, DbError> read_window_groups(Dashboard& d, WindowGroups& w) {
  ZUB_ASSIGN_OR_RETURN(auto links, read_tag_links(d));
  const std::string sql = window_pass_sql(d);
  return d.db.with_connection([&](Connection& conn) -> Expected<void, DbError> {
    ZUB_ASSIGN_OR_RETURN(auto st, conn.prepare(sql, DbErrorKind::query));
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(bool more, st.step(DbErrorKind::query));
      if (!more) break;
      Row row = st.row();
      CellView c[kWindowColumns];
      for (int i = 0; i < kWindowColumns; ++i) c[i] = row.cell(i);
      add_execution(w.all, c);
      // A key that is not a text is left out of its distribution, as the statement's reading did.
      if (c[kExecutor].type == StorageType::text) add_execution(group_of(w.executors, c[kExecutor].text), c);
      if (c[kModel].type == StorageType::null)
        add_execution(group_of(w.models, std::string_view("unknown")), c);
      else if (c[kModel].type == StorageType::text) {
        add_execution(group_of(w.models, c[kModel].text), c);
        add_execution(group_of(w.models_named, c[kModel].text), c);
      }
      if (c[kTrigger].type == StorageType::text) add_execution(group_of(w.triggers, c[kTrigger].text), c);
      if (c[kDay].type == StorageType::text) add_execution(group_of(w.days, c[kDay].text), c);
      if (c[kTodo].type == StorageType::integer) {
        if (auto l = links.find(c[kTodo].i); l != links.end()) {
          for (std::int64_t tag : l->second) add_execution(group_of(w.tags, tag), c);
        }
      }
    }
    return {};
  });
}

// Refuses figures whose sums overflowed, for the sums each section reports.
Expected<void, DbError> check_window_overflow(const WindowGroups& w) {
  ZUB_TRY(check_overflow(w.all, kSumTokens | kSumCache | kSumCacheCreation | kSumCost | kSumDurations));
  ZUB_TRY(check_overflow(w.executors, kSumTokens | kSumCost));
  ZUB_TRY(check_overflow(w.models, kSumTokens | kSumCache | kSumCacheCreation | kSumCost));
  ZUB_TRY(check_overflow(w.models_named, kSumInput | kSumCache));
  ZUB_TRY(check_overflow(w.days, kSumTokens | kSumCache | kSumCacheCreation | kSumCost));
  ZUB_TRY(check_overflow(w.tags, kSumTokens | kSumCost));
  return {};
}

// Totals; running executions count only in the total.
void add_totals(const GroupFigures& all, DashboardStats& out) {
  out.total_executions = all.executions;
  out.success_executions = all.success;
  out.failed_executions = all.failed;
  out.total_input_tokens = unsigned_of(all.input.integer_or_zero());
  out.total_output_tokens = unsigned_of(all.output.integer_or_zero());
  out.total_cache_read_tokens = unsigned_of(all.cache_read.integer_or_zero());
  out.total_cache_creation_tokens = unsigned_of(all.cache_creation.integer_or_zero());
  out.total_cost_usd = all.cost.real();
  if (all.durations > 0) out.avg_duration_ms = unsigned_of(all.duration_or_zero.integer_or_zero() / all.durations);
}

// Per executor (only executors that ran in the window), and their average duration over the
// executions that report one.
void add_executors(const Dashboard& d, const Groups<std::string>& executors, DashboardStats& out) {
  for (const auto& [executor, g] : executors) {
    if (!g.input.is_integer() || !g.output.is_integer()) continue;
    ExecutorCount e;
    e.executor = executor;
    auto todos = d.todos_per_executor.find(executor);
    e.count = todos == d.todos_per_executor.end() ? 0 : todos->second;
    copy_group_figures(e, g);
    out.executor_distribution.push_back(std::move(e));
  }
  sort_desc(out.executor_distribution, [](const ExecutorCount& e) { return e.execution_count; });

  for (const auto& [executor, g] : executors) {
    if (g.durations > 0) out.executor_duration_stats.push_back({executor, g.duration.rounded_average(), g.durations});
  }
  sort_desc(out.executor_duration_stats, [](const ExecutorDuration& e) { return e.avg_duration_ms; });
}

// Per model, charted by the number of executions; and the token cache per model, where
// executions without a model take no part.
void add_models(const WindowGroups& w, DashboardStats& out) {
  for (const auto& [model, g] : w.models) {
    if (!g.input.is_integer() || !g.output.is_integer() || !g.cache_read.is_integer() || !g.cache_creation.is_integer())
      continue;
    ModelCount m;
    m.model = model;
    m.count = g.executions;
    copy_group_figures(m, g);
    m.total_cache_read_tokens = unsigned_of(g.cache_read.integer_or_zero());
    m.total_cache_creation_tokens = unsigned_of(g.cache_creation.integer_or_zero());
    out.model_distribution.push_back(std::move(m));
  }
  sort_desc(out.model_distribution, [](const ModelCount& m) { return m.execution_count; });

  auto& cache = out.model_cache_stats;
  for (const auto& [model, g] : w.models_named) {
    if (!g.input.is_integer() || !g.cache_read.is_integer()) continue;
    ModelCacheStat c;
    c.model = model;
    c.total_input_tokens = unsigned_of(g.input.integer_or_zero());
    c.total_cache_read_tokens = unsigned_of(g.cache_read.integer_or_zero());
    c.cache_hit_rate = cache_hit_rate(c.total_input_tokens, c.total_cache_read_tokens);
    cache.push_back(std::move(c));
  }
  sort_desc(cache, [](const ModelCacheStat& c) { return c.cache_hit_rate; });
  std::erase_if(cache,
                [](const ModelCacheStat& c) { return c.total_input_tokens == 0 && c.total_cache_read_tokens == 0; });
}

// Per UTC day: the most recent `day_limit` days with executions, listed oldest first.
void add_days(const Groups<std::string>& days, std::size_t day_limit, DashboardStats& out) {
  std::size_t skip = days.size() > day_limit ? days.size() - day_limit : 0;
  for (const auto& [day, g] : days) {
    if (skip > 0) {
      --skip;
      continue;
    }
    out.daily_executions.push_back({day, g.success, g.failed});
    out.daily_token_stats.push_back(
        {day, unsigned_of(g.input.integer_or_zero()), unsigned_of(g.output.integer_or_zero()),
         unsigned_of(g.cache_read.integer_or_zero()), unsigned_of(g.cache_creation.integer_or_zero()), g.cost.real()});
  }
}

// Per tag, in the order of the tags, only tags with todos; an execution counts once for every
// tag of its todo.
void add_tags(const Dashboard& d, const Groups<std::int64_t>& tags, DashboardStats& out) {
  for (const auto& tag : d.tags) {
    auto todos = d.todos_per_tag.find(tag.id);
    if (todos == d.todos_per_tag.end() || todos->second == 0) continue;
    TagCount t;
    t.tag_id = tag.id;
    t.tag_name = tag.name;
    t.tag_color = tag.color;
    t.count = todos->second;
    if (auto f = tags.find(tag.id); f != tags.end()) copy_group_figures(t, f->second);
    out.tag_distribution.push_back(std::move(t));
  }
  sort_desc(out.tag_distribution, [](const TagCount& t) { return t.execution_count; });
}

// Execution totals, the distributions per executor, model, trigger type, day and tag, duration
// averages and the token cache per model: one pass over the window.
Expected<void, DbError> read_window_figures(Dashboard& d) {
  WindowGroups w;
  ZUB_TRY(read_window_groups(d, w));
  ZUB_TRY(check_window_overflow(w));
  DashboardStats& out = d.out;
  add_totals(w.all, out);
  add_executors(d, w.executors, out);
  add_models(w, out);
  for (const auto& [trigger, g] : w.triggers) {
    out.trigger_type_distribution.push_back({trigger, g.executions, g.success, g.failed});
  }
  sort_desc(out.trigger_type_distribution, [](const TriggerTypeCount& t) { return t.count; });
  add_days(w.days, d.day_limit, out);
  add_tags(d, w.tags, out);
  return {};
}

// The ten most recent executions in the window, newest first.
std::string recent_executions_sql(const Dashboard& d) {
  return join(
      {"SELECT id, todo_id, executor, trigger_type, status, started_at, finished_at, usage, "
       "task_id, session_id, result, resume_message FROM execution_records WHERE",
       d.window, "ORDER BY started_at DESC LIMIT 10"});
}

Expected<void, DbError> read_recent_executions(Dashboard& d) {
  std::string sql = recent_executions_sql(d);
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  for (const OwnedRow& r : rows) {
    entity::execution_records::Model m;
    m.id = int_or_zero(r, "id");
    m.todo_id = optional_of<std::int64_t>(r, "todo_id");
    m.executor = optional_of<std::string>(r, "executor");
    m.trigger_type = optional_of<std::string>(r, "trigger_type");
    m.status = optional_of<std::string>(r, "status");
    m.started_at = optional_of<std::string>(r, "started_at");
    m.finished_at = optional_of<std::string>(r, "finished_at");
    m.usage = optional_of<std::string>(r, "usage");
    m.task_id = optional_of<std::string>(r, "task_id");
    m.session_id = optional_of<std::string>(r, "session_id");
    m.result = optional_of<std::string>(r, "result");
    m.resume_message = optional_of<std::string>(r, "resume_message");
    d.out.recent_executions.push_back(execution_record_from(m));
  }
  return {};
}

// The sections in the order they run; later ones join with the counts of earlier ones.
constexpr Section kDashboardSections[] = {
    read_todo_counts,   read_tags,           read_todos_per_executor,
    read_todos_per_tag, read_window_figures, read_recent_executions,
};

std::string summary_sql() {
  return guard_usage(
      "SELECT COUNT(*) as total, COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success_count, "
      "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed_count, "
      "COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0) as running_count, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_creation_input_tokens'), 0)), 0) as cache_creation, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as total_cost "
      "FROM execution_records WHERE todo_id = ?1");
}

// The aggregate statements of the dashboard, in the order they run.
std::vector<std::string> aggregate_statements(const Dashboard& d) { return {window_pass_sql(d)}; }

}  // namespace stats_impl

std::vector<std::string> statistics_statements(Database& db) {
  using namespace stats_impl;
  Dashboard d{db, kDefaultWindowHours, 30, window_condition("started_at", kDefaultWindowHours), {}, {}, {}, {}};
  std::vector<std::string> out = aggregate_statements(d);
  out.push_back(summary_sql());
  return out;
}

Expected<DashboardStats, DbError> get_dashboard_stats(Database& db, std::optional<std::uint32_t> hours) {
  using namespace stats_impl;
  const std::uint32_t n = window_hours(hours.value_or(kDefaultWindowHours));
  Dashboard d{db, n, std::clamp<std::uint32_t>(n / 24, 1, 365), window_condition("started_at", n), {}, {}, {}, {}};
  for (Section section : kDashboardSections) {
    ZUB_TRY(section(d));
  }
  return std::move(d.out);
}

Expected<ExecutionSummary, DbError> get_execution_summary(Database& db, std::int64_t todo_id) {
  using namespace stats_impl;
  static const std::string sql = summary_sql();
  ZUB_ASSIGN_OR_RETURN(auto row, db.query_row(sql, todo_id));
  ExecutionSummary s;
  s.todo_id = todo_id;
  if (row) {
    const OwnedRow& r = *row;
    s.total_executions = int_or_zero(r, "total");
    s.success_count = int_or_zero(r, "success_count");
    s.failed_count = int_or_zero(r, "failed_count");
    s.running_count = int_or_zero(r, "running_count");
    s.total_input_tokens = unsigned_of(int_or_zero(r, "input_tokens"));
    s.total_output_tokens = unsigned_of(int_or_zero(r, "output_tokens"));
    s.total_cache_read_tokens = unsigned_of(int_or_zero(r, "cache_read"));
    s.total_cache_creation_tokens = unsigned_of(int_or_zero(r, "cache_creation"));
    double cost = real_or_zero(r, "total_cost");
    if (cost > 0.0) s.total_cost_usd = cost;
  }
  return s;
}

Expected<std::vector<RecentCompletedTodo>, DbError> get_recent_completed_todos(Database& db, std::uint32_t hours) {
  using namespace stats_impl;
  // The latest record of each todo by finished_at; a record without finished_at only when the
  // todo has no other. The records finished inside the window are read first (a range of the
  // finished-time index), so the cost follows the answer rather than the number of todos.
  std::string sql =
      join({"SELECT t.id as todo_id, t.title, t.executor, er.status as execution_status, er.finished_at, er.result, "
            "er.model, er.usage, er.trigger_type, er.id as record_id FROM execution_records er CROSS JOIN todos t "
            "ON t.id = er.todo_id WHERE",
            window_condition("er.finished_at", window_hours(hours)),
            "AND er.id = ( SELECT er2.id FROM execution_records er2 WHERE er2.todo_id = er.todo_id "
            "ORDER BY er2.finished_at DESC LIMIT 1 ) "
            "AND t.deleted_at IS NULL AND t.status IN ('completed', 'failed') ORDER BY er.finished_at DESC"});
  ZUB_ASSIGN_OR_RETURN(auto rows, db.query_rows(sql));

  // The listed todos' tag ids, in one query.
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const OwnedRow& r : rows) {
    if (auto id = r.get<std::int64_t>("todo_id")) ids.push_back(*id);
  }
  auto tag_ids = fetch_tag_ids_for_many(db, ids);
  if (!tag_ids) return unexpected(std::move(tag_ids).error());

  std::vector<RecentCompletedTodo> out;
  out.reserve(rows.size());
  for (const OwnedRow& r : rows) {
    auto todo_id = r.get<std::int64_t>("todo_id");
    auto title = r.get<std::string>("title");
    auto record_id = r.get<std::int64_t>("record_id");
    if (!todo_id || !title || !record_id) continue;
    RecentCompletedTodo t;
    t.todo_id = *todo_id;
    t.title = std::move(*title);
    t.executor = optional_of<std::string>(r, "executor");
    if (auto tags = tag_ids->find(*todo_id); tags != tag_ids->end()) t.tag_ids = tags->second;
    t.completed_at = text_or_empty(r, "finished_at");
    t.result = optional_of<std::string>(r, "result");
    t.model = optional_of<std::string>(r, "model");
    if (auto usage = optional_of<std::string>(r, "usage")) {
      if (auto u = json::decode<ExecutionUsage>(*usage)) t.usage = *u;
    }
    t.execution_status = text_or_empty(r, "execution_status");
    t.trigger_type = text_or_empty(r, "trigger_type");
    t.record_id = *record_id;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace zub::db
