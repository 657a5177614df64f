#include "server/run_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "adapters/executor_registry.hpp"
#include "backup/backup.hpp"
#include "backup/backup_loop.hpp"
#include "common/background_start.hpp"
#include "common/broadcast.hpp"
#include "common/group_guard.hpp"
#include "common/log.hpp"
#include "common/memory_return.hpp"
#include "common/process.hpp"
#include "common/runtime.hpp"
#include "common/runtime_asio.hpp"
#include "common/secret_box.hpp"
#include "common/thread_name.hpp"
#include "common/thread_priority.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/executor_config.hpp"
#include "engine/execution_store.hpp"
#include "engine/executor_service.hpp"
#include "engine/log_folder.hpp"
#include "engine/task_manager.hpp"
#include "http/origin.hpp"
#include "http/server.hpp"
#include "scheduler/todo_scheduler.hpp"
#include "server/app.hpp"
#include "server/chat_bots.hpp"
#include "server/orderly_stop.hpp"
#include "server/server_lock.hpp"
#include "skills/staging.hpp"

namespace zub::server {

namespace run_server_impl {

constexpr std::string_view kTarget = "zub";

// The runtime workers' nice value above the rest of the server's threads: the lowest share
// there is (a nice-19 thread gets about 1.5 % of the CPU a normal one gets beside it).
constexpr int kOutputPriorityDrop = 19;

// Where a start-up failure is told: on standard error, or in the log once the logger is set up.
enum class FailureOutput { standard_error, log };

// The one way out of a failed start-up: `message` written where `output` says, then the process
// ends at once with `status`; whatever was started before ends with it.
[[noreturn]] void fail_startup(const std::string& message, FailureOutput output = FailureOutput::standard_error,
                               int status = 1) {
  if (output == FailureOutput::log) ZLOG_ERROR(kTarget, "{}", message);
  std::cout.flush();
  std::fflush(stdout);
  if (output == FailureOutput::standard_error) std::cerr << message << "\n" << std::flush;
  std::_Exit(status);
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Registers one adapter per enabled executor row, logging each, then the registered types.
std::shared_ptr<ExecutorRegistry> build_registry(db::Database& db) {
  auto registry = std::make_shared<ExecutorRegistry>();
  auto rows = db::get_enabled_executors(db);
  if (rows) {
    for (const auto& row : *rows) {
      if (registry->register_by_name(row.name, row.path)) {
        ZLOG_INFO(kTarget, "Registered executor: {} ({})", row.display_name, row.name);
      } else {
        ZLOG_WARN(kTarget, "Unknown executor '{}' in database, skipping", row.name);
      }
    }
  }
  std::string names;
  for (auto type : registry->list_executors()) {
    if (!names.empty()) names += ", ";
    names += debug_name(type);
  }
  ZLOG_INFO(kTarget, "Available executors: [{}]", names);
  return registry;
}

// The database: its folder, then the file with the schema brought up to date; then what an
// earlier process left running is failed (nothing can be running yet).
std::shared_ptr<db::Database> open_database(const Config& config) {
  const auto db_parent = std::filesystem::path(config.db_path).parent_path();
  if (!db_parent.empty()) (void)create_data_dir(db_parent.string());  // the open reports the problem
  // Said first: after a crash the opening reads what the write-ahead log kept, and a busy disk can
  // hold it up.
  ZLOG_INFO(kTarget, "Opening the database at {}", config.db_path);
  auto opened = db::Database::open(config.db_path);
  if (!opened) fail_startup("Failed to open database at " + config.db_path + ": " + opened.error().to_string());
  std::shared_ptr<db::Database> db = std::move(opened).value();
  // Before the runs left running are failed: a chat run whose agent never started is answered again.
  reopen_unstarted_chat_runs(*db);
  if (auto cleaned = db::cleanup_orphan_execution_records(*db); !cleaned) {
    ZLOG_ERROR(kTarget, "Failed to cleanup orphan execution records: {}", cleaned.error().to_string());
  }
  return db;
}

// Executor rows (migrated, seeded, completed), then the registry of their adapters.
std::shared_ptr<ExecutorRegistry> prepare_executors(db::Database& db, const Config& config) {
  if (auto r = db::migrate_from_config(db, config.executors); !r) {
    ZLOG_WARN(kTarget, "Executor config migration check failed: {}", r.error().to_string());
  }
  if (auto r = db::seed_default_executors(db); !r) {
    ZLOG_WARN(kTarget, "Failed to seed default executors: {}", r.error().to_string());
  }
  if (auto r = db::backfill_session_dir(db); !r) {
    ZLOG_WARN(kTarget, "Failed to backfill session_dir: {}", r.error().to_string());
  }
  return build_registry(db);
}

// The scheduler with the stored schedules loaded and started; only its creation is fatal.
std::shared_ptr<TodoScheduler> start_scheduler(const Services& services, std::shared_ptr<const Engine> engine) {
  auto created = TodoScheduler::create(services.db, std::move(engine));
  if (!created) {
    fail_startup(fmt::format("Failed to create scheduler: {}. Exiting.", created.error()), FailureOutput::log);
  }
  std::shared_ptr<TodoScheduler> scheduler = std::move(created).value();
  if (auto loaded = scheduler->load_from_db(); !loaded) {
    ZLOG_WARN(kTarget, "Failed to load scheduled tasks: {}", loaded.error().to_string());
  }
  if (auto started = scheduler->start(); !started) {
    ZLOG_WARN(kTarget, "Failed to start scheduler: {}", started.error());
  }
  return scheduler;
}

// The automatic backup when enabled. The loop runs until the process ends; nothing restarts or
// re-times it.
std::unique_ptr<backup::AutoBackupLoop> start_backup_loop(const Config& config, std::shared_ptr<db::Database> db) {
  if (!config.auto_backup_enabled) return nullptr;
  auto loop = backup::start_auto_backup(config.auto_backup_cron, std::move(db));
  if (!loop) {
    ZLOG_WARN(kTarget, "Failed to start auto backup: {}", loop.error());
    return nullptr;
  }
  ZLOG_INFO(kTarget, "Auto database backup enabled, cron: {}", config.auto_backup_cron);
  return std::move(loop).value();
}

// Raises the soft limit of open descriptors to the hard limit (the default soft limit of 1,024
// would cap the server at about a thousand connections).
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// One server per data folder: the lock is held (by its descriptor) for the process's life.
// Nothing may be written before it is taken.
UniqueFd lock_the_data_folder() {
  const std::filesystem::path data_folder = std::filesystem::path(Config::config_path()).parent_path();
  auto lock = lock_data_folder(data_folder);
  if (!lock) {
    fail_startup(lock.error().held ? "Another zub server is already using " + data_folder.string() : lock.error().text);
  }
  return std::move(lock).value();
}

// The address to bind for the configuration's `host`: "localhost" is 127.0.0.1, an empty
// value the loopback default; anything else is bound as written.
std::string listen_address(const std::string& host) {
  if (host.empty() || host == "localhost") return "127.0.0.1";
  return host;
}

void log_banner(std::uint16_t port) {
  ZLOG_INFO(kTarget, "===========================================");
  ZLOG_INFO(kTarget, "  Zubora (zub)");
  ZLOG_INFO(kTarget, "  Open http://localhost:{} in your browser", port);
  ZLOG_INFO(kTarget, "===========================================");
}

// The one line that says at which CPU priority the server's threads and its agents run, and how
// the server was started (what a lowered thread yields to depends on it).
void log_priorities(bool lower_output) {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) nice = 0;
  ZLOG_INFO(kTarget,
            "CPU priority: agents and the server's threads at the server's own (nice {}), the output readers {} "
            "(lower_output_priority: {}); the server {}",
            nice, lower_output ? "at the lowest (nice 19)" : "too", lower_output ? "true" : "false",
            has_own_cpu_group()         ? "leads its own session (a CPU group of its own)"
            : ::getsid(0) == ::getpid() ? "leads its own session (no CPU group of its own: autogroup off)"
                                        : "was started from a shell (it shares the CPU group of that session)");
}

// The signals that stop the server: SIGTERM, SIGINT and SIGHUP (the terminal the server was
// started in was closed), taken by the main thread with sigwait: blocked, before any thread
// exists, so that every thread inherits the mask (children get theirs reset at spawn). A SIGHUP
// ignored when the process started (`nohup` starts it so) stays ignored: it is neither blocked
// nor waited for, so the system drops it and the server goes on serving.
struct StopSignals {
  sigset_t first;   // the signals that start the stop
  sigset_t second;  // those that end a stop under way at once: a later SIGHUP is left pending
  bool hangup = true;
};

StopSignals block_stop_signals() {
  StopSignals signals;
  struct sigaction hangup {};
  signals.hangup = !(::sigaction(SIGHUP, nullptr, &hangup) == 0 && (hangup.sa_flags & SA_SIGINFO) == 0 &&
                     hangup.sa_handler == SIG_IGN);
  sigemptyset(&signals.second);
  sigaddset(&signals.second, SIGTERM);
  sigaddset(&signals.second, SIGINT);
  signals.first = signals.second;
  if (signals.hangup) sigaddset(&signals.first, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals.first, nullptr);
  return signals;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

[[noreturn]] void exit_with(int status) {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Serves until SIGTERM, SIGINT or SIGHUP (unless it is ignored), then stops in order on a thread
// of its own, within the stop's bound counted from the signal, and exits with the stop's status.
// A second SIGTERM or SIGINT ends the process at once: with status 1 when something accepted may
// not be stored yet (what may be lost is named), 0 when everything was. A second SIGHUP changes
// nothing: a closed terminal sends it more than once (to the foreground group, and again from its
// shell to each of its jobs), and nobody asked for haste.
[[noreturn]] void serve_until_stopped(const StopParts& parts, const StopSignals& signals) {
  int sig = 0;
  while (::sigwait(&signals.first, &sig) != 0) {
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  ZLOG_INFO(kTarget, "Received {}, stopping the server", signal_name(sig));
  std::thread([&parts, deadline] {
    name_this_thread("zub-stop");
    exit_with(stop_in_order(parts, deadline));
  }).detach();
  while (::sigwait(&signals.second, &sig) != 0) {
  }
  ZLOG_WARN(kTarget, "Received a second stop signal, exiting at once");
  exit_with(status_when_cut_short(parts));
}

}  // namespace run_server_impl

std::error_code create_data_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path(dir);
  if (path.empty() || fs::is_directory(path, ec)) return {};
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto parent_ec = create_data_dir(path.parent_path().string())) return parent_ec;
  }
  auto name = path.filename();
  if (name.empty()) return {};  // "a/b/" names the folder "a/b", already handled
  const mode_t mode = name == ".zub" ? 0700 : 0777;
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    if (err == EEXIST && fs::is_directory(path, ec)) return {};
    return std::error_code(err, std::generic_category());
  }
  return {};
}

int run_server(std::optional<std::uint16_t> port_option) {
  using namespace run_server_impl;

  // Before any thread exists: the stop signals are taken by serve_until_stopped.
  const StopSignals stop_signals = block_stop_signals();
  // As many descriptors as the system allows this process: the connection cap follows it.
  raise_descriptor_limit();
  configure_allocator();
  // The pools start with one thread each; the rest come up a moment after the server listens.
  hold_background_starts();

  // Before any thread exists: the guard that ends the agents' groups when this process ends.
  if (auto guard = start_group_guard(); !guard) {
    std::cerr << "Warning: agents will not be stopped if the server is killed: " << guard.error() << "\n";
  }

  // While this is the only thread: agents, and every other child, start at the priority this
  // thread has now, the process's own, whichever thread starts them.
  start_child_launcher();

  const UniqueFd server_lock = lock_the_data_folder();

  // Configuration and logger.
  const Config config = Config::load();
  log::init(log::parse_level(config.log_level));

  const bool lower_output = config.lower_output_priority.value_or(false);
  log_priorities(lower_output);
  if (!stop_signals.hangup) {
    ZLOG_INFO(kTarget,
              "SIGHUP was ignored when the server started (as nohup starts it): a closed terminal does not "
              "stop the server");
  }
  std::shared_ptr<Runtime> runtime;
  try {
    // The run threads read and parse what the agents print. With the setting they and the
    // workers take the CPU last, so on a machine busier than its cores API answers and the writes of logs and ends
    // (the blocking pool) keep theirs, and the agents wait on their full pipes meanwhile.
    runtime = std::make_shared<Runtime>(0, 0, lower_output ? kOutputPriorityDrop : 0);
  } catch (const std::system_error& e) {
    fail_startup("Failed building the Runtime: " + os_error_text(e.code()), FailureOutput::standard_error, 101);
  }

  // Copies that a backup or a download killed half-way left behind.
  if (std::size_t removed = backup::remove_stale_temporary_copies(); removed > 0) {
    ZLOG_INFO(kTarget, "Removed {} unfinished temporary database copies", removed);
  }

  std::shared_ptr<db::Database> db = open_database(config);
  // After large work the connections' page caches are emptied along with the allocator's arenas.
  set_cache_release([weak = std::weak_ptr<db::Database>(db)] {
    if (auto d = weak.lock()) d->release_memory();
  });
  auto registry = prepare_executors(*db, config);

  // The execution-event channel keeps one receiver that is never read, so that every send
  // finds a receiver for as long as the server runs (no event is kept for it).
  auto tx = make_event_channel();
  auto unread_receiver = tx->subscribe_unread();
  auto task_manager =
      std::make_shared<TaskManager>(config.max_running_executions.value_or(kDefaultMaxRunningExecutions));

  // The long-lived services, handed out from here to each part that needs them, the fold of the
  // finished runs' live logs, and the one engine every start of an execution goes through.
  const Services services{db, registry, tx, task_manager, runtime};
  auto log_folder = std::make_shared<LogFolder>(*runtime);
  auto engine = std::make_shared<const Engine>(services, log_folder);

  // The scheduler and the automatic backup join here, the chat-bot services below.
  auto scheduler = start_scheduler(services, engine);
  auto auto_backup = start_backup_loop(config, db);

  auto shared_config = std::make_shared<handlers::SharedConfig>(config);
  // While bound to loopback, only requests that name a loopback host are served (a page of
  // another site whose name resolves to 127.0.0.1 must not reach the API).
  const std::string address = listen_address(config.host);
  const bool loopback_only = http::is_loopback_address(address);
  // Application secrets of the chat bots are sealed under a key kept beside the settings, never
  // in the database (created at the first use).
  auto keyring = std::make_shared<SecretKeyring>(
      (std::filesystem::path(home_dir().value_or(".")) / ".zub" / "secret.key").string());
  const ChatBots chat_bots = start_chat_bots(services, engine, std::move(keyring), shared_config);
  auto app = create_app(services, engine, scheduler, shared_config, chat_bots, loopback_only);

  const std::uint16_t port = port_option.value_or(config.port);

  http::ServerOptions options;
  options.address = address;
  options.port = port;
  if (!loopback_only) {
    ZLOG_WARN(kTarget,
              "Listening on {}: the API has no authentication, anyone who can reach this port can run agents on "
              "this machine",
              address);
  }
  http::Server server(app, options);
  if (auto listening = server.listen(); !listening) {
    fail_startup("Failed to bind to port " + std::to_string(port) + ": " + listening.error().message);
  }
  log_banner(port);  // only once the port is ours, so a failed start never invites a visit
  server.start();
  release_background_starts(std::chrono::milliseconds(100));
  // The log an earlier process left behind is copied back and emptied by the checkpointer, on its
  // thread, now that the server serves.
  db->checkpoint_wal_soon();
  // Skill imports and syncs that a killed server left half done (the listing never shows them).
  runtime->post_blocking([] { skills::remove_stale_staging_everywhere(); });
  // The live logs of runs that an earlier process left unfolded, now that the server serves.
  runtime->post_blocking([db, folder = log_folder] {
    auto ids = db::records_to_fold(*db);
    if (!ids) {
      ZLOG_WARN(kTarget, "Failed to list the logs left to fold: {}", ids.error().to_string());
      return;
    }
    auto store = database_store(db);
    for (std::int64_t id : *ids) folder->fold(store, id);
  });

  serve_until_stopped(StopParts{.stop_accepting = [&server] { server.stop(); },
                                .scheduler = scheduler,
                                .chat_bots = &chat_bots,
                                .log_folder = log_folder,
                                .task_manager = task_manager,
                                .db = db,
                                .after_step = {}},
                      stop_signals);
}

}  // namespace zub::server
