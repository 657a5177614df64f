// The checkpoint of a database file (the reset asked at start-up too) runs on the checkpointer's
// thread, never on the thread that commits or asks; writers that never pause still have the log
// started over after each pass; a turn of the checkpointer's own copies no more than its bound,
// whatever the writers ahead of it in the line committed; and the write-ahead log's file comes
// back within its limit after a large transaction, committed or rolled back. Its reading of the
// log's index gives up none of the locks the process holds on it.
#include "db/checkpointer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_name.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "db/write_queue.hpp"
#include "support/db_test_support.hpp"
#include "support/eventually.hpp"

namespace zub::db {
namespace checkpointer_test {

using namespace std::chrono_literals;

// A file system over SQLite's own that only passes every call through, and counts the writes
// to main database files by the name of the thread that made them. In write-ahead-log mode a
// database file is written by checkpoints only.
class WriteWatch {
 public:
  WriteWatch() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "zub-write-watch";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &WriteWatch::open;
    sqlite3_vfs_register(&vfs_, 1);  // the default: Database::open takes it
  }
  ~WriteWatch() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);  // the default again (SQLite would pick any other)
  }

  // Writes to main database files, by thread name.
  std::map<std::string, int> writers() {
    std::lock_guard lock(mutex_);
    return writers_;
  }

  // From now on, the checkpointer's writes to main database files made while `now()` is true are
  // counted apart (in_count()).
  void count_while(std::function<bool()> now) {
    std::lock_guard lock(mutex_);
    count_while_ = std::move(now);
  }
  int in_count() {
    std::lock_guard lock(mutex_);
    return in_count_;
  }
  // Runs `f` once, at the next sync of a main database file by the checkpointer (the end of a
  // copy), before the sync.
  void at_next_sync(std::function<void()> f) {
    std::lock_guard lock(mutex_);
    at_sync_ = std::move(f);
  }

 private:
  struct File {
    sqlite3_file base;
    WriteWatch* watch;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* watch = static_cast<WriteWatch*>(vfs->pAppData);
    File* f = of(file);
    f->watch = watch;
    f->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = watch->real_->xOpen(watch->real_, name, f->real(), flags, out_flags);
    if (f->real()->pMethods == nullptr) {
      f->base.pMethods = nullptr;
      return rc;
    }
    {
      std::lock_guard lock(watch->mutex_);
      if (watch->methods_.iVersion == 0) watch->methods_ = make_methods(*f->real()->pMethods);
    }
    f->base.pMethods = &watch->methods_;
    return rc;
  }

  // Every method passes the call to the real file's own.
  static sqlite3_io_methods make_methods(const sqlite3_io_methods& r) {
    sqlite3_io_methods m = r;
    m.xClose = [](sqlite3_file* f) { return of(f)->real()->pMethods->xClose(of(f)->real()); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
      return of(f)->real()->pMethods->xRead(of(f)->real(), p, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      if (of(f)->main_db) of(f)->watch->count_write();
      return of(f)->real()->pMethods->xWrite(of(f)->real(), p, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return of(f)->real()->pMethods->xTruncate(of(f)->real(), s); };
    m.xSync = [](sqlite3_file* f, int fl) {
      if (of(f)->main_db) of(f)->watch->synced();
      return of(f)->real()->pMethods->xSync(of(f)->real(), fl);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
      return of(f)->real()->pMethods->xFileSize(of(f)->real(), s);
    };
    m.xLock = [](sqlite3_file* f, int l) { return of(f)->real()->pMethods->xLock(of(f)->real(), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return of(f)->real()->pMethods->xUnlock(of(f)->real(), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* o) {
      return of(f)->real()->pMethods->xCheckReservedLock(of(f)->real(), o);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return of(f)->real()->pMethods->xFileControl(of(f)->real(), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return of(f)->real()->pMethods->xSectorSize(of(f)->real()); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return of(f)->real()->pMethods->xDeviceCharacteristics(of(f)->real());
    };
    if (r.iVersion >= 2) {
      m.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return of(f)->real()->pMethods->xShmMap(of(f)->real(), pg, sz, ext, p);
      };
      m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        return of(f)->real()->pMethods->xShmLock(of(f)->real(), o, n, fl);
      };
      m.xShmBarrier = [](sqlite3_file* f) { of(f)->real()->pMethods->xShmBarrier(of(f)->real()); };
      m.xShmUnmap = [](sqlite3_file* f, int d) { return of(f)->real()->pMethods->xShmUnmap(of(f)->real(), d); };
    }
    if (r.iVersion >= 3) {
      m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return of(f)->real()->pMethods->xFetch(of(f)->real(), o, n, p);
      };
      m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return of(f)->real()->pMethods->xUnfetch(of(f)->real(), o, p);
      };
    }
    return m;
  }

  static std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }

  void count_write() {
    const std::string name = thread_name();
    std::lock_guard lock(mutex_);
    ++writers_[name];
    if (name == "zub-checkpoint" && count_while_ && count_while_()) ++in_count_;
  }

  void synced() {
    if (thread_name() != "zub-checkpoint") return;
    std::function<void()> f;
    {
      std::lock_guard lock(mutex_);
      f = std::move(at_sync_);
      at_sync_ = nullptr;
    }
    if (f) f();
  }

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::map<std::string, int> writers_;
  std::function<bool()> count_while_;
  int in_count_ = 0;
  std::function<void()> at_sync_;
};

// Commits of about 25 pages each, written by a thread named as an API request's worker; more
// than enough for several checkpoints.
void write_rows(Database& db, int commits) {
  const std::string row(100 * 1024, 'x');
  for (int i = 0; i < commits; ++i) {
    auto r = db.execute("INSERT INTO t (v) VALUES (?1)", row + std::to_string(i));
    ASSERT_TRUE(r) << r.error();
  }
}

TEST(Checkpointer, TheCheckpointRunsOnItsOwnThreadNeverOnTheWritersThread) {
  db_test::TempDir dir;
  WriteWatch watch;
  auto opened = Database::open(dir.file("data.db"));
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<Database> db = *opened;
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  // Creating the file writes it on this thread; what comes after is the checkpoints' only.
  const auto before = watch.writers();

  std::thread writer([&] {
    name_this_thread("zub-http-work");
    write_rows(*db, 400);
  });
  writer.join();
  ASSERT_TRUE(test::eventually([&] { return watch.writers()["zub-checkpoint"] > 0; }, 20s));
  // The reset of the log asked at start-up (on a thread of the blocking pool) is the
  // checkpointer's too.
  std::thread reset([&] {
    name_this_thread("zub-block");
    write_rows(*db, 20);
    auto r = db->checkpoint_wal();
    EXPECT_TRUE(r) << r.error();
  });
  reset.join();
  EXPECT_EQ(std::filesystem::file_size(dir.file("data.db-wal")), 0u);
  auto after = watch.writers();
  EXPECT_EQ(after["zub-http-work"], 0);
  EXPECT_EQ(after["zub-block"], 0);
  for (const auto& [name, count] : after) {
    if (name != "zub-checkpoint") {
      EXPECT_EQ(count, before.count(name) ? before.at(name) : 0) << name;
    }
  }
  auto rows = db->query_row("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((*rows)->get<std::int64_t>(0).value_or(0), 420);
}

// Four writers committing one after another without a pause, as API writes beside chatty runs do:
// each pass copies the log whole (the last few frames in a turn of its own), so the next writer
// starts the log over and no pass is due until it is long again. Were the log never copied whole,
// it would stay past the threshold and every commit would make another pass due.
TEST(Checkpointer, WritersThatNeverPauseHaveTheLogStartedOverAfterEachPass) {
  db_test::TempDir dir;
  const std::string path = dir.file("data.db");
  {
    auto made = Database::open(path);  // a file in write-ahead-log mode
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE((*made)->exec("CREATE TABLE t (v TEXT)"));
  }
  auto queue = std::make_shared<WriteQueue>();
  auto checkpointer = std::make_shared<Checkpointer>(path, queue);
  constexpr int kWriters = 4;
  constexpr int kCommits = 2500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      auto conn = Connection::open(OpenTarget{path, false, false, queue, checkpointer});
      ASSERT_TRUE(conn) << conn.error();
      // Commits that wait for no disk: the test is about the log's frames, not their sync.
      ASSERT_TRUE((*conn)->exec("PRAGMA synchronous = OFF"));
      for (int i = 0; i < kCommits; ++i) {
        auto r = (*conn)->exec("INSERT INTO t (v) VALUES (hex(randomblob(200)))");
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto passes = checkpointer->passes();
  const auto restarts = checkpointer->restarts();
  checkpointer->stop();
  // Some 10,000 commits of a page or two each: several logs' worth. On a busy machine a pass
  // may end before the writers' turns let it copy the last frames, so a start-over may take a
  // few passes; a log never copied whole would make one due on nearly every commit.
  EXPECT_GE(restarts, 4u);
  EXPECT_LE(passes, 4 * restarts + 4) << restarts << " restarts";
}

// The writers ahead of the checkpointer in the line (a run's log batches, fires, the fold, up to a
// few interactive turns) commit hundreds of frames while it waits for its turn. Once it has the
// turn it copies no more than its bound there: it gives the turn back, copies them beside the
// writers, and the log is still copied whole and started over. Both ways to the turn: the
// catch-up after a pass (a commit lands during its copy) and the reset of a log over its limit.
TEST(Checkpointer, ATurnCopiesNoMoreThanItsBoundWhateverTheWritersAheadCommitted) {
  const std::string row(100 * 1024, 'r');  // a commit of about 25 pages
  for (const bool over_limit : {false, true}) {
    SCOPED_TRACE(over_limit ? "the reset of a log over its limit" : "the catch-up after a pass");
    db_test::TempDir dir;
    const std::string path = dir.file("data.db");
    {
      auto made = Database::open(path);
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE((*made)->exec("CREATE TABLE t (v TEXT)"));
    }
    WriteWatch watch;
    auto queue = std::make_shared<WriteQueue>();
    auto checkpointer = std::make_shared<Checkpointer>(path, queue);
    // The writers whose turns come before the checkpointer's: the test holds the turn for them,
    // and they write outside the queue.
    auto open_writer = [&] {
      auto conn = Connection::open(OpenTarget{path, false, false, nullptr, checkpointer});
      EXPECT_TRUE(conn) << conn.error();
      EXPECT_TRUE(conn && (*conn)->exec("PRAGMA synchronous = OFF"));
      return conn ? std::move(*conn) : nullptr;
    };
    auto ahead = open_writer();
    auto during_copy = open_writer();
    ASSERT_TRUE(ahead && during_copy);
    auto insert = [&](Connection& c, const std::string& v) {
      auto st = c.prepare("INSERT INTO t (v) VALUES (?1)", DbErrorKind::execution);
      ASSERT_TRUE(st) << st.error();
      ASSERT_TRUE(st->bind(v));
      auto r = st->step(DbErrorKind::execution);
      ASSERT_TRUE(r) << r.error();
    };
    ASSERT_TRUE(queue->enter(WorkLane::background));
    if (over_limit) {
      // One transaction past the limit: copied beside the writers, then the log's file is reset in
      // a turn.
      ASSERT_TRUE(ahead->exec("BEGIN"));
      const std::string big(1024 * 1024, 'b');
      for (int i = 0; i < 70; ++i) insert(*ahead, big + std::to_string(i));
      ASSERT_TRUE(ahead->exec("COMMIT"));
    } else {
      // A pass made due, during whose copy one more frame is committed: the catch-up's turn.
      watch.at_next_sync([&] { std::thread([&] { insert(*during_copy, "during the copy"); }).join(); });
      for (int i = 0; i < 42; ++i) insert(*ahead, row + std::to_string(i));
    }
    ASSERT_TRUE(test::eventually([&] { return queue->waiting() == 1; }, 30s)) << "the checkpointer never lined up";
    // While it waits, the writers ahead commit some 600 frames.
    for (int i = 0; i < 24; ++i) insert(*ahead, row + "ahead" + std::to_string(i));
    // A writer lines up behind it, and is handed the turn when the checkpointer gives it back:
    // until then, what the checkpointer writes into the database file it writes in its turn.
    std::thread behind([&] {
      if (queue->enter(WorkLane::background)) queue->leave();
    });
    ASSERT_TRUE(test::eventually([&] { return queue->waiting() == 2; }, 30s));
    std::atomic<bool> handed{false};
    watch.count_while([&] { return handed && queue->waiting() == 1; });
    handed = true;
    queue->leave();
    behind.join();
    EXPECT_LE(watch.in_count(), Checkpointer::kCatchUpFrames);
    // The frames are copied all the same: the log is copied whole, and a writer starts it over (or
    // the reset empties it).
    const std::uint64_t restarts = checkpointer->restarts();
    const auto wal = path + "-wal";
    EXPECT_TRUE(test::eventually(
        [&] {
          insert(*ahead, "after");
          if (over_limit)
            return std::filesystem::file_size(wal) <= static_cast<std::uintmax_t>(Checkpointer::kWalLimitBytes);
          return checkpointer->restarts() > restarts;
        },
        30s));
    checkpointer->stop();
    watch.count_while(nullptr);
    EXPECT_GE(std::stoi(db_test::RawDb(path).one("SELECT COUNT(*) FROM t")), 24 + (over_limit ? 70 : 42));
  }
}

// SQLite's locks on the log's index are the process's (POSIX record locks): closing any descriptor
// of that file would give them all up, and another program would then write beside this one's
// writer, or rebuild the index under it. The checkpointer reads the index in its turns; the write
// lock of a connection of this process is still held for other programs afterwards.
TEST(Checkpointer, ItsTurnsLeaveTheProcesssLocksOnTheLogsIndexInPlace) {
  db_test::TempDir dir;
  const std::string path = dir.file("data.db");
  auto opened = Database::open(path);
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<Database> db = *opened;
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(db->exec("INSERT INTO t (v) VALUES ('a')"));
  db_test::RawDb writer(path);
  writer.exec("BEGIN IMMEDIATE");     // the write lock, as a writer of this process holds it
  ASSERT_TRUE(db->checkpoint_wal());  // a turn of the checkpointer's, which reads the index
  // Another process asks whether it may take the write lock (byte 120 of the index).
  const std::string index = path + "-shm";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(index.c_str(), O_RDWR);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 120;
    probe.l_len = 1;
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another program sees the write lock free";
  writer.exec("ROLLBACK");
}

// A transaction larger than the log's limit, committed or rolled back after spilling its pages
// into the log: with no reader left, the log's file comes back within the limit.
TEST(Checkpointer, TheLogComesBackWithinItsLimitAfterALargeTransaction) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    db_test::TempDir dir;
    auto opened = Database::open(dir.file("data.db"));
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<Database> db = *opened;
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
    {
      auto tx = db->begin();
      ASSERT_TRUE(tx) << tx.error();
      const std::string row(1024 * 1024, 'y');
      for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(tx->execute("INSERT INTO t (v) VALUES (?1)", row + std::to_string(i)));
      }
      if (commit) {
        ASSERT_TRUE(tx->commit());
      }
    }
    const auto wal = dir.file("data.db-wal");
    ASSERT_GT(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(Checkpointer::kWalLimitBytes));
    EXPECT_TRUE(test::eventually(
        [&] { return std::filesystem::file_size(wal) <= static_cast<std::uintmax_t>(Checkpointer::kWalLimitBytes); },
        30s))
        << std::filesystem::file_size(wal);
    auto rows = db->query_row("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->get<std::int64_t>(0).value_or(-1), commit ? 80 : 0);
    // Writes go on as before.
    ASSERT_TRUE(db->execute("INSERT INTO t (v) VALUES ('after')"));
  }
}

}  // namespace checkpointer_test
}  // namespace zub::db
