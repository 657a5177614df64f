// Statistics over todos, tags and execution records: the dashboard, a todo's execution totals
// and the recently completed todos. Only reads; every statement takes a pooled connection.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_codec.hpp"
#include "db/database.hpp"
#include "db/entity/execution_records.hpp"

namespace zub::db {
namespace stats_impl {

constexpr std::uint32_t kDefaultWindowHours = 720;
constexpr std::uint32_t kMaxWindowHours = 1'000'000;

std::uint32_t window_hours(std::uint32_t hours) { return std::min(hours, kMaxWindowHours); }

// "datetime(C) >= datetime('now', '-N hours')": a NULL or unparsable stamp is outside.
std::string window_condition(std::string_view column, std::uint32_t hours) {
  std::string s = "datetime(";
  s += column;
  s += ") >= datetime('now', '-";
  s += std::to_string(hours);
  s += " hours')";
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
    std::string to = "json_extract(CASE WHEN json_valid(" + std::string(column) + ") THEN " +
                     std::string(column) + " END, ";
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

// Pieces shared by several statements.
constexpr std::string_view kSuccessCount = "COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0)";
constexpr std::string_view kFailedCount = "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0)";

struct TagFigures {
  std::int64_t execution_count = 0;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  double cost = 0;
};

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
  auto tags = d.db.get_tags();
  if (!tags) return unexpected(std::move(tags).error());
  d.tags = std::move(*tags);
  d.out.total_tags = static_cast<std::int64_t>(d.tags.size());
  return {};
}

// Live todos per executor.
Expected<void, DbError> read_todos_per_executor(Dashboard& d) {
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(
      "SELECT COALESCE(executor, 'claudecode') as executor, COUNT(*) as todo_count FROM todos "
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
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows("SELECT tag_id, COUNT(*) as todo_count FROM todo_tags GROUP BY tag_id"));
  for (const OwnedRow& r : rows) {
    auto tag = r.get<std::int64_t>("tag_id");
    auto count = r.get<std::int64_t>("todo_count");
    if (tag && count) d.todos_per_tag[*tag] = *count;
  }
  return {};
}

// Execution totals in the window; running executions count only in the total.
Expected<void, DbError> read_execution_totals(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT COUNT(*) as total, COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success, "
       "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_creation_input_tokens'), 0)), 0) as cache_creation, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as total_cost, "
       "COALESCE(SUM(CASE WHEN json_extract(usage, '$.duration_ms') IS NOT NULL "
       "THEN json_extract(usage, '$.duration_ms') ELSE 0 END), 0) as total_duration, "
       "COALESCE(SUM(CASE WHEN json_extract(usage, '$.duration_ms') IS NOT NULL THEN 1 ELSE 0 END), 0) "
       "as duration_count FROM execution_records WHERE",
       d.window}));
  ZUB_ASSIGN_OR_RETURN(auto row, d.db.query_row(sql));
  if (row) {
    const OwnedRow& r = *row;
    DashboardStats& out = d.out;
    out.total_executions = int_or_zero(r, "total");
    out.success_executions = int_or_zero(r, "success");
    out.failed_executions = int_or_zero(r, "failed");
    out.total_input_tokens = unsigned_of(int_or_zero(r, "input_tokens"));
    out.total_output_tokens = unsigned_of(int_or_zero(r, "output_tokens"));
    out.total_cache_read_tokens = unsigned_of(int_or_zero(r, "cache_read"));
    out.total_cache_creation_tokens = unsigned_of(int_or_zero(r, "cache_creation"));
    out.total_cost_usd = real_or_zero(r, "total_cost");
    std::int64_t total_duration = int_or_zero(r, "total_duration");
    std::int64_t duration_count = int_or_zero(r, "duration_count");
    if (duration_count > 0) out.avg_duration_ms = unsigned_of(total_duration / duration_count);
  }
  return {};
}

// Per executor; only executors that ran in the window are listed.
Expected<void, DbError> read_executor_distribution(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT COALESCE(executor, 'claudecode') as executor, COUNT(*) as execution_count,", kSuccessCount,
       "as success_count,", kFailedCount,
       "as failed_count, COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as cost "
       "FROM execution_records WHERE",
       d.window, "GROUP BY COALESCE(executor, 'claudecode')"}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  for (const OwnedRow& r : rows) {
    auto executor = r.get<std::string>("executor");
    auto executions = r.get<std::int64_t>("execution_count");
    auto success = r.get<std::int64_t>("success_count");
    auto failed = r.get<std::int64_t>("failed_count");
    auto input = r.get<std::int64_t>("input_tokens");
    auto output = r.get<std::int64_t>("output_tokens");
    auto cost = r.get<double>("cost");
    if (!executor || !executions || !success || !failed || !input || !output || !cost) continue;
    ExecutorCount e;
    e.executor = *executor;
    auto todos = d.todos_per_executor.find(*executor);
    e.count = todos == d.todos_per_executor.end() ? 0 : todos->second;
    e.execution_count = *executions;
    e.success_count = *success;
    e.failed_count = *failed;
    e.total_input_tokens = unsigned_of(*input);
    e.total_output_tokens = unsigned_of(*output);
    e.total_cost_usd = *cost;
    d.out.executor_distribution.push_back(std::move(e));
  }
  sort_desc(d.out.executor_distribution, [](const ExecutorCount& e) { return e.execution_count; });
  return {};
}

// Per model.
Expected<void, DbError> read_model_distribution(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT COALESCE(model, 'unknown') as model, COUNT(*) as execution_count,", kSuccessCount,
       "as success_count,", kFailedCount,
       "as failed_count, COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_creation_input_tokens'), 0)), 0) as cache_creation, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as cost "
       "FROM execution_records WHERE",
       d.window, "GROUP BY COALESCE(model, 'unknown')"}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  for (const OwnedRow& r : rows) {
    auto model = r.get<std::string>("model");
    auto executions = r.get<std::int64_t>("execution_count");
    auto success = r.get<std::int64_t>("success_count");
    auto failed = r.get<std::int64_t>("failed_count");
    auto input = r.get<std::int64_t>("input_tokens");
    auto output = r.get<std::int64_t>("output_tokens");
    auto cache_read = r.get<std::int64_t>("cache_read");
    auto cache_creation = r.get<std::int64_t>("cache_creation");
    auto cost = r.get<double>("cost");
    if (!model || !executions || !success || !failed || !input || !output || !cache_read || !cache_creation ||
        !cost)
      continue;
    ModelCount m;
    m.model = *model;
    // The dashboard charts models by this figure: the model's executions.
    m.count = *executions;
    m.execution_count = *executions;
    m.success_count = *success;
    m.failed_count = *failed;
    m.total_input_tokens = unsigned_of(*input);
    m.total_output_tokens = unsigned_of(*output);
    m.total_cache_read_tokens = unsigned_of(*cache_read);
    m.total_cache_creation_tokens = unsigned_of(*cache_creation);
    m.total_cost_usd = *cost;
    d.out.model_distribution.push_back(std::move(m));
  }
  sort_desc(d.out.model_distribution, [](const ModelCount& m) { return m.execution_count; });
  return {};
}

// Per trigger type.
Expected<void, DbError> read_trigger_type_distribution(Dashboard& d) {
  std::string sql = join({"SELECT COALESCE(trigger_type, 'manual') as trigger_type, COUNT(*) as count,",
                          kSuccessCount, "as success_count,", kFailedCount,
                          "as failed_count FROM execution_records WHERE", d.window,
                          "GROUP BY COALESCE(trigger_type, 'manual')"});
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  for (const OwnedRow& r : rows) {
    auto trigger = r.get<std::string>("trigger_type");
    auto count = r.get<std::int64_t>("count");
    auto success = r.get<std::int64_t>("success_count");
    auto failed = r.get<std::int64_t>("failed_count");
    if (!trigger || !count || !success || !failed) continue;
    d.out.trigger_type_distribution.push_back({*trigger, *count, *success, *failed});
  }
  sort_desc(d.out.trigger_type_distribution, [](const TriggerTypeCount& t) { return t.count; });
  return {};
}

// Average duration per executor, over the executions that report one.
Expected<void, DbError> read_executor_durations(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT COALESCE(executor, 'claudecode') as executor, "
       "ROUND(AVG(json_extract(usage, '$.duration_ms')), 0) as avg_duration, COUNT(*) as execution_count "
       "FROM execution_records WHERE",
       d.window, "AND json_extract(usage, '$.duration_ms') IS NOT NULL GROUP BY COALESCE(executor, 'claudecode')"}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  for (const OwnedRow& r : rows) {
    auto executor = r.get<std::string>("executor");
    auto avg = r.get<double>("avg_duration");
    auto count = r.get<std::int64_t>("execution_count");
    if (!executor || !avg || !count) continue;
    d.out.executor_duration_stats.push_back({*executor, *avg, *count});
  }
  sort_desc(d.out.executor_duration_stats, [](const ExecutorDuration& e) { return e.avg_duration_ms; });
  return {};
}

// Token cache per model; executions without a model take no part.
Expected<void, DbError> read_model_cache_stats(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT COALESCE(model, 'unknown') as model, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read "
       "FROM execution_records WHERE",
       d.window, "AND model IS NOT NULL GROUP BY COALESCE(model, 'unknown')"}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  auto& stats = d.out.model_cache_stats;
  for (const OwnedRow& r : rows) {
    auto model = r.get<std::string>("model");
    auto input = r.get<std::int64_t>("input_tokens");
    auto cache_read = r.get<std::int64_t>("cache_read");
    if (!model || !input || !cache_read) continue;
    ModelCacheStat c;
    c.model = *model;
    c.total_input_tokens = unsigned_of(*input);
    c.total_cache_read_tokens = unsigned_of(*cache_read);
    c.cache_hit_rate = cache_hit_rate(c.total_input_tokens, c.total_cache_read_tokens);
    stats.push_back(std::move(c));
  }
  sort_desc(stats, [](const ModelCacheStat& c) { return c.cache_hit_rate; });
  std::erase_if(stats, [](const ModelCacheStat& c) {
    return c.total_input_tokens == 0 && c.total_cache_read_tokens == 0;
  });
  return {};
}

// Per UTC day: the most recent `day_limit` days with executions, listed oldest first.
Expected<void, DbError> read_daily_figures(Dashboard& d) {
  std::string limit = std::to_string(d.day_limit);
  std::string sql = guard_usage(join(
      {"SELECT SUBSTR(COALESCE(started_at, ''), 1, 10) as day, COALESCE(SUM(CASE WHEN status = 'success' THEN 1 "
       "ELSE 0 END), 0) as success, COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_creation_input_tokens'), 0)), 0) as cache_creation, "
       "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as cost "
       "FROM execution_records WHERE started_at IS NOT NULL AND LENGTH(started_at) >= 10 AND",
       d.window, "GROUP BY SUBSTR(started_at, 1, 10) ORDER BY day DESC LIMIT", limit}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  auto& executions = d.out.daily_executions;
  auto& tokens = d.out.daily_token_stats;
  for (const OwnedRow& r : rows) {
    std::string day = text_or_empty(r, "day");
    executions.push_back({day, int_or_zero(r, "success"), int_or_zero(r, "failed")});
    tokens.push_back({std::move(day), unsigned_of(int_or_zero(r, "input_tokens")),
                      unsigned_of(int_or_zero(r, "output_tokens")), unsigned_of(int_or_zero(r, "cache_read")),
                      unsigned_of(int_or_zero(r, "cache_creation")), real_or_zero(r, "cost")});
  }
  std::reverse(executions.begin(), executions.end());
  std::reverse(tokens.begin(), tokens.end());
  return {};
}

// Per tag, in the order of the tags, only tags with todos; an execution counts once for every
// tag of its todo.
Expected<void, DbError> read_tag_distribution(Dashboard& d) {
  std::string sql = guard_usage(join(
      {"SELECT tt.tag_id, COUNT(*) as execution_count, "
       "COALESCE(SUM(CASE WHEN er.status = 'success' THEN 1 ELSE 0 END), 0) as success_count, "
       "COALESCE(SUM(CASE WHEN er.status = 'failed' THEN 1 ELSE 0 END), 0) as failed_count, "
       "COALESCE(SUM(COALESCE(json_extract(er.usage, '$.input_tokens'), 0)), 0) as input_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(er.usage, '$.output_tokens'), 0)), 0) as output_tokens, "
       "COALESCE(SUM(COALESCE(json_extract(er.usage, '$.total_cost_usd'), 0.0)), 0.0) as cost "
       "FROM execution_records er INNER JOIN todo_tags tt ON tt.todo_id = er.todo_id "
       "WHERE er.todo_id IS NOT NULL AND",
       window_condition("er.started_at", d.hours), "GROUP BY tt.tag_id"}));
  ZUB_ASSIGN_OR_RETURN(auto rows, d.db.query_rows(sql));
  std::unordered_map<std::int64_t, TagFigures> figures_per_tag;
  for (const OwnedRow& r : rows) {
    figures_per_tag[int_or_zero(r, "tag_id")] = {
        int_or_zero(r, "execution_count"),           int_or_zero(r, "success_count"),
        int_or_zero(r, "failed_count"),              unsigned_of(int_or_zero(r, "input_tokens")),
        unsigned_of(int_or_zero(r, "output_tokens")), real_or_zero(r, "cost")};
  }
  for (const auto& tag : d.tags) {
    auto todos = d.todos_per_tag.find(tag.id);
    if (todos == d.todos_per_tag.end() || todos->second == 0) continue;
    TagCount t;
    t.tag_id = tag.id;
    t.tag_name = tag.name;
    t.tag_color = tag.color;
    t.count = todos->second;
    if (auto f = figures_per_tag.find(tag.id); f != figures_per_tag.end()) {
      t.execution_count = f->second.execution_count;
      t.success_count = f->second.success_count;
      t.failed_count = f->second.failed_count;
      t.total_input_tokens = f->second.input_tokens;
      t.total_output_tokens = f->second.output_tokens;
      t.total_cost_usd = f->second.cost;
    }
    d.out.tag_distribution.push_back(std::move(t));
  }
  sort_desc(d.out.tag_distribution, [](const TagCount& t) { return t.execution_count; });
  return {};
}

// The ten most recent executions in the window, newest first.
Expected<void, DbError> read_recent_executions(Dashboard& d) {
  std::string sql = join({"SELECT id, todo_id, executor, trigger_type, status, started_at, finished_at, usage, "
                          "task_id, session_id, result, resume_message FROM execution_records WHERE",
                          d.window, "ORDER BY started_at DESC LIMIT 10"});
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
    read_todo_counts,        read_tags,          read_todos_per_executor,        read_todos_per_tag,
    read_execution_totals,   read_executor_distribution, read_model_distribution, read_trigger_type_distribution,
    read_executor_durations, read_model_cache_stats,     read_daily_figures,      read_tag_distribution,
    read_recent_executions,
};

}  // namespace stats_impl

Expected<DashboardStats, DbError> Database::get_dashboard_stats(std::optional<std::uint32_t> hours) {
  using namespace stats_impl;
  const std::uint32_t n = window_hours(hours.value_or(kDefaultWindowHours));
  Dashboard d{*this, n, std::clamp<std::uint32_t>(n / 24, 1, 365), window_condition("started_at", n), {}, {}, {}, {}};
  for (Section section : kDashboardSections) {
    ZUB_TRY(section(d));
  }
  return std::move(d.out);
}

Expected<ExecutionSummary, DbError> Database::get_execution_summary(std::int64_t todo_id) {
  using namespace stats_impl;
  static const std::string sql = guard_usage(
      "SELECT COUNT(*) as total, COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success_count, "
      "COALESCE(SUM(CASE WHEN status = 'failed' THEN 1 ELSE 0 END), 0) as failed_count, "
      "COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0) as running_count, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.input_tokens'), 0)), 0) as input_tokens, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.output_tokens'), 0)), 0) as output_tokens, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_read_input_tokens'), 0)), 0) as cache_read, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.cache_creation_input_tokens'), 0)), 0) as cache_creation, "
      "COALESCE(SUM(COALESCE(json_extract(usage, '$.total_cost_usd'), 0.0)), 0.0) as total_cost "
      "FROM execution_records WHERE todo_id = ?1");
  ZUB_ASSIGN_OR_RETURN(auto row, query_row(sql, todo_id));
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

Expected<std::vector<RecentCompletedTodo>, DbError> Database::get_recent_completed_todos(std::uint32_t hours) {
  using namespace stats_impl;
  // The latest record of each todo by finished_at; a record without finished_at only when the
  // todo has no other.
  std::string sql = join(
      {"SELECT t.id as todo_id, t.title, t.executor, er.status as execution_status, er.finished_at, er.result, "
       "er.model, er.usage, er.trigger_type, er.id as record_id FROM todos t JOIN execution_records er ON er.id = "
       "( SELECT er2.id FROM execution_records er2 WHERE er2.todo_id = t.id ORDER BY er2.finished_at DESC LIMIT 1 ) "
       "WHERE t.deleted_at IS NULL AND t.status IN ('completed', 'failed') AND",
       window_condition("er.finished_at", window_hours(hours)), "ORDER BY er.finished_at DESC"});
  ZUB_ASSIGN_OR_RETURN(auto rows, query_rows(sql));

  // The listed todos' tag ids, in one query.
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const OwnedRow& r : rows) {
    if (auto id = r.get<std::int64_t>("todo_id")) ids.push_back(*id);
  }
  auto tag_ids = fetch_tag_ids_for_many(ids);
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
