#include "db/write_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/db_test_support.hpp"
#include "db/checkpointer.hpp"
#include "db/sqlite.hpp"
#include "support/eventually.hpp"

namespace zub::db {
namespace write_queue_test {

using db_test::TempDir;
using namespace std::chrono_literals;

// Threads that each wait for a turn in their lane, note their name once they have it and give
// the turn back; started one by one so that the order in which they wait is known.
class Writers {
 public:
  explicit Writers(WriteQueue& queue) : queue_(queue) {}
  ~Writers() {
    for (auto& t : threads_) t.join();
  }

  // `first`: ahead of both lines (enter_first).
  void start(std::string name, WorkLane lane, bool first = false) {
    const std::size_t before = queue_.waiting();
    threads_.emplace_back([this, name = std::move(name), lane, first] {
      const bool entered = first ? queue_.enter_first() : queue_.enter(lane);
      {
        std::lock_guard lock(mutex_);
        order_.push_back(entered ? name : name + " (timed out)");
      }
      if (entered) queue_.leave();
    });
    ASSERT_TRUE(test::eventually([&] { return queue_.waiting() == before + 1; }, 5s));
  }

  std::vector<std::string> finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  WriteQueue& queue_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

// The end of a run takes its turn in the interactive line, in arrival order with the API's.
TEST(WriteQueue, InteractiveWritersAndRunEndsGoAheadOfBackgroundOnesEachLineInArrivalOrder) {
  WriteQueue queue;
  ASSERT_TRUE(queue.enter(WorkLane::background));  // a batch write holds the lock
  Writers writers(queue);
  writers.start("batch 1", WorkLane::background);
  writers.start("batch 2", WorkLane::background);
  writers.start("api 1", WorkLane::interactive);
  writers.start("end 1", WorkLane::ending);
  writers.start("api 2", WorkLane::interactive);
  writers.start("batch 3", WorkLane::background);
  writers.start("api 3", WorkLane::interactive);
  queue.leave();
  EXPECT_EQ(writers.finish(),
            (std::vector<std::string>{"api 1", "end 1", "api 2", "api 3", "batch 1", "batch 2", "batch 3"}));
  EXPECT_EQ(queue.waiting(), 0u);
}

// The checkpointer's catch-up waits only for the turn under way, ahead of every line.
TEST(WriteQueue, AWriterEnteringFirstGoesAheadOfBothLines) {
  WriteQueue queue;
  ASSERT_TRUE(queue.enter(WorkLane::background));
  Writers writers(queue);
  writers.start("batch", WorkLane::background);
  writers.start("api", WorkLane::interactive);
  writers.start("catch-up 1", WorkLane::background, true);
  writers.start("catch-up 2", WorkLane::background, true);
  queue.leave();
  EXPECT_EQ(writers.finish(), (std::vector<std::string>{"catch-up 1", "catch-up 2", "api", "batch"}));
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(WriteQueue, ABackgroundWriterIsPassedOverOnlySoManyTimesInARow) {
  WriteQueue queue;
  ASSERT_TRUE(queue.enter(WorkLane::interactive));
  Writers writers(queue);
  writers.start("batch", WorkLane::background);
  const std::size_t interactive = WriteQueue::kInteractiveRun + 2;
  for (std::size_t i = 0; i < interactive; ++i) writers.start("api " + std::to_string(i), WorkLane::interactive);
  queue.leave();
  const auto order = writers.finish();
  ASSERT_EQ(order.size(), interactive + 1);
  EXPECT_EQ(order[WriteQueue::kInteractiveRun], "batch");
}

TEST(WriteQueue, AWriterThatGivesUpLeavesTheLineAndTheNextOneStillGetsItsTurn) {
  // Long enough for the next writer to be let in while it waits, however busy the machine.
  WriteQueue queue(3s);
  ASSERT_TRUE(queue.enter(WorkLane::background));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.enter(WorkLane::interactive));  // the holder never gives the turn back in time
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(queue.waiting(), 0u);

  auto later = std::async(std::launch::async, [&] { return queue.enter(WorkLane::interactive); });
  ASSERT_TRUE(test::eventually([&] { return queue.waiting() == 1; }, 5s));
  queue.leave();
  EXPECT_TRUE(later.get());
  queue.leave();
  EXPECT_TRUE(queue.enter(WorkLane::background));  // free again
  queue.leave();
}

// Many writers of both lanes in and out as fast as they can: every one gets its turn (a lost
// wake-up would leave one waiting until its time-out) and never two at once.
TEST(WriteQueue, EveryWriterGetsItsTurnAndNeverTwoAtOnce) {
  WriteQueue queue(20s);
  constexpr int kThreads = 16, kTurns = 2000;
  std::atomic<int> inside{0}, overlaps{0}, refused{0}, turns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const WorkLane lane = t % 2 ? WorkLane::interactive : WorkLane::background;
      for (int i = 0; i < kTurns; ++i) {
        if (!queue.enter(lane)) {
          ++refused;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++turns;
        inside.fetch_sub(1);
        queue.leave();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(turns.load(), kThreads * kTurns);
  EXPECT_EQ(queue.waiting(), 0u);
}

// ---- connections over one queue ----------------------------------------------------------------

class QueuedConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = OpenTarget{dir_.file("data.db"), false, true, queue_,
                         std::make_shared<Checkpointer>(dir_.file("data.db"), queue_)};
    auto setup = open();
    ASSERT_TRUE(setup->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT UNIQUE)"));
  }
  std::unique_ptr<Connection> open() {
    auto c = Connection::open(target_);
    EXPECT_TRUE(c) << c.error();
    return c ? std::move(*c) : nullptr;
  }
  std::int64_t rows(Connection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM t", DbErrorKind::query);
    EXPECT_TRUE(st && st->step(DbErrorKind::query));
    return st ? st->row().get<std::int64_t>(0).value_or(-1) : -1;
  }

  TempDir dir_;
  std::shared_ptr<WriteQueue> queue_ = std::make_shared<WriteQueue>();
  OpenTarget target_;
};

// A write transaction held longer than SQLite's busy time-out (5 s): the other writer waits for
// its turn and then writes, where racing for the lock it failed with "database is locked".
TEST_F(QueuedConnections, AWriterWaitsForTheTransactionAheadPastTheBusyTimeOut) {
  auto holder = open();
  auto writer = open();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES ('first')"));
  auto second = std::async(std::launch::async, [&] {
    ScopedWorkLane lane(WorkLane::interactive);
    return writer->exec("INSERT INTO t VALUES ('second')");
  });
  ASSERT_TRUE(test::eventually([&] { return queue_->waiting() == 1; }, 5s));
  std::this_thread::sleep_for(5500ms);
  ASSERT_TRUE(holder->exec("COMMIT"));
  auto written = second.get();
  EXPECT_TRUE(written) << written.error();
  EXPECT_EQ(rows(*holder), 2);
}

// The turn is handed on however the statement or the transaction ends: a failed write, a
// rollback, a transaction left open on a connection that is closed, a prepared statement.
TEST_F(QueuedConnections, TheTurnIsGivenBackHoweverTheWriteEnds) {
  auto c = open();
  ASSERT_TRUE(c->exec("INSERT INTO t VALUES ('a')"));
  EXPECT_FALSE(c->exec("INSERT INTO t VALUES ('a')"));  // the unique constraint
  ASSERT_TRUE(c->exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(c->exec("ROLLBACK"));
  {
    auto st = c->prepare("INSERT INTO t VALUES (?1) RETURNING v", DbErrorKind::execution);
    ASSERT_TRUE(st);
    const std::string value = "b";  // bound without a copy: it outlives the step
    ASSERT_TRUE(st->bind(value));
    auto row = st->step(DbErrorKind::execution);
    ASSERT_TRUE(row && *row);
  }
  {
    auto closed = open();
    ASSERT_TRUE(closed->exec("BEGIN EXCLUSIVE; INSERT INTO t VALUES ('c')"));
  }
  // Reads, and a transaction that only reads, take no turn.
  ASSERT_TRUE(c->exec("BEGIN"));
  EXPECT_EQ(rows(*c), 2);
  ASSERT_TRUE(c->exec("COMMIT"));
  EXPECT_EQ(queue_->waiting(), 0u);
  EXPECT_TRUE(queue_->enter(WorkLane::interactive));  // free at once
  queue_->leave();
}

// The checkpointer copies the write-ahead log back as writes go on, in place of SQLite's own:
// once it has caught up, the next commit starts the log over rather than growing it further.
TEST_F(QueuedConnections, TheWriteAheadLogIsCheckpointedAndStartedOver) {
  auto c = open();
  auto insert = [&](const std::string& value) {  // bound without a copy: it outlives the step
    auto st = c->prepare("INSERT INTO t VALUES (?1)", DbErrorKind::execution);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(value));
    ASSERT_TRUE(st->step(DbErrorKind::execution));
  };
  const std::string row(100 * 1024, 'x');  // about 25 pages a commit
  for (int i = 0; i < 200; ++i) insert(row + std::to_string(i));
  const auto wal = dir_.file("data.db-wal");
  const auto first = std::filesystem::file_size(wal);  // the longest the log grew before a pass caught up
  // A pass after the last commit (at the latest the checkpointer's look between commits).
  const auto passes = target_.checkpointer->passes();
  std::this_thread::sleep_for(Checkpointer::kIdleLook);
  ASSERT_TRUE(test::eventually([&] { return target_.checkpointer->passes() > passes; }, 20s));
  for (int i = 200; i < 400; ++i) insert(row + std::to_string(i));
  // The second 200 commits wrote over the first ones' frames: appended after them, they would have
  // grown the file by more than their rows' 20 MB. (How long the log grows before a pass catches
  // up depends on how fast the writer outruns the copy, so the file may still grow somewhat.)
  EXPECT_LT(std::filesystem::file_size(wal), first + 200 * row.size() / 2);
  EXPECT_EQ(rows(*c), 400);
}

}  // namespace write_queue_test
}  // namespace zub::db
