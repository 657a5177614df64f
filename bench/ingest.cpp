// Output ingestion: the fake agent prints N lines of about 300 bytes in the Claude Code format as
// fast as it can; each run goes through the engine's start into a database file, timed from the
// start to the finished record, and the stored entries are counted. The floor is the same
// output piped from the fake agent through `cat` into /dev/null.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_support.hpp"
#include "common/json_codec.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"

extern char** environ;

namespace zub::ingest_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A script for the fake agent: N assistant messages of about 300 bytes, then the result.
fs::path write_script(const fs::path& dir, int n) {
  fs::path path = dir / ("script-" + std::to_string(n) + ".txt");
  std::ofstream out(path);
  const std::string filler(200, 'x');
  for (int i = 1; i <= n; ++i) {
    out << R"(1 {"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line )" << i << " "
        << filler << R"("}]},"session_id":"bench-session"})"
        << "\n";
  }
  out << R"(1 {"type":"result","subtype":"success","is_error":false,"result":"done","usage":{"input_tokens":1,"output_tokens":1}})"
      << "\n";
  return path;
}

std::string directive(const fs::path& script) { return "[[fake:scenario=script;file=" + script.string() + "]]"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// fake_agent | cat > /dev/null
double floor_run(const fs::path& agent, const fs::path& script) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::string arg0 = agent.string();
  std::string arg1 = directive(script);
  char* agent_argv[] = {arg0.data(), arg1.data(), nullptr};
  std::string cat = "cat";
  char* cat_argv[] = {cat.data(), nullptr};

  auto t0 = Clock::now();
  posix_spawn_file_actions_t a;
  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&a, fds[1], 1);
  pid_t producer = -1;
  ::posix_spawn(&producer, arg0.c_str(), &a, nullptr, agent_argv, environ);
  posix_spawn_file_actions_destroy(&a);

  posix_spawn_file_actions_init(&a);
  posix_spawn_file_actions_adddup2(&a, fds[0], 0);
  posix_spawn_file_actions_addopen(&a, 1, "/dev/null", O_WRONLY, 0);
  pid_t consumer = -1;
  ::posix_spawnp(&consumer, "cat", &a, nullptr, cat_argv, environ);
  posix_spawn_file_actions_destroy(&a);
  ::close(fds[0]);
  ::close(fds[1]);
  ::waitpid(producer, nullptr, 0);
  ::waitpid(consumer, nullptr, 0);
  return seconds_since(t0);
}

struct EngineResult {
  double seconds = 0;
  std::size_t stored = 0;
  bool success = false;
};

EngineResult engine_run(const fs::path& dir, const fs::path& agent, const fs::path& script, int n) {
  EngineResult out;
  fs::path db_path = dir / ("data-" + std::to_string(n) + ".db");
  auto db = db::Database::open(db_path.string());
  if (!db) {
    std::fprintf(stderr, "cannot open the database: %s\n", db.error().to_string().c_str());
    return out;
  }
  auto todo_id = db::create_todo(**db, "bench", "bench");
  if (!todo_id) return out;

  auto runtime = std::make_shared<Runtime>();
  // The run task leaves the TaskManager after the record and the todo are finished.
  auto run = bench::run_to_end(*db, agent, directive(script), *todo_id, runtime, make_event_channel());
  if (!run) return out;
  out.seconds = run->seconds;

  auto record = db::get_execution_record(**db, run->record_id);
  if (record && *record) {
    out.success = (*record)->status == ExecutionStatus::success;
    auto entries = json::decode<std::vector<ParsedLogEntry>>((*record)->logs);
    out.stored = entries ? entries->size() : 0;
  }
  runtime.reset();
  return out;
}

int run(const char* self) {
  auto folder = bench::make_agent_folder(self, "zub-ingest");
  if (!folder) return 1;
  const fs::path dir = folder->dir;
  const fs::path agent = folder->agent;

  std::printf("%8s %14s %12s %14s %12s %10s\n", "lines", "engine l/s", "us/line", "floor l/s", "us/line", "stored");
  double base_cost = 0;
  bool ok = true;
  for (int n : {2000, 20000, 100000}) {
    fs::path script = write_script(dir, n);
    double floor_s = floor_run(agent, script);
    EngineResult e = engine_run(dir, agent, script, n);
    const int expected = n + 1;  // the lines and the result
    double cost = e.seconds / expected * 1e6;
    if (n == 2000) base_cost = cost;
    std::printf("%8d %14.0f %12.2f %14.0f %12.2f %6zu/%d%s\n", n, expected / e.seconds, cost, expected / floor_s,
                floor_s / expected * 1e6, e.stored, expected, e.success ? "" : " (record not successful)");
    ok = ok && e.stored == static_cast<std::size_t>(expected) && e.success;
    if (n == 100000) std::printf("per-line cost at 100,000 / at 2,000: %.2fx (goal: at most 3x)\n", cost / base_cost);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) std::printf("FAILED: entries lost or record not finished\n");
  return ok ? 0 : 1;
}

}  // namespace zub::ingest_bench

int main(int, char** argv) { return zub::ingest_bench::run(argv[0]); }
