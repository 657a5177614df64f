// The server's orderly stop on SIGTERM, SIGINT or SIGHUP: new work stops before the old ends. In
// order (the steps of StopStep): no batch of the chat debounce (nor part of a split one) starts;
// no new connection; the scheduler fires nothing more (fires not yet started are dropped and
// write nothing; the starts under way complete); the chat bots' long connections close, so
// nothing more is acknowledged, the history poller stops (what it was handing on is in the
// debounce, so the batches left are kept whole), and the batch starts under way return;
// no fold slice starts; every running execution is stopped; each message the bots had
// acknowledged is stored, the stored messages not answered yet and the batches left waiting are
// named (the polled messages of those batches kept for the next start); the refused starts
// counted since the last line are written; then the stop waits for every run to store what its
// agent printed and its end. All of it within one bound (kStopBound) counted from the signal.
// stop_in_order runs once, on a thread that may block; status_when_cut_short may be called from
// another thread while it runs (a second signal), and returns at once.
#pragma once

#include <chrono>
#include <cstddef>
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

// The steps of the stop, in their order; each is named once it is done.
enum class StopStep {
  chat_starts_ended,   // no debounced batch starts
  connections_closed,  // no new connection
  scheduler_stopped,   // no fire, the starts under way done
  chats_closed,      // the bots' connections closed, the poller stopped (its hand-ons done), the batch starts returned
  folding_stopped,   // no fold slice starts
  runs_stopped,      // every run told to stop
  messages_stored,   // every acknowledged message stored or named, the batches left named
  refusals_written,  // the counted refusals written
  runs_ended,        // every run stored, or the bound passed
};

// What the stop ends, as the start-up owns it.
struct StopParts {
  std::function<void()> stop_accepting;  // the HTTP server takes no new connection
  std::shared_ptr<TodoScheduler> scheduler;
  const ChatBots* chat_bots = nullptr;
  std::shared_ptr<LogFolder> log_folder;
  std::shared_ptr<TaskManager> task_manager;
  std::shared_ptr<db::Database> db;  // checked for records and todos left running
  // Called on the stop's thread after each step (tests watch the stop with it).
  std::function<void(StopStep)> after_step;
};

// Stops everything in order by `deadline` (the signal's time + kStopBound). The exit status: 0
// when everything accepted (runs' output and ends, acknowledged chat messages) was stored, and
// no record or todo is left running; otherwise 1, with ERROR lines saying what was not stored:
// one per run left, naming its record and the lines it had read and not stored.
int stop_in_order(const StopParts& parts, std::chrono::steady_clock::time_point deadline);

// The exit status for a second signal, which ends the process at once, whatever step the stop
// has reached (none included): 0 only when nothing accepted may be left unstored, otherwise 1 with
// ERROR lines saying what may be lost. What is looked at: the runs still registered, the chat
// messages acknowledged and not known to be stored (from then on no bot's connection hands on,
// and so acknowledges, another message), the polled chat messages neither run nor kept, and the
// records and todos left running.
int status_when_cut_short(const StopParts& parts);

}  // namespace zub::server
