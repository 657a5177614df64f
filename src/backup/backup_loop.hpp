// The automatic database backup: a thread that sleeps until each firing of a cron schedule
// (UTC) and then runs backup::perform_database_backup on the open database. Thread-safe; the
// loop keeps a share of the database handle. Destroying it stops the loop after a run in progress.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/cron.hpp"
#include "common/expected.hpp"
#include "common/mutex.hpp"

namespace zub::db {
class Database;
}  // namespace zub::db

namespace zub::backup {

class AutoBackupLoop {
 public:
  AutoBackupLoop(cron::Schedule schedule, std::shared_ptr<db::Database> db);
  ~AutoBackupLoop();
  AutoBackupLoop(const AutoBackupLoop&) = delete;
  AutoBackupLoop& operator=(const AutoBackupLoop&) = delete;

  // Ends the wait and the thread (after a run in progress); later calls do nothing.
  void stop();

 private:
  void run();
  // False when stopped before `target`.
  bool sleep_until(cron::TimePoint target);

  const cron::Schedule schedule_;
  const std::shared_ptr<db::Database> db_;
  Mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started last
};

// Parses the cron text and starts the loop. Every pass waits for the schedule's next time after
// now (60 s when that time has already gone by the second reading of the clock, 3600 s when the
// schedule never fires again), then makes one backup and logs "Auto backup: {path}" (INFO),
// "Auto backup failed: {}" or "Auto backup task panicked: {}" (ERROR); no failure ends the
// loop. Error: "Invalid cron: {parser's text}", and nothing is started. The server start-up
// keeps the handle for the life of the process. REQUIRES: `db` is not null.
Expected<std::unique_ptr<AutoBackupLoop>, std::string> start_auto_backup(std::string_view cron,
                                                                         std::shared_ptr<db::Database> db);

}  // namespace zub::backup
