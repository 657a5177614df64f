// Push of execution events: the fake agent prints 10,000 lines in the Claude Code format; each
// run goes through the engine's start, timed from the start to the finished record, once with
// push off (no push target) and once with a bot pushing at level "all", each text's hand-over
// taking 5 ms (slower than a bot's queue ever takes one). Runs alternate, three of each, medians compared: the goal is
// the same speed (ratio close to 1), since the push loop is a lagging receiver of its own.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "bots/feishu_push.hpp"
#include "common/secret_box.hpp"
#include "db/agent_bot.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/feishu_push_target.hpp"
#include "db/todo.hpp"

namespace zub::push_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 10000;

// A hand-over of the texts that takes 5 ms per text and counts them.
struct SlowChat {
  Expected<void, std::string> send(const PushTarget&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++sent;
    return {};
  }
  std::atomic<int> sent{0};
};

fs::path write_script(const fs::path& dir) {
  fs::path path = dir / "script.txt";
  std::ofstream out(path);
  for (int i = 1; i <= kLines; ++i) {
    out << R"(1 {"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line )" << i
        << R"("}]},"session_id":"bench-session"})"
        << "\n";
  }
  out << R"(1 {"type":"result","subtype":"success","is_error":false,"result":"done","usage":{"input_tokens":1,"output_tokens":1}})"
      << "\n";
  return path;
}

struct RunResult {
  double seconds = 0;
  int pushed = 0;
  bool success = false;
};

RunResult run_once(const fs::path& dir, const fs::path& agent, const fs::path& script, bool push, int index) {
  RunResult out;
  auto db = db::Database::open((dir / ("data-" + std::to_string(index) + ".db")).string());
  if (!db) return out;
  auto todo_id = db::create_todo(**db, "bench", "bench");
  if (!todo_id) return out;
  if (push) {
    SecretKeyring keyring((dir / "secret.key").string());
    auto bot = db::create_agent_bot(**db, keyring, "feishu", "bench", "cli_bench", "s", std::nullopt, std::nullopt);
    if (!bot || !db::set_push_level(**db, *bot, "all") || !db::set_p2p_receive_id(**db, *bot, "ou_bench")) return out;
  }

  auto runtime = std::make_shared<Runtime>();
  auto tx = make_event_channel();
  auto chat = std::make_shared<SlowChat>();
  std::shared_ptr<FeishuPushService> service;
  if (push) {
    auto created = FeishuPushService::create(
        *db, [chat](const PushTarget& target, const std::string& text) { return chat->send(target, text); });
    service = created.first;
    service->start(tx->subscribe());
  }

  auto run =
      bench::run_to_end(*db, agent, "[[fake:scenario=script;file=" + script.string() + "]]", *todo_id, runtime, tx);
  if (!run) return out;
  out.seconds = run->seconds;
  auto record = db::get_execution_record(**db, run->record_id);
  out.success = record && *record && (*record)->status == ExecutionStatus::success;
  service.reset();
  out.pushed = chat->sent.load();
  runtime.reset();
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const char* self) {
  auto folder = bench::make_agent_folder(self, "zub-push");
  if (!folder) return 1;
  const fs::path dir = folder->dir;
  const fs::path agent = folder->agent;
  fs::path script = write_script(dir);

  std::vector<double> off, on;
  bool ok = true;
  int pushed = 0;
  for (int i = 0; i < 3; ++i) {
    RunResult a = run_once(dir, agent, script, false, 2 * i);
    RunResult b = run_once(dir, agent, script, true, 2 * i + 1);
    ok = ok && a.success && b.success;
    off.push_back(a.seconds);
    on.push_back(b.seconds);
    pushed = b.pushed;
    std::printf("run %d: push off %.3f s, push all %.3f s (%d texts reached the slow chat)\n", i + 1, a.seconds,
                b.seconds, b.pushed);
  }
  const double ratio = median(on) / median(off);
  std::printf("%d lines: push off %.3f s, push all %.3f s (medians); ratio %.2f (goal: about 1); last run pushed %d\n",
              kLines, median(off), median(on), ratio, pushed);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) std::printf("FAILED: a run did not finish successfully\n");
  return ok ? 0 : 1;
}

}  // namespace zub::push_bench

int main(int, char** argv) { return zub::push_bench::run(argv[0]); }
