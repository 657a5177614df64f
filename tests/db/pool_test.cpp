#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "common/lease_check.hpp"
#include "common/runtime_asio.hpp"
#include "common/work_lane.hpp"
#include "db/database.hpp"
#include "db/execution.hpp"
#include "db/todo.hpp"
#include "support/db_test_support.hpp"
#include "db/entity/tags.hpp"
#include "support/lease_violations.hpp"

namespace zub::db {
namespace pool_test {

using db_test::RawDb;
using db_test::TempDir;
using namespace std::chrono_literals;

std::int64_t count_rows(Database& db, const std::string& table) {
  auto r = db.query_row("SELECT COUNT(*) FROM " + table);
  return r && *r ? (*r)->get<std::int64_t>(0).value_or(-1) : -1;
}

TEST(Pool, WaitsForAFreeConnectionAndTimesOut) {
  test_support::LeaseViolations allowed;  // one thread holds several connections here
  TempDir dir;
  OpenTarget target{dir.file("p.db"), false, true};
  auto pool = Pool::create([&] { return Connection::open(target); }, PoolOptions{2, 1, 200ms});
  ASSERT_TRUE(pool) << pool.error();
  auto a = (*pool)->acquire();
  auto b = (*pool)->acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*pool)->open_count(), 2u);

  auto start = std::chrono::steady_clock::now();
  auto c = (*pool)->acquire();
  ASSERT_FALSE(c);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(c.error().to_string(), "Failed to acquire connection from pool: Connection pool timed out");

  // A waiting caller gets the connection another thread hands back, long before its time-out
  // (a waiter that is not woken gets nothing).
  auto waiting = Pool::create([&] { return Connection::open(target); }, PoolOptions{2, 1, 20s});
  ASSERT_TRUE(waiting) << waiting.error();
  auto held = (*waiting)->acquire();
  auto other = (*waiting)->acquire();
  ASSERT_TRUE(held && other);
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    PooledConnection gone = std::move(*held);
  });
  auto d = (*waiting)->acquire();
  releaser.join();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ((*waiting)->open_count(), 2u);
}

TEST(Pool, ConnectionComesBackOutsideAnyTransaction) {
  test_support::LeaseViolations allowed;  // the test reads while it holds a connection
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  {
    auto c = (*db)->acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->exec("BEGIN; INSERT INTO tags (name) VALUES ('left open')"));
  }
  auto c = (*db)->acquire();
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
  c = std::move(*(*db)->acquire());
  EXPECT_EQ(count_rows(**db, "tags"), 0);
}

TEST(Pool, ConcurrentWritersAllSucceed) {
  TempDir dir;
  for (std::string path : {dir.file("data.db"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error();
    constexpr int kThreads = 8, kRows = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRows; ++i) {
          entity::tags::ActiveModel am;
          am.set<entity::tags::Column::name>("t" + std::to_string(t) + "-" + std::to_string(i));
          if (!(*db)->insert(am)) ++failures;
          if (!(*db)->query_row("SELECT COUNT(*) FROM tags")) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_rows(**db, "tags"), kThreads * kRows);
  }
}

TEST(Pool, StatementCacheHandlesNestingAndEviction) {
  auto db = Database::open(":memory:");
  ASSERT_TRUE(db);
  auto c = (*db)->acquire();
  ASSERT_TRUE(c);
  // The same text twice at once: the second is a private copy.
  auto outer = (*c)->prepare("SELECT name FROM sqlite_master", DbErrorKind::query);
  auto inner = (*c)->prepare("SELECT name FROM sqlite_master", DbErrorKind::query);
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer->handle(), inner->handle());
  ASSERT_TRUE(*outer->step(DbErrorKind::query));
  ASSERT_TRUE(*inner->step(DbErrorKind::query));
  // More distinct statements than the cache holds.
  for (int i = 0; i < 300; ++i) {
    auto st = (*c)->prepare("SELECT " + std::to_string(i), DbErrorKind::query);
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step(DbErrorKind::query));
    EXPECT_EQ(*st->row().get<std::int64_t>(0), i);
  }
}

TEST(Transaction, CommitKeepsAndRollbackDiscards) {
  test_support::LeaseViolations allowed;  // the test reads beside its own open transaction
  TempDir dir;
  auto opened = Database::open(dir.file("data.db"));
  ASSERT_TRUE(opened);
  auto& db = **opened;
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(tx->execute("INSERT INTO tags (name) VALUES (?1)", "kept"));
    EXPECT_EQ(count_rows(db, "tags"), 0) << "other connections see the old state until the commit";
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    entity::tags::ActiveModel am;
    am.set<entity::tags::Column::name>(std::string("dropped"));
    ASSERT_TRUE(tx->insert(am));
    auto dup = tx->execute("INSERT INTO tags (name) VALUES (?1)", "kept");
    ASSERT_FALSE(dup);
    // Leaving the scope without commit rolls everything back.
  }
  {
    auto tx = db.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->execute("INSERT INTO tags (name) VALUES ('undone')"));
    ASSERT_TRUE(tx->rollback());
  }
  auto names = db.query_rows("SELECT name FROM tags");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(*(*names)[0].get<std::string>(0), "kept");
}

TEST(Backup, CopiesTheOpenDatabaseIntoAPrivateStandaloneFile) {
  TempDir dir;
  for (std::string source : {dir.file("data.db"), std::string(":memory:")}) {
    SCOPED_TRACE(source);
    auto db = Database::open(source);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->exec("INSERT INTO tags (name) VALUES ('a'), ('b')"));
    std::string dest = dir.file("backup.db");
    { RawDb old(dest); }  // an older copy is replaced
    ASSERT_TRUE((*db)->backup_into(dest));

    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RawDb copy(dest);
    EXPECT_EQ(copy.one("SELECT COUNT(*) FROM tags"), "2");
    EXPECT_EQ(copy.one("SELECT COUNT(*) FROM todo_templates"), "20");
    EXPECT_EQ(copy.one("PRAGMA journal_mode"), "delete");
  }
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().filename().string().rfind(".zub-backup-", 0) == 0) ++leftovers;
  EXPECT_EQ(leftovers, 0u);

  auto db = Database::open(":memory:");
  auto bad = (*db)->backup_into(dir.file("missing/backup.db"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Failed to create backup file"), std::string::npos);
}

// The log a server killed by a signal leaves behind is folded in and emptied, and nothing is
// lost; a database in memory has no log and the call still succeeds.
TEST(Checkpoint, EmptiesTheWriteAheadLogAndKeepsTheRows) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->exec("INSERT INTO tags (name) VALUES ('a'), ('b')"));
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  ASSERT_TRUE((*db)->checkpoint_wal());
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  db->reset();
  RawDb after(path);
  EXPECT_EQ(after.one("SELECT group_concat(name) FROM (SELECT name FROM tags ORDER BY name)"), "a,b");

  auto memory = Database::open(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_TRUE((*memory)->checkpoint_wal());
}

// The opening commits its own transaction without waiting for the disk; every commit after it,
// on the connection that opened and on the others, waits for the disk again (synchronous FULL).
TEST(Checkpoint, CommitsAfterTheOpeningAreSynced) {
  test_support::LeaseViolations allowed;  // two connections held by one thread
  TempDir dir;
  auto db = Database::open(dir.file("data.db"));
  ASSERT_TRUE(db) << db.error();
  auto first = (*db)->acquire();
  auto second = (*db)->acquire();
  ASSERT_TRUE(first && second);
  for (auto* c : {&**first, &**second}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c->handle(), "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
  }
}

// A connection held where a coroutine suspends, a second one taken by a thread that holds one,
// and one given back on another thread are reported by debug builds; correct use is not.
TEST(LeaseCheck, ConnectionsHeldAcrossASuspensionOrTwoAtATimeAreReported) {
  if (!lease_check::kEnabled) GTEST_SKIP() << "the checks are compiled into debug builds only";
  test_support::LeaseViolations violations;
  auto opened = Database::open(":memory:");
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  Runtime runtime(1, 1);  // one worker: the coroutine resumes on the thread it left

  // Runs `body` as a coroutine on the runtime and waits for its end.
  auto in_coroutine = [&](std::function<boost::asio::awaitable<void>()> body) {
    std::promise<void> done;
    boost::asio::co_spawn(io_context(runtime), body(), [&](std::exception_ptr) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  };

  in_coroutine([&]() -> boost::asio::awaitable<void> {
    auto held = db->acquire();
    EXPECT_TRUE(held);
    std::function<void()> nothing = [] {};  // a named type: a lambda's has no linkage
    co_await run_blocking(runtime, std::move(nothing));
  });
  auto seen = violations.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("held across a suspension at run_blocking"), std::string::npos) << seen[0];

  in_coroutine([&]() -> boost::asio::awaitable<void> {
    // Taken and given back on the blocking thread: nothing held across the suspension.
    std::function<std::int64_t()> count_tags = [&] { return count_rows(*db, "tags"); };
    auto count = co_await run_blocking(runtime, std::move(count_tags));
    EXPECT_EQ(count, 0);
  });
  EXPECT_TRUE(violations.take().empty());

  {
    auto first = db->acquire();
    auto second = db->acquire();
    ASSERT_TRUE(first && second);
    seen = violations.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("already holds 1"), std::string::npos) << seen[0];
    std::thread([moved = std::move(*second)]() mutable { PooledConnection gone = std::move(moved); }).join();
    seen = violations.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("given back on another thread"), std::string::npos) << seen[0];
  }
  EXPECT_EQ(lease_check::held_here(), 0u);
}

// The end of a run whose log is in live chunks finishes the record, then folds the log: each
// step on a connection of its own, never two held at once (with every thread of a busy pool
// holding one and waiting for a second, the pool ran dry).
TEST(LeaseCheck, TheEndOfARunHoldsOneConnectionAtATime) {
  test_support::LeaseViolations violations;
  auto opened = Database::open(":memory:");
  ASSERT_TRUE(opened) << opened.error();
  auto& db = **opened;
  auto todo = db::create_todo(db, "t", "p");
  ASSERT_TRUE(todo) << todo.error();
  auto record = db::create_execution_record(db, *todo, "cmd", "claudecode", "cron", "task", std::nullopt, std::nullopt);
  ASSERT_TRUE(record) << record.error();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db::append_execution_record_logs(db, *record, R"([{"type":"text","content":"x"}])"));
  }
  auto finished =
      db::update_execution_record(db, *record, ExecutionStatus::success, "[]", "done", std::nullopt, std::nullopt);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_TRUE(*finished);
  EXPECT_EQ(violations.take(), std::vector<std::string>{});
}

// The quick-read connections are opened as first needed, refuse writes and never wait: asked at
// once, none is used before one is open or while each open one is in use, and a lock held by
// another program fails a read at once instead of after the busy time-out.
TEST(Database, QuickReadsNeverWait) {
  TempDir dir;
  auto opened = Database::open(dir.file("data.db"));
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  int reads = 0;
  auto count = [&](Connection&) -> Expected<void, DbError> {
    ++reads;
    return {};
  };
  auto read = db->quick_read(count, true);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read) << "none open yet";
  read = db->quick_read(count, false);
  ASSERT_TRUE(read && *read);
  read = db->quick_read(count, true);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(reads, 2);

  auto held = db->quick_read(
      [&](Connection&) -> Expected<void, DbError> {
        std::thread([&] { read = db->quick_read(count, true); }).join();
        return {};
      },
      true);
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read) << "the one open is in use";

  auto write = db->quick_read([](Connection& c) { return c.exec("INSERT INTO tags (name) VALUES ('w')"); }, false);
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().to_string().find("readonly"), std::string::npos) << write.error();

  // In memory the writer's exclusive lock keeps readers out (a file in WAL mode never does).
  auto memory = Database::open(":memory:");
  ASSERT_TRUE(memory) << memory.error();
  ASSERT_TRUE((*memory)->quick_read(count, false));
  auto writer = (*memory)->acquire();
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->exec("BEGIN EXCLUSIVE; INSERT INTO tags (name) VALUES ('locked')"));
  const auto start = std::chrono::steady_clock::now();
  auto locked = (*memory)->quick_read([](Connection& c) { return c.exec("SELECT COUNT(*) FROM tags"); }, false);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().to_string().find("locked"), std::string::npos) << locked.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // a connection that waits gives up after 5 s
  ASSERT_TRUE((*writer)->exec("ROLLBACK"));
}

// Background work (a runtime thread, a fire, a run's end) takes its connections from a pool of
// its own: with every background connection held, interactive work still gets one at once.
TEST(Database, BackgroundWorkNeverHoldsTheInteractiveConnections) {
  TempDir dir;
  auto opened = Database::open(dir.file("data.db"));
  ASSERT_TRUE(opened) << opened.error();
  auto db = *opened;
  constexpr int kBackground = 8;
  std::mutex mutex;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBackground; ++i) {
    threads.emplace_back([&, i] {
      ScopedWorkLane lane(i % 2 ? WorkLane::ending : WorkLane::background);
      auto c = db->acquire();
      EXPECT_TRUE(c) << c.error();
      std::unique_lock lock(mutex);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == kBackground; }));
  }
  EXPECT_EQ(db->open_connections(WorkLane::background), static_cast<std::size_t>(kBackground));
  const auto start = std::chrono::steady_clock::now();
  // A pool's wait would give up after 5 s and fail the write; the bound only ends a hang.
  EXPECT_TRUE(db->exec("INSERT INTO tags (name) VALUES ('interactive')"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_rows(*db, "tags"), 1);
}

}  // namespace pool_test
}  // namespace zub::db
