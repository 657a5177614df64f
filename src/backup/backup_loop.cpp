/*
 * Runs a thread that makes a database backup at each time of a cron schedule. The constructor
 * starts the thread, `run` alternates between working out the next time and sleeping, and `stop`
 * sets a flag that ends the sleep. The cron text is parsed before the thread exists, so a bad one
 * leaves nothing to stop.
 */
#include "backup/backup_loop.hpp"

#include <chrono>
#include <exception>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "backup/backup.hpp"

namespace zub::backup {

namespace backup_loop_impl {
constexpr std::string_view kLogTarget = "zub::backup";
}  // namespace backup_loop_impl

AutoBackupLoop::AutoBackupLoop(cron::Schedule schedule, std::shared_ptr<db::Database> db)
    : schedule_(std::move(schedule)), db_(std::move(db)), thread_([this] {
        name_this_thread("zub-backup");
        run();
      }) {}

AutoBackupLoop::~AutoBackupLoop() {
  stop();
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();
}

void AutoBackupLoop::stop() {
  {
    MutexLock lock(mutex_);
    // Set under the mutex, so a sleeper cannot test the flag, miss the notify and then wait out
    // its full time.
    stopping_ = true;
  }
  wake_.notify_all();
}

bool AutoBackupLoop::sleep_until(cron::TimePoint target) {
  MutexLock lock(mutex_);
  for (;;) {
    if (stopping_) return false;
    // Measured against the wall clock each time, so the run never starts before the fire time
    // (the backup's name is that second).
    auto left = target - std::chrono::system_clock::now();
    if (left <= decltype(left)::zero()) return true;
    // May return early or without cause; the loop then measures the remaining time again.
    wake_.wait_for(lock.native(), left);
  }
}

void AutoBackupLoop::run() {
  using namespace std::chrono;
  using backup_loop_impl::kLogTarget;
  for (;;) {
    auto next = schedule_.next_after(system_clock::now());
    cron::TimePoint target;
    if (next) {
      auto now = system_clock::now();
      target = *next - now < system_clock::duration::zero() ? now + seconds(60) : *next;
    } else {
      target = system_clock::now() + seconds(3600);
    }
    // The only exit: a stop during a backup is noticed here, on the next pass.
    if (!sleep_until(target)) return;
    // An exception leaving the thread's function would end the whole process.
    try {
      auto r = perform_database_backup(*db_);
      if (r)
        ZLOG_INFO(kLogTarget, "{}", *r);
      else
        ZLOG_ERROR(kLogTarget, "Auto backup failed: {}", r.error());
    } catch (const std::exception& e) {
      ZLOG_ERROR(kLogTarget, "Auto backup task panicked: {}", e.what());
    } catch (...) {
      ZLOG_ERROR(kLogTarget, "Auto backup task panicked: {}", "unknown exception");
    }
  }
}

Expected<std::unique_ptr<AutoBackupLoop>, std::string> start_auto_backup(std::string_view cron,
                                                                         std::shared_ptr<db::Database> db) {
  auto schedule = cron::Schedule::parse(cron);
  if (!schedule) return unexpected("Invalid cron: " + schedule.error());
  return std::make_unique<AutoBackupLoop>(std::move(*schedule), std::move(db));
}

}  // namespace zub::backup
