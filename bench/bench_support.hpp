// What the engine benchmarks share: a temporary folder with the fake agent (built beside the
// benchmark) linked in as `claude`, and one execution through the engine's start timed from its
// start until the run has left the task manager. Header only: every bench/*.cpp is a program.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "adapters/executor_registry.hpp"
#include "common/broadcast.hpp"
#include "common/runtime.hpp"
#include "engine/exec_event.hpp"
#include "engine/executor_service.hpp"
#include "engine/task_manager.hpp"

namespace zub::db {
class Database;
}  // namespace zub::db

namespace zub::bench {

// A fresh folder under /tmp named after `prefix` and the fake agent linked into it as `claude`.
struct AgentFolder {
  std::filesystem::path dir;
  std::filesystem::path agent;
};

// None (with a message) when the fake agent is not beside the program `self` or the folder
// cannot be made.
inline std::optional<AgentFolder> make_agent_folder(const char* self, const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path agent_binary = fs::canonical(fs::path(self)).parent_path() / "fakes" / "fake_agent";
  if (!fs::exists(agent_binary)) {
    std::fprintf(stderr, "fake agent not found at %s\n", agent_binary.c_str());
    return std::nullopt;
  }
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  AgentFolder out{pattern, fs::path(pattern) / "claude"};
  fs::create_symlink(agent_binary, out.agent);
  return out;
}

struct TimedRun {
  std::int64_t record_id = 0;
  double seconds = 0;
};

// Runs `prompt` for the todo with `agent` as Claude Code on `runtime`, events into `tx` (which
// gets one receiver that is never read, as the server keeps one), and waits until the run task
// has left the task manager: the record and the todo are finished then. None when no record
// was made.
inline std::optional<TimedRun> run_to_end(const std::shared_ptr<db::Database>& db, const std::filesystem::path& agent,
                                          std::string prompt, std::int64_t todo_id,
                                          const std::shared_ptr<Runtime>& runtime,
                                          const std::shared_ptr<EventSender>& tx) {
  auto registry = std::make_shared<ExecutorRegistry>();
  registry->register_by_name("claude_code", agent.string());
  auto unread = tx->subscribe_unread();
  auto tasks = std::make_shared<TaskManager>();

  RunTodoExecutionRequest r;
  r.prompt = std::move(prompt);
  r.trigger_type = "manual";
  r.todo_id = todo_id;

  const auto t0 = std::chrono::steady_clock::now();
  auto started = Engine(Services{db, registry, tx, tasks, runtime}).start(std::move(r));
  if (!started.record_id) return std::nullopt;
  while (!tasks->get_all_task_infos().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return TimedRun{*started.record_id, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

}  // namespace zub::bench
