// The background checkpointer of one database file: a thread of its own (`zub-checkpoint`) that
// copies the write-ahead log back into the database file in place of SQLite's automatic
// checkpoint. SQLite runs that one inside the commit of whichever connection passes its threshold
// (an API request's, a run's log writer's), which then copies and syncs up to a thousand pages
// while its caller waits. Here a commit only tells the checkpointer how long the log is
// (`committed`, called by SQLite's write-ahead-log hook of each connection, db/sqlite.cpp), and the
// checkpointer copies on its own connection. It is the only place of the process that
// checkpoints: the reset asked at start-up (`reset`, `reset_soon`) runs here too. Once the log
// holds kFrames frames a pass is due:
// - first a PASSIVE checkpoint, beside the writers: it takes no write lock and no turn of the
//   write queue (db/write_queue.hpp), waits for no reader or writer, and copies what no reader
//   still needs (the bulk of the log; writers go on appending meanwhile); while the frames that
//   came meanwhile number more than kCatchUpFrames it copies again (a few times; writers that
//   outrun it leave the log to the next pass);
// - then, when that copied everything it saw, it takes a short turn of its own and copies the few
//   frames committed meanwhile. No writer of this process can add to the log during that turn, so
//   the log is then copied whole and the next writer starts it over from its beginning. Without
//   this a log whose writers never pause is never copied whole: it stays past kFrames and every
//   commit makes another pass due, each syncing the database file. When a reader still needs some
//   of the log the pass leaves the rest, and the next pass comes once kCatchUpFrames more frames
//   have been committed;
// - the turn copies at most kCatchUpFrames frames, whatever was committed while it waited for it.
//   It waits ahead of both lines of the queue (WriteQueue::enter_first), for the turn under way
//   only: behind them, log batches, fires, the fold and interactive turns would all commit first,
//   hundreds of frames. Once it holds the turn it asks the log's index how many frames are left
//   to copy, and when more came it gives the turn back, copies them beside the writers and asks
//   for a turn again (a few times; then the log is left to the next pass);
// - when the log's file is larger than kWalLimitBytes afterwards (a large transaction, or a reader
//   that held the log), at a look every kIdleLook between commits (a large transaction rolled
//   back; a look also copies what the last commits left), or when a reset is asked, it resets the
//   log in such a turn (a TRUNCATE checkpoint, which then copies only the few frames left and
//   never waits for a reader: a reader that still needs the log leaves it for the next pass).
// With the connections' `journal_size_limit` (kWalLimitBytes, set by Connection::open) the writer
// that restarts the log also cuts its file back to the limit.
// Thread-safe: `committed` may be called from any thread and never waits for the disk; `reset`
// waits for the checkpointer's thread, `reset_soon` does not; `stop` once, from the owner (the
// database handle), ends the thread after the pass under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "db/error.hpp"

struct sqlite3;

namespace zub::db {

class WriteQueue;

class Checkpointer {
 public:
  // Frames in the log from which a commit makes a pass due (SQLite's automatic threshold).
  static constexpr int kFrames = 1000;
  // At most this many frames are copied in a turn of the checkpointer's own; while more came
  // during a copy beside the writers (or while it waited for its turn), the copy beside them runs
  // again. Also the frames a log that could not be copied whole gathers before the next pass.
  static constexpr int kCatchUpFrames = 256;
  // Turns taken in one pass, each given back at once when more than kCatchUpFrames frames are
  // left, before the log is left to the next pass.
  static constexpr int kTurnTries = 4;
  // The size the write-ahead log's file is brought back within, once nothing reads from it.
  static constexpr std::int64_t kWalLimitBytes = std::int64_t{64} << 20;
  // How often an idle checkpointer looks at the size of the log's file.
  static constexpr std::chrono::seconds kIdleLook{5};

  // For the database file `path`, whose writers in this process take turns in `queue`. The
  // thread starts at once; its connection is opened at its first pass.
  Checkpointer(std::string path, std::shared_ptr<WriteQueue> queue);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // A commit left `frames` frames in the log (from SQLite's hook, inside the commit): wakes the
  // thread when a pass is due. Takes a lock for a moment; no I/O.
  void committed(int frames);
  // Copies the log back into the database file and empties it (its file cut to nothing), on the
  // checkpointer's thread as every pass: the bulk beside the writers, the last frames in a turn of
  // its own. Waits for that; an error when a checkpoint failed, or the checkpointer is stopped or
  // cannot open the database. A log that a reader still needs, or that writers keep busy past a
  // few turns, is left as it is (not an error).
  Expected<void, DbError> reset();
  // The same without waiting for it: a failure is logged as a warning.
  void reset_soon();
  // Ends the thread once the pass under way is done; later commits are not checkpointed, and a
  // reset not yet made fails.
  void stop();

  // Passes run so far, and the times a writer started the log over (for tests and checks).
  std::uint64_t passes() const;
  std::uint64_t restarts() const;

 private:
  void loop();
  // The copies beside the writers and the catch-up in a turn, then the log's reset when its file
  // is over the limit or `reset` asks for it. An error only when the reset's checkpoint failed.
  Expected<void, DbError> pass(sqlite3* conn, bool reset);
  // The catch-up (or the reset) in a turn of its own, which copies at most kCatchUpFrames frames.
  Expected<void, DbError> in_turn(sqlite3* conn, bool reset);
  // One PASSIVE checkpoint; true when it copied every frame the log held.
  bool copy(sqlite3* conn, int* log);
  // Frames committed since the log held `log` (none when it was started over since).
  int came_since(int log) const;
  // Frames of the log not copied yet, as the header of the log's index says (as `conn` has it
  // mapped): exact while no writer of this process can commit (in a turn of the checkpointer's
  // own), and counting the commits of other programs too. From the commits this process saw when
  // the index cannot be read.
  int left_to_copy(sqlite3* conn) const;
  bool due() const REQUIRES(mutex_);
  // The log's file is larger than kWalLimitBytes.
  bool over_limit() const;

  const std::string path_;
  const std::shared_ptr<WriteQueue> queue_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable reset_made_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool stopped_ GUARDED_BY(mutex_) = false;    // the thread has ended
  bool signalled_ GUARDED_BY(mutex_) = false;  // a commit made a pass due since the last began
  int frames_ GUARDED_BY(mutex_) = 0;          // the log's length at the last commit
  int backfilled_ GUARDED_BY(mutex_) = 0;      // frames the last pass found copied
  std::uint64_t passes_ GUARDED_BY(mutex_) = 0;
  std::uint64_t restarts_ GUARDED_BY(mutex_) = 0;
  // Resets asked and made (each made one answers every one asked before it began), and the
  // outcome of the last one made.
  std::uint64_t resets_asked_ GUARDED_BY(mutex_) = 0;
  std::uint64_t resets_made_ GUARDED_BY(mutex_) = 0;
  Expected<void, DbError> reset_outcome_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace zub::db
