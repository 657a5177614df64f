#include "db/checkpointer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/work_lane.hpp"
#include "db/sqlite.hpp"
#include "db/write_queue.hpp"

namespace zub::db {

namespace checkpointer_impl {
constexpr const char* kTarget = "zub::db::checkpointer";
}  // namespace checkpointer_impl

Checkpointer::Checkpointer(std::string path, std::shared_ptr<WriteQueue> queue)
    : path_(std::move(path)), queue_(std::move(queue)) {
  thread_ = std::thread([this] { loop(); });
}

Checkpointer::~Checkpointer() { stop(); }

void Checkpointer::stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool Checkpointer::due() const {
  // Once the log holds kFrames frames a pass is due, and again whenever kCatchUpFrames more than
  // the last pass copied have been committed (a log that was not copied whole, as a reader still
  // needed some of it). A log shorter than at the last pass was started over: nothing of it is
  // copied.
  const int copied = frames_ < backfilled_ ? 0 : backfilled_;
  return frames_ >= kFrames && frames_ - copied >= kCatchUpFrames;
}

void Checkpointer::committed(int frames) {
  {
    MutexLock lock(mutex_);
    if (frames < frames_) {  // started over
      backfilled_ = 0;
      ++restarts_;
    }
    frames_ = frames;
    if (signalled_ || !due()) return;
    signalled_ = true;
  }
  wake_.notify_one();
}

std::uint64_t Checkpointer::passes() const {
  MutexLock lock(mutex_);
  return passes_;
}

std::uint64_t Checkpointer::restarts() const {
  MutexLock lock(mutex_);
  return restarts_;
}

void Checkpointer::loop() {
  name_this_thread("zub-checkpoint");
  std::unique_ptr<Connection> conn;
  for (;;) {
    {
      MutexLock lock(mutex_);
      // Between commits it looks at the log's file now and then: a transaction rolled back after
      // it spilled pages into the log (a failed import of a large document) leaves the file large
      // and tells no one.
      const auto look_at = std::chrono::steady_clock::now() + kIdleLook;
      while (!stopping_ && !signalled_) {
        if (wake_.wait_until(lock.native(), look_at) == std::cv_status::timeout) break;
      }
      if (stopping_) return;
      const bool signalled = signalled_;
      signalled_ = false;
      // At a look, a pass copies what the last commits left: with the log copied whole, the next
      // writer starts it over.
      const bool uncopied = frames_ > (frames_ < backfilled_ ? 0 : backfilled_);
      if (!signalled && !uncopied && !over_limit()) continue;
    }
    if (!conn) {
      auto opened = Connection::open(OpenTarget{path_, false, false, nullptr, nullptr});
      if (!opened) {
        ZLOG_WARN(checkpointer_impl::kTarget, "The checkpointer could not open the database: {}",
                  opened.error().to_string());
        continue;  // tried again at the next commit that makes a pass due
      }
      // A connection checkpoints only once it has read the database (and so opened its log).
      if (auto read = (*opened)->exec("SELECT COUNT(*) FROM sqlite_schema", DbErrorKind::query); !read) {
        ZLOG_WARN(checkpointer_impl::kTarget, "The checkpointer could not read the database: {}",
                  read.error().to_string());
        continue;
      }
      conn = std::move(*opened);
      // Never waits for a lock: a checkpoint that cannot run now is left to the next pass.
      sqlite3_busy_handler(conn->handle(), nullptr, nullptr);
    }
    pass(conn->handle());
  }
}

bool Checkpointer::over_limit() const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_ + "-wal", ec);
  return !ec && size > static_cast<std::uintmax_t>(kWalLimitBytes);
}

bool Checkpointer::copy(sqlite3* conn, int* log) {
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, log, &copied);
  MutexLock lock(mutex_);
  if (rc != SQLITE_OK || copied < 0) return false;
  backfilled_ = copied;
  return copied == *log;
}

int Checkpointer::came_since(int log) const {
  MutexLock lock(mutex_);
  return frames_ > log ? frames_ - log : 0;
}

void Checkpointer::pass(sqlite3* conn) {
  // Beside the writers: copies every frame no reader still needs, and syncs the database file;
  // again while the writers added more than a catch-up's worth meanwhile (a few times at most:
  // writers that outrun the copies leave it to the next pass, never a long copy to the turn).
  int log = 0;
  bool whole = copy(conn, &log);
  for (int again = 0; whole && again < 3 && came_since(log) > kCatchUpFrames; ++again) whole = copy(conn, &log);
  {
    MutexLock lock(mutex_);
    ++passes_;
  }
  // Nothing came since the copy (or the log was started over meanwhile), or writers outran the
  // copies (the next pass comes at once): no catch-up.
  const int came = came_since(log);
  const bool over = over_limit();
  if (!over && (!whole || came == 0 || came > kCatchUpFrames)) return;
  // In a turn of its own no writer of this process can add to the log: the catch-up copies only
  // what came since the copy above, so the log is copied whole and the next writer starts it
  // over; a file over the limit is reset at once (a TRUNCATE checkpoint).
  if (!queue_->enter(WorkLane::background)) return;
  if (!over) {
    (void)copy(conn, &log);
  } else {
    int copied = 0;
    const int reset = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    if (reset == SQLITE_OK) {
      MutexLock lock(mutex_);
      frames_ = 0;
      backfilled_ = 0;
    }
  }
  queue_->leave();
}

}  // namespace zub::db
