// Insert throughput of the database layer against the bare SQLite C API, in one run:
// 100,000 execution records each carrying one log batch (five entries), and 100,000 todos, each
// first one row per statement (as the server writes) and then in transactions of 1,000 rows.
// Every variant writes into a fresh database with the full schema (WAL, foreign keys on).
// Usage: bench_db_insert [folder]   (default: /dev/shm when present, else the temp folder)
// Exits with status 1 when the layer takes more than 1.5 times as long as the bare API.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/execution_records.hpp"
#include "db/entity/todos.hpp"

namespace zub::bench_db_insert {

// At these values a batched run makes exactly 100 transactions. The printed table spells out
// 100,000 and 1,000 as text, so changing either constant means editing those strings too.
constexpr int kRows = 100000;
constexpr int kBatch = 1000;

// Entries are numbered within the row: for i = 7 the contents run from "step 7.0" to "step 7.4".
// The comma goes before each entry but the first, which keeps the text a valid JSON array.
std::string log_batch(int i) {
  std::string s = "[";
  for (int k = 0; k < 5; ++k) {
    if (k) s += ",";
    s += R"({"timestamp":"2026-12-14T10:00:00.000Z","type":"assistant","content":"step )" + std::to_string(i) + "." +
         std::to_string(k) + R"( of the run: reading the repository and planning the next change"})";
  }
  return s + "]";
}

struct Row {
  std::string title, prompt, logs, task_id;
};

Row row_for(int i) {
  return Row{"todo " + std::to_string(i), "prompt text for todo " + std::to_string(i) + ", do the thing", log_batch(i),
             "task-" + std::to_string(i)};
}

const std::string kNow = "2026-12-14T10:00:00.000Z";

// --- through the layer ------------------------------------------------------------------------

template <class X>
bool layer_record(X& x, const Row& r) {
  namespace er = db::entity::execution_records;
  er::ActiveModel am;
  am.set<er::Column::todo_id>(std::int64_t{1})
      .set<er::Column::status>(std::string("running"))
      .set<er::Column::command>(std::string("claude -p --output-format stream-json"))
      .set<er::Column::logs>(r.logs)
      .set<er::Column::executor>(std::string("claudecode"))
      .set<er::Column::started_at>(kNow)
      .set<er::Column::trigger_type>(std::string("manual"))
      .set<er::Column::task_id>(r.task_id);
  return x.insert(am).has_value();
}

// X is the database itself for single statements or an open transaction for batches, so both modes
// go through the same insert code.
template <class X>
bool layer_todo(X& x, const Row& r) {
  namespace t = db::entity::todos;
  t::ActiveModel am;
  am.set<t::Column::title>(r.title)
      .set<t::Column::prompt>(r.prompt)
      .set<t::Column::status>(std::string("pending"))
      .set<t::Column::created_at>(kNow)
      .set<t::Column::updated_at>(kNow)
      .set<t::Column::executor>(std::string("claudecode"))
      .set<t::Column::scheduler_enabled>(false)
      .set<t::Column::worktree_enabled>(false);
  return x.insert(am).has_value();
}

// --- through the bare C API ---------------------------------------------------------------------

const char* kRecordSql =
    "INSERT INTO execution_records (todo_id, status, command, logs, executor, started_at, trigger_type, task_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// The placeholders are bound by position in bare_todo, so a change to the column order here must
// be made there as well.
const char* kTodoSql =
    "INSERT INTO todos (title, prompt, status, created_at, updated_at, executor, scheduler_enabled, "
    "worktree_enabled) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// SQLITE_STATIC makes SQLite use the caller's memory without copying it. That holds because the
// row and kNow outlive the step, and each call binds all eight parameters again before stepping.
bool bare_record(sqlite3_stmt* st, const Row& r) {
  sqlite3_bind_int64(st, 1, 1);
  sqlite3_bind_text(st, 2, "running", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "claude -p --output-format stream-json", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, r.logs.data(), static_cast<int>(r.logs.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, "claudecode", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 6, kNow.data(), static_cast<int>(kNow.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 7, "manual", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 8, r.task_id.data(), static_cast<int>(r.task_id.size()), SQLITE_STATIC);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  // A stepped statement must be reset before it can take new bindings; without this the next row's
  // binds would be refused.
  sqlite3_reset(st);
  return ok;
}

bool bare_todo(sqlite3_stmt* st, const Row& r) {
  sqlite3_bind_text(st, 1, r.title.data(), static_cast<int>(r.title.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 2, r.prompt.data(), static_cast<int>(r.prompt.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 3, "pending", -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 4, kNow.data(), static_cast<int>(kNow.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 5, kNow.data(), static_cast<int>(kNow.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 6, "claudecode", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 7, 0);
  sqlite3_bind_int64(st, 8, 0);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

// --- harness ------------------------------------------------------------------------------------

struct Paths {
  std::filesystem::path dir;
  int n = 0;
  // The counter moves on with each call, giving bench-0.db, bench-1.db and so on. A full run makes
  // 16 databases (two modes, two tables, two rounds, two APIs), all kept until main removes the
  // folder.
  std::string next() { return (dir / ("bench-" + std::to_string(n++) + ".db")).string(); }
};

// Setup failures end the program with status 2 and failed inserts with 3, which keeps both apart
// from status 1, the missed ratio.
std::shared_ptr<db::Database> fresh(Paths& paths) {
  auto db = db::Database::open(paths.next());
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().to_string().c_str());
    std::exit(2);
  }
  if (!(*db)->exec("INSERT INTO todos (id, title, updated_at) VALUES (1, 'parent', 'x')")) std::exit(2);
  return *db;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The database is opened before the clock starts and released after the elapsed time is taken, so
// only inserts and commits are measured.
double run_layer(Paths& paths, const std::vector<Row>& rows, bool records, bool batched) {
  auto db = fresh(paths);
  auto start = std::chrono::steady_clock::now();
  if (!batched) {
    for (const auto& r : rows)
      if (!(records ? layer_record(*db, r) : layer_todo(*db, r))) std::exit(3);
  } else {
    for (std::size_t i = 0; i < rows.size(); i += kBatch) {
      auto tx = db->begin();
      if (!tx) std::exit(3);
      // The second bound ends a short last batch: 2,500 rows would give batches of 1,000, 1,000
      // and 500.
      for (std::size_t k = i; k < i + kBatch && k < rows.size(); ++k)
        if (!(records ? layer_record(*tx, rows[k]) : layer_todo(*tx, rows[k]))) std::exit(3);
      if (!tx->commit()) std::exit(3);
    }
  }
  return seconds_since(start);
}

double run_bare(Paths& paths, const std::vector<Row>& rows, bool records, bool batched) {
  std::string path = paths.next();
  {
    // The layer creates the file and its schema, so both sides insert into the same tables. The
    // scope drops this handle before the bare connection opens.
    auto db = db::Database::open(path);
    if (!db || !(*db)->exec("INSERT INTO todos (id, title, updated_at) VALUES (1, 'parent', 'x')")) std::exit(2);
  }
  sqlite3* c = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new, empty database.
  // NOMUTEX fits because a single thread uses the connection.
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    std::exit(2);
  sqlite3_busy_timeout(c, 5000);
  // SQLite keeps this setting per connection, not in the file, so it has to be repeated here for
  // the bare side to do the same foreign key checks.
  sqlite3_exec(c, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  // Prepared once, outside the timed part, and reused for every row.
  if (sqlite3_prepare_v2(c, records ? kRecordSql : kTodoSql, -1, &st, nullptr) != SQLITE_OK) std::exit(2);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (batched && i % kBatch == 0) sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (!(records ? bare_record(st, rows[i]) : bare_todo(st, rows[i]))) std::exit(3);
    // Commits after rows 999, 1999 and so on; the second condition closes a last batch that is not
    // full.
    if (batched && (i % kBatch == kBatch - 1 || i + 1 == rows.size()))
      if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::exit(3);
  }
  double secs = seconds_since(start);
  sqlite3_finalize(st);
  sqlite3_close_v2(c);
  return secs;
}

}  // namespace zub::bench_db_insert

int main(int argc, char** argv) {
  using namespace zub::bench_db_insert;
  namespace fs = std::filesystem;
  fs::path base =
      argc > 1 ? fs::path(argv[1]) : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  // The process id keeps simultaneous runs out of each other's folders.
  Paths paths{base / ("zub-bench-" + std::to_string(::getpid())), 0};
  fs::create_directories(paths.dir);

  std::vector<Row> rows;
  rows.reserve(kRows);
  // Built up front so that making the strings is not part of any timing.
  for (int i = 0; i < kRows; ++i) rows.push_back(row_for(i));

  std::printf("%-44s %14s %14s %7s\n", "workload (100,000 rows)", "bare rows/s", "layer rows/s", "ratio");
  bool within = true;
  for (bool batched : {false, true}) {
    for (bool records : {true, false}) {
      // Bare first, then the layer, each into its own fresh database; the better of two rounds.
      double bare = 1e9, layer = 1e9;
      for (int round = 0; round < 2; ++round) {
        // Taking the minimum drops a round slowed by other activity on the machine.
        bare = std::min(bare, run_bare(paths, rows, records, batched));
        layer = std::min(layer, run_layer(paths, rows, records, batched));
      }
      // A ratio of times, so higher means a slower layer: 3 s against 2 s gives 1.5, which still
      // passes. One workload above that fails the whole run.
      double ratio = layer / bare;
      within = within && ratio <= 1.5;
      std::string name = std::string(records ? "execution log batches" : "todos") +
                         (batched ? ", transactions of 1,000" : ", one row per statement");
      std::printf("%-44s %14.0f %14.0f %6.2fx\n", name.c_str(), kRows / bare, kRows / layer, ratio);
    }
  }
  fs::remove_all(paths.dir);
  std::printf("%s\n", within ? "layer within 1.5x of the bare API" : "layer SLOWER than 1.5x of the bare API");
  return within ? 0 : 1;
}
