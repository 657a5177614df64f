#include "db/checkpointer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/work_lane.hpp"
#include "db/sqlite.hpp"
#include "db/write_queue.hpp"

namespace zub::db {

namespace checkpointer_impl {
constexpr const char* kTarget = "zub::db::checkpointer";

// The first bytes of a log's index (SQLite's wal-index, in the byte order of the machine): two
// copies of its header of 48 bytes, the second written after the first and read to check it,
// with the log's last frame at byte 16 and a flag that the header is set at byte 12; then the
// checkpoint's state, with the last frame copied back at byte 96. Its first region is 32 KiB.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kIndexHeadBytes = 100;
constexpr std::size_t kInitialisedAt = 12;
constexpr std::size_t kLastFrameAt = 16;
constexpr std::size_t kBackfilledAt = 96;
constexpr int kIndexRegionBytes = 32768;

std::uint32_t u32_at(const unsigned char* bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes + at, sizeof v);
  return v;
}

// Frames of the log not copied back, from the log's index as the connection `conn` has it mapped
// (through SQLite's own file, never a descriptor of ours: closing one would give up every lock the
// process holds on that file); none when it is not mapped or its two headers differ (a writer of
// another program is changing it).
std::optional<int> frames_left(sqlite3* conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
    return std::nullopt;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr)
    return std::nullopt;
  file->pMethods->xShmBarrier(file);
  unsigned char head[kIndexHeadBytes];
  const auto* bytes = static_cast<const volatile unsigned char*>(region);
  for (std::size_t i = 0; i < sizeof head; ++i) head[i] = bytes[i];
  if (std::memcmp(head, head + kHeaderBytes, kHeaderBytes) != 0 || head[kInitialisedAt] == 0) return std::nullopt;
  const std::uint32_t last = u32_at(head, kLastFrameAt);
  const std::uint32_t copied = u32_at(head, kBackfilledAt);
  if (copied > last || last > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(last - copied);
}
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

Expected<void, DbError> Checkpointer::reset() {
  MutexLock lock(mutex_);
  if (stopping_) return unexpected(DbError::custom("the checkpointer has stopped"));
  const std::uint64_t ticket = ++resets_asked_;
  wake_.notify_one();
  while (resets_made_ < ticket && !stopped_) reset_made_.wait(lock.native());
  if (resets_made_ < ticket) return unexpected(DbError::custom("the checkpointer has stopped"));
  return reset_outcome_;
}

void Checkpointer::reset_soon() {
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    ++resets_asked_;
  }
  wake_.notify_one();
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
  // Tells those waiting for a reset that it is made (or could not be), and the log of a failure.
  auto made = [this](std::uint64_t asked, Expected<void, DbError> outcome) {
    if (!outcome)
      ZLOG_WARN(checkpointer_impl::kTarget, "Write-ahead log checkpoint failed: {}", outcome.error().to_string());
    MutexLock lock(mutex_);
    resets_made_ = asked;
    reset_outcome_ = std::move(outcome);
    reset_made_.notify_all();
  };
  for (;;) {
    std::uint64_t asked = 0;  // the resets asked so far, when one is due
    {
      MutexLock lock(mutex_);
      // Between commits it looks at the log's file now and then: a transaction rolled back after
      // it spilled pages into the log (a failed import of a large document) leaves the file large
      // and tells no one.
      const auto look_at = std::chrono::steady_clock::now() + kIdleLook;
      while (!stopping_ && !signalled_ && resets_asked_ == resets_made_) {
        if (wake_.wait_until(lock.native(), look_at) == std::cv_status::timeout) break;
      }
      if (stopping_) {
        stopped_ = true;
        reset_made_.notify_all();
        return;
      }
      const bool signalled = signalled_;
      signalled_ = false;
      if (resets_asked_ != resets_made_) asked = resets_asked_;
      // At a look, a pass copies what the last commits left: with the log copied whole, the next
      // writer starts it over.
      const bool uncopied = frames_ > (frames_ < backfilled_ ? 0 : backfilled_);
      if (!signalled && !uncopied && asked == 0 && !over_limit()) continue;
    }
    if (!conn) {
      auto opened = Connection::open(OpenTarget{path_, false, false, nullptr, nullptr});
      // A connection checkpoints only once it has read the database (and so opened its log).
      if (opened) {
        if (auto read = (*opened)->exec("SELECT COUNT(*) FROM sqlite_schema", DbErrorKind::query); !read)
          opened = unexpected(std::move(read).error());
      }
      if (!opened) {
        ZLOG_WARN(checkpointer_impl::kTarget, "The checkpointer could not open the database: {}",
                  opened.error().to_string());
        // Tried again at the next commit that makes a pass due, or the next reset asked.
        if (asked != 0) made(asked, unexpected(std::move(opened).error()));
        continue;
      }
      conn = std::move(*opened);
      // Never waits for a lock: a checkpoint that cannot run now is left to the next pass.
      sqlite3_busy_handler(conn->handle(), nullptr, nullptr);
    }
    auto outcome = pass(conn->handle(), asked != 0);
    if (asked != 0) made(asked, std::move(outcome));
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

int Checkpointer::left_to_copy(sqlite3* conn) const {
  if (auto left = checkpointer_impl::frames_left(conn)) return *left;
  MutexLock lock(mutex_);
  return frames_ - (frames_ < backfilled_ ? 0 : backfilled_);
}

Expected<void, DbError> Checkpointer::pass(sqlite3* conn, bool reset) {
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
  const bool over = reset || over_limit();
  if (!over && (!whole || came == 0 || came > kCatchUpFrames)) return {};
  return in_turn(conn, over);
}

Expected<void, DbError> Checkpointer::in_turn(sqlite3* conn, bool reset) {
  for (int tries = 1;; ++tries) {
    // Ahead of both lines: it waits only for the turn under way, whose frames it copies too.
    if (!queue_->enter_first()) return {};
    // In a turn of its own no writer of this process can add to the log. But the writer whose
    // turn it waited for has committed meanwhile, as many frames as its transaction wrote: what
    // is left is asked now, and more than a catch-up's worth goes back to a copy beside the
    // writers.
    if (left_to_copy(conn) <= kCatchUpFrames) break;
    queue_->leave();
    int log = 0;
    // A reader still needs some of the log (the turn could copy no more), or writers outran the
    // copies turn after turn: the log is left to the next pass.
    if (!copy(conn, &log) || tries == kTurnTries) return {};
  }
  Expected<void, DbError> outcome;
  if (!reset) {
    int log = 0;
    (void)copy(conn, &log);
  } else {
    // The catch-up and the log's reset in one: copies the frames left, then (when no reader
    // needs the log) empties it and cuts its file.
    int log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    if (rc == SQLITE_OK) {
      MutexLock lock(mutex_);
      frames_ = 0;
      backfilled_ = 0;
    } else if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
      outcome = unexpected(
          DbError::from_sqlite(DbErrorKind::execution, sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)));
    }
  }
  queue_->leave();
  return outcome;
}

}  // namespace zub::db
