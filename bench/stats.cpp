// Statistics against log size and todo count, before and after the statistics indexes, in one run:
// - the dashboard (720 h window) and one todo's execution totals over 1,000 records, with small
//   (1 KB) and with large (200 KB) logs;
// - recently completed todos (24 h window, empty answer) at 10 and at 10,000 completed todos;
// - the dashboard over 100,000 records: 24 h with 1,700 of them in the window, 720 h with all in it
//   (goals 30 and 150 ms).
// "before" drops the statistics indexes (and runs the former recently-completed statement);
// "after" is the database as the server opens it.
// Usage: bench_stats [folder]   (default: /dev/shm when present, else the temp folder)
// Exits with status 1 when an "after" figure misses its goal (30 ms for the dashboard and the
// totals; recently completed at 10,000 todos within 3x of 10 todos).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/stats.hpp"

namespace zub::bench_stats {

namespace fs = std::filesystem;

// Calls f once untimed, then times it `runs` times on a clock that never jumps back. `runs` must
// be at least 1, since an empty vector has no middle element to return.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  f();  // warm-up
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // After sorting, the index is size / 2: the 3rd smallest of 5 runs, the 11th of 21. An even
  // count would give the upper of the two middle values, not their mean.
  return ms[ms.size() / 2];
}

// Accepts SQLITE_DONE and SQLITE_ROW besides SQLITE_OK, so one check serves open, exec, prepare
// and step alike. Status 2 stands for a failed setup, apart from 3 for a failed or wrong measured
// query and 1 for a missed goal.
void must(int rc, sqlite3* c, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(c));
    std::exit(2);
  }
}

// Fills an opened (schema-bearing) database through the bare API in one transaction.
void fill(const std::string& path, const std::function<void(sqlite3*)>& body) {
  sqlite3* c = nullptr;
  must(sqlite3_open(path.c_str(), &c), c, "open");
  must(sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr), c, "begin");
  // The body has to finalize every statement it prepares: sqlite3_close refuses to close a
  // connection that still has one, and its result is not looked at here.
  body(c);
  must(sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr), c, "commit");
  sqlite3_close(c);
}

// The caller's pointer decides how long the database stays open, which is why the benchmarks reset
// it before they reopen or delete the file. A first open in a scope of its own creates the schema
// that the fill functions insert into.
std::shared_ptr<db::Database> open_db(const std::string& path) {
  auto db = db::Database::open(path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().to_string().c_str());
    std::exit(2);
  }
  return *db;
}

// The "after" half relies on the next open_db of the same file to bring these indexes back, so
// this must run on the "before" handle only, and that handle must be gone before the reopening.
void drop_indexes(db::Database& db) {
  for (auto name : {db::Database::kStatsIndex, db::Database::kFinishedIndex, db::Database::kTodoFinishedIndex}) {
    if (!db.exec("DROP INDEX IF EXISTS " + std::string(name))) std::exit(2);
  }
}

// 1,000 records of one todo (tagged), started over the last 1,000 minutes, each with `log_bytes`
// of logs and a usage object.
void fill_records(const std::string& path, std::size_t log_bytes) {
  fill(path, [&](sqlite3* c) {
    must(sqlite3_exec(c,
                      "INSERT INTO todos (id, title, status, executor) VALUES (1, 'parent', 'completed', "
                      "'claudecode'); INSERT INTO tags (id, name) VALUES (1, 'work'); "
                      "INSERT INTO todo_tags (todo_id, tag_id) VALUES (1, 1)",
                      nullptr, nullptr, nullptr),
         c, "parent");
    std::string entry =
        R"({"timestamp":"2026-12-14T10:00:00.000Z","type":"assistant","content":")" + std::string(900, 'x') + R"("})";
    std::string logs = "[";
    // The 2 leaves room for the comma and the closing bracket, so the array stays below log_bytes.
    // An entry is 972 bytes: a limit of 1,024 takes one entry (974 bytes in all), 204,800 takes
    // 210 (204,331 bytes).
    while (logs.size() + entry.size() + 2 < log_bytes) {
      if (logs.size() > 1) logs += ",";
      logs += entry;
    }
    logs += "]";
    sqlite3_stmt* st = nullptr;
    // ?5 is bound once and used for both times, so each record starts and finishes at the same
    // second.
    must(sqlite3_prepare_v2(c,
                            "INSERT INTO execution_records (todo_id, status, logs, result, usage, executor, model, "
                            "started_at, finished_at, trigger_type) VALUES (1, ?1, ?2, 'done', ?3, 'claudecode', "
                            "?4, strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?5), strftime('%Y-%m-%dT%H:%M:%SZ', "
                            "'now', ?5), 'manual')",
                            -1, &st, nullptr),
         c, "prepare");
    for (int i = 0; i < 1000; ++i) {
      std::string usage = R"({"input_tokens":)" + std::to_string(1000 + i) +
                          R"(,"output_tokens":200,"cache_read_input_tokens":50,"cache_creation_input_tokens":5,)"
                          R"("total_cost_usd":0.01,"duration_ms":)" +
                          std::to_string(3000 + i) + "}";
      // The oldest record is 999 minutes old, under 17 hours, so all 1,000 fall in the 720 h
      // window of the dashboard.
      std::string ago = "-" + std::to_string(i) + " minutes";
      sqlite3_bind_text(st, 1, i % 5 == 0 ? "failed" : "success", -1, SQLITE_STATIC);
      // Bound without a copy: the text is the same for every row and outlives the statement. The
      // usage and age strings die with each iteration, so SQLite is told to copy those.
      sqlite3_bind_text(st, 2, logs.c_str(), static_cast<int>(logs.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 3, usage.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, i % 2 ? "model-a" : "model-b", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, ago.c_str(), -1, SQLITE_TRANSIENT);
      must(sqlite3_step(st), c, "insert record");
      // A statement that has been stepped must be reset before it takes new values; the bindings
      // themselves survive the reset.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  });
}

// `n` completed todos, each with one record finished 30 days ago: nothing in a 24 h window.
void fill_completed(const std::string& path, int n) {
  fill(path, [&](sqlite3* c) {
    sqlite3_stmt* todo = nullptr;
    sqlite3_stmt* record = nullptr;
    must(sqlite3_prepare_v2(c, "INSERT INTO todos (id, title, status) VALUES (?1, 'done todo', 'completed')", -1, &todo,
                            nullptr),
         c, "prepare");
    must(sqlite3_prepare_v2(c,
                            "INSERT INTO execution_records (todo_id, status, logs, result, usage, started_at, "
                            "finished_at) VALUES (?1, 'success', '[]', 'done', '{}', "
                            "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 days'), "
                            "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 days'))",
                            -1, &record, nullptr),
         c, "prepare");
    for (int i = 1; i <= n; ++i) {
      sqlite3_bind_int(todo, 1, i);
      must(sqlite3_step(todo), c, "todo");
      sqlite3_reset(todo);
      sqlite3_bind_int(record, 1, i);
      must(sqlite3_step(record), c, "record");
      sqlite3_reset(record);
    }
    sqlite3_finalize(todo);
    sqlite3_finalize(record);
  });
}

// The recently completed statement as it stood before the finished-time index.
const char* kFormerRecentCompleted =
    "SELECT t.id as todo_id, t.title, t.executor, er.status as execution_status, er.finished_at, er.result, "
    "er.model, er.usage, er.trigger_type, er.id as record_id FROM todos t JOIN execution_records er ON er.id = "
    "( SELECT er2.id FROM execution_records er2 WHERE er2.todo_id = t.id ORDER BY er2.finished_at DESC LIMIT 1 ) "
    "WHERE t.deleted_at IS NULL AND t.status IN ('completed', 'failed') AND "
    "datetime(er.finished_at) >= datetime('now', '-24 hours') ORDER BY er.finished_at DESC";

// Set by any missed goal and never cleared; main turns it into the exit status once all benchmarks
// have run.
bool failed_goal = false;

// The caller decides whether the goal is met; the ratio is for reading only. For example 12 ms
// before and 3 ms after print 4.0x, and an "after" of zero prints 0.0x instead of dividing by it.
void report(const char* what, double before, double after, const char* goal, bool met) {
  std::printf("%-44s before %9.2f ms   after %8.2f ms   (%.1fx)   goal %s: %s\n", what, before, after,
              after > 0 ? before / after : 0.0, goal, met ? "met" : "MISSED");
  if (!met) failed_goal = true;
}

// Both halves run on the same file and the same records, so the indexes are what differs between
// them. The steps depend on their order: create the schema, fill, measure without indexes, close,
// reopen, measure again.
void bench_statistics(const fs::path& dir, const char* label, std::size_t log_bytes) {
  std::string path = (dir / ("stats-" + std::to_string(log_bytes) + ".db")).string();
  { auto db = open_db(path); }
  fill_records(path, log_bytes);
  auto before_db = open_db(path);
  drop_indexes(*before_db);
  auto dashboard = [](db::Database& db) {
    if (!db::get_dashboard_stats(db, 720)) std::exit(3);
  };
  auto summary = [](db::Database& db) {
    if (!db::get_execution_summary(db, 1)) std::exit(3);
  };
  double dash_before = median_ms(5, [&] { dashboard(*before_db); });
  double sum_before = median_ms(5, [&] { summary(*before_db); });
  // Closes the connection that dropped the indexes, so that the next open starts afresh.
  before_db.reset();
  auto after_db = open_db(path);
  double dash_after = median_ms(5, [&] { dashboard(*after_db); });
  double sum_after = median_ms(5, [&] { summary(*after_db); });
  std::printf("1,000 records, %s logs (%.1f MB in all)\n", label, static_cast<double>(log_bytes) * 1000 / 1e6);
  report("  dashboard", dash_before, dash_after, "< 30 ms", dash_after < 30);
  report("  todo execution totals", sum_before, sum_after, "< 30 ms", sum_after < 30);
  after_db.reset();
  fs::remove(path);
  // The side files may already be gone after a clean close; fs::remove just returns false for a
  // missing file.
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
}

void bench_recent_completed(const fs::path& dir) {
  double before[2], after[2];
  int sizes[2] = {10, 10000};
  for (int k = 0; k < 2; ++k) {
    std::string path = (dir / ("recent-" + std::to_string(sizes[k]) + ".db")).string();
    { auto db = open_db(path); }
    fill_completed(path, sizes[k]);
    auto before_db = open_db(path);
    drop_indexes(*before_db);
    before[k] = median_ms(21, [&] {
      if (!before_db->query_rows(kFormerRecentCompleted)) std::exit(3);
    });
    before_db.reset();
    auto after_db = open_db(path);
    after[k] = median_ms(21, [&] {
      if (!db::get_recent_completed_todos(*after_db, 24)) std::exit(3);
    });
    after_db.reset();
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  }
  std::printf("recently completed (24 h, empty answer), p50\n");
  // This row is the yardstick for the next one and has no goal of its own, so it passes as met.
  report("  10 todos", before[0], after[0], "-", true);
  report("  10,000 todos", before[1], after[1], "within 3x of 10 todos", after[1] <= 3 * std::max(after[0], 0.05));
}

// 100,000 records of 100 todos with small logs and a usage object each; `in_window` of them
// started within the last `window_hours` hours (spread evenly), the rest over the 2,000 hours
// before that.
void fill_many(const std::string& path, int total, int in_window, int window_hours) {
  fill(path, [&](sqlite3* c) {
    must(sqlite3_exec(c,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                      "INSERT INTO todos (id, title, status, executor) SELECT i, 'todo ' || i, 'completed', "
                      "'claudecode' FROM n; INSERT INTO tags (id, name) VALUES (1, 'work'), (2, 'home'); "
                      "INSERT INTO todo_tags (todo_id, tag_id) SELECT id, 1 + id % 2 FROM todos",
                      nullptr, nullptr, nullptr),
         c, "todos");
    sqlite3_stmt* st = nullptr;
    must(sqlite3_prepare_v2(c,
                            "INSERT INTO execution_records (todo_id, status, logs, result, usage, executor, model, "
                            "started_at, finished_at, trigger_type) VALUES (?1, ?2, '[]', 'done', ?3, ?4, ?5, "
                            "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?6), strftime('%Y-%m-%dT%H:%M:%SZ', 'now', ?6), ?7)",
                            -1, &st, nullptr),
         c, "prepare");
    // Records age between the fill and the query. A margin of 60 s on either side of the window's
    // edge keeps them on their side of it meanwhile, as long as that takes less than a minute.
    const double window_s = window_hours * 3600.0 - 60;
    for (int i = 0; i < total; ++i) {
      // With 24 h and 1,700 in the window, record 1,699 is 86,289 s old and record 1,700 is 86,460
      // s old, on either side of 86,400 s. When in_window equals total the second branch is never
      // reached, so its zero divisor does no harm.
      long ago =
          i < in_window
              ? static_cast<long>(window_s * i / in_window)
              : static_cast<long>(window_hours * 3600.0 + 60 + 2000.0 * 3600 * (i - in_window) / (total - in_window));
      std::string usage = R"({"input_tokens":)" + std::to_string(1000 + i % 977) +
                          R"(,"output_tokens":200,"cache_read_input_tokens":50,"cache_creation_input_tokens":5,)"
                          R"("total_cost_usd":0.01,"duration_ms":)" +
                          std::to_string(3000 + i % 101) + "}";
      std::string age = "-" + std::to_string(ago) + " seconds";
      sqlite3_bind_int(st, 1, 1 + i % 100);
      sqlite3_bind_text(st, 2, i % 5 == 0 ? "failed" : "success", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, usage.c_str(), -1, SQLITE_TRANSIENT);
      // The remainders by 5, 3, 2 and 4 mix status, executor, model and trigger, so that the
      // dashboard has several groups to add up.
      sqlite3_bind_text(st, 4, i % 3 ? "claudecode" : "codex", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, i % 2 ? "model-a" : "model-b", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, age.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, i % 4 ? "manual" : "cron", -1, SQLITE_STATIC);
      must(sqlite3_step(st), c, "insert record");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  });
}

// The dashboard reads only its window: 24 h over 100,000 records of which 1,700 are in it, and
// 720 h with all 100,000 in it. (The side-by-side figures of a wide window against the former
// build are bench/dashboard_bench.py's.)
void bench_window(const fs::path& dir) {
  struct Case {
    const char* what;
    int in_window;
    std::uint32_t hours;
    double goal_ms;
  } cases[] = {{"  24 h, 1,700 of 100,000 records in it", 1700, 24, 30},
               {"  720 h, all 100,000 records in it", 100000, 720, 150}};
  std::printf("dashboard over 100,000 records (p50)\n");
  for (const auto& c : cases) {
    std::string path = (dir / ("window-" + std::to_string(c.hours) + ".db")).string();
    { auto db = open_db(path); }
    fill_many(path, 100000, c.in_window, static_cast<int>(c.hours));
    auto opened = open_db(path);
    // Returns the count so that the same call serves both the check and the timing.
    auto run = [&] {
      auto d = db::get_dashboard_stats(*opened, c.hours);
      if (!d) std::exit(3);
      return d->total_executions;
    };
    // Checked before timing: a figure for the wrong set of records would say nothing about the
    // goal.
    if (run() != c.in_window) {
      std::fprintf(stderr, "window count differs: %lld of %d\n", static_cast<long long>(run()), c.in_window);
      std::exit(3);
    }
    double ms = median_ms(5, [&] { run(); });
    opened.reset();
    const bool met = ms <= c.goal_ms;
    std::printf("%-44s %8.2f ms   goal <= %.0f ms: %s\n", c.what, ms, c.goal_ms, met ? "met" : "MISSED");
    if (!met) failed_goal = true;
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  }
}

}  // namespace zub::bench_stats

int main(int argc, char** argv) {
  using namespace zub::bench_stats;
  // The folder needs room for the 200 KB case, whose logs alone take about 204 MB; in /dev/shm
  // that is memory.
  fs::path base =
      argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  // The process id gives each run its own folder. The fill functions insert fixed ids, so they
  // need files that start out empty.
  fs::path dir = base / ("zub-bench-stats-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench_statistics(dir, "1 KB", 1024);
  bench_statistics(dir, "200 KB", 200 * 1024);
  bench_recent_completed(dir);
  bench_window(dir);
  fs::remove_all(dir);
  return failed_goal ? 1 : 0;
}
