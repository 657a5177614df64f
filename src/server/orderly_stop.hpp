// The server's orderly stop on SIGTERM, SIGINT or SIGHUP: new work stops before the old ends. In order:
// no batch of the debounce (nor part of a split one) starts; no new connection; the chat bots'
// long connections close and the history poller stops; the scheduler fires nothing more (fires
// not yet started are dropped and write nothing; the starts under way complete); the batch
// starts under way return; no fold slice starts; every running execution is stopped; each
// message the bots had acknowledged is stored; the batches left waiting are kept for the next
// start and named; the counted log lines are written; then the stop waits for every run to store
// what its agent printed and its end. All of it within one bound (kStopBound) counted from the
// signal. Run once, on a thread that may block.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace zub {
namespace db {
class Database;
}
class LogFolder;
class TaskManager;
class TodoScheduler;
}  // namespace zub

namespace zub::server {

struct ChatBots;

// The longest the stop takes: a quiet machine needs far less; a loaded one may need more than
// 10 s rather than drop what it had accepted.
inline constexpr std::chrono::milliseconds kStopBound{30000};

// What the stop ends, as the start-up owns it.
struct StopParts {
  std::function<void()> stop_accepting;  // the HTTP server takes no new connection
  std::shared_ptr<TodoScheduler> scheduler;
  const ChatBots* chat_bots = nullptr;
  std::shared_ptr<LogFolder> log_folder;
  std::shared_ptr<TaskManager> task_manager;
  std::shared_ptr<db::Database> db;  // checked for records and todos left running
};

// How far a stop has come, for a second signal that ends the process before it is done.
struct StopProgress {
  std::atomic<bool> messages_settled{false};  // every message the bots acknowledged is stored
};

// Stops everything in order by `deadline` (the signal's time + kStopBound). The exit status: 0
// when everything accepted (runs' output and ends, acknowledged chat messages) was stored, and
// no record or todo is left running; otherwise 1, with ERROR lines saying what was not stored:
// one per run left, naming its record and the lines it had read and not stored.
int stop_in_order(const StopParts& parts, std::chrono::steady_clock::time_point deadline, StopProgress& progress);

// The exit status for a second signal during the stop, which ends the process at once: 0 only
// when nothing accepted is left unstored, otherwise 1 with the same ERROR lines as a stop whose
// bound passed.
int status_when_cut_short(const StopParts& parts, const StopProgress& progress);

}  // namespace zub::server
