// Cost of appending log batches to one execution record as its log grows: batches of 5 entries
// of about 300 bytes each, measured over the last 50 appends before the record holds 2,000,
// 10,000 and 50,000 entries (the record is filled up to that window with one large batch). For
// comparison at each size: one plain UPDATE that writes a text of the same size (what SQLite
// needs to store the grown value once), and one merge that parses and re-writes the whole array;
// then the finish of the record (which stores its whole log in the row once).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <algorithm>
#include <string>

#include "common/log.hpp"
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/log_merge.hpp"
#include "db/todo.hpp"

namespace zub::log_append_bench {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatchEntries = 5;
constexpr std::size_t kWindow = 50;  // measured appends before each size

// `n` entries in the engine's field order, each about 330 bytes of JSON.
std::string batch(std::size_t first, std::size_t n) {
  std::string out = "[";
  std::string stamp = utc_timestamp();
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    std::string k = std::to_string(first + i);
    out += R"({"timestamp":")" + stamp + R"(","type":"tool_use","content":"调用工具: Bash - entry )" + k +
           std::string(170 - k.size(), 'x') +
           R"(","tool_name":"Bash","tool_input_json":"{\"command\":\"ls -la /tmp\"}"})";
  }
  out += "]";
  return out;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int run(const std::string& folder) {
  auto opened = db::Database::open(folder + "/bench.db");
  if (!opened) {
    std::printf("open: %s\n", opened.error().to_string().c_str());
    return 1;
  }
  db::Database& db = **opened;
  auto todo = db::create_todo(db, "bench", "p");
  if (!todo) return 1;
  auto record = [&] {
    return db::create_execution_record(db, *todo, "c", "claudecode", "manual", "task", std::nullopt, std::nullopt);
  };
  auto scratch = record();
  if (!scratch) return 1;

  std::printf("entry %zu bytes, batch of %zu entries %zu bytes\n", batch(0, 1).size() - 2, kBatchEntries,
              batch(0, kBatchEntries).size());
  std::printf("%8s %10s %15s %12s %15s %17s %10s\n", "entries", "stored MB", "ms per append", "median ms",
              "ms plain write", "ms parse+rewrite", "finish ms");
  for (std::size_t target : {2000u, 10000u, 50000u}) {
    auto id = record();
    if (!id) return 1;
    std::size_t entries = target - kWindow * kBatchEntries;
    // Fill, then one append that brings the array into its merged form.
    if (!db::append_execution_record_logs(db, *id, batch(0, entries))) return 1;
    if (!db::append_execution_record_logs(db, *id, "[]")) return 1;
    // The fill's pages copied into the database file, so that no measured append pays for them.
    if (!db.checkpoint_wal()) return 1;

    double append_ms = 0;
    std::vector<double> each;
    for (std::size_t i = 0; i < kWindow; ++i) {
      std::string b = batch(entries, kBatchEntries);
      auto t0 = Clock::now();
      auto r = db::append_execution_record_logs(db, *id, b);
      each.push_back(ms_since(t0));
      append_ms += each.back();
      if (!r) {
        std::printf("append: %s\n", r.error().to_string().c_str());
        return 1;
      }
      entries += kBatchEntries;
    }

    std::sort(each.begin(), each.end());
    const double append_median_ms = each[each.size() / 2];

    auto rec = db::get_execution_record(db, *id);
    if (!rec || !*rec) return 1;
    const std::string stored = (*rec)->logs;
    rec = {};

    // The finish of the running record (its whole log stored in the row once).
    auto f0 = Clock::now();
    auto finished = db::update_execution_record(db, *id, ExecutionStatus::success, "[]", std::string("done"),
                                                std::nullopt, std::nullopt);
    const double finish_ms = ms_since(f0);
    if (!finished) return 1;

    double write_ms = 0;
    constexpr int kWrites = 10;
    for (int i = 0; i < kWrites; ++i) {
      // A size of its own each time: a value of unchanged size would be overwritten in place.
      std::string text = stored + std::string(static_cast<std::size_t>(i + 1), ' ');
      auto t0 = Clock::now();
      auto r = db.execute("UPDATE execution_records SET logs = ?2 WHERE id = ?1", *scratch, text);
      write_ms += ms_since(t0);
      if (!r) return 1;
    }

    auto t0 = Clock::now();
    auto merged = db::merge_logs(stored, batch(entries, kBatchEntries));
    double merge_ms = ms_since(t0);
    if (merged.text.size() <= stored.size()) return 1;

    std::printf("%8zu %10.2f %15.3f %12.3f %15.3f %17.3f %10.1f\n", entries, stored.size() / 1e6, append_ms / kWindow,
                append_median_ms, write_ms / kWrites, merge_ms, finish_ms);
  }
  return 0;
}

}  // namespace zub::log_append_bench

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  zub::log::init(zub::log::Level::warn);
  std::string tmpl = (std::filesystem::temp_directory_path() / "zub-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  int rc = zub::log_append_bench::run(tmpl);
  std::filesystem::remove_all(tmpl);
  return rc;
}
