// The write-ahead log as the server's connections write it, against a database file: what SQLite
// believes written is in the file, so a transaction it rolls back or rewrites while it spills
// pages (a transaction larger than the page cache) never overwrites or loses a committed one,
// also when the process is then killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/database.hpp"
#include "support/db_test_support.hpp"

namespace zub::db {
namespace log_durability_test {

using db_test::RawDb;
using db_test::TempDir;

// A connection opened as the server opens its connections, taking its turns in `queue`, with a
// page cache of 10 pages so that a transaction of a few hundred rows spills to the log.
std::unique_ptr<Connection> small_cache_connection(const std::string& path, const std::shared_ptr<WriteQueue>& queue) {
  auto conn = Connection::open(OpenTarget{path, false, false, queue, nullptr});
  if (!conn) throw std::runtime_error(conn.error().to_string());
  if (auto r = (*conn)->exec("PRAGMA cache_size = 10"); !r) throw std::runtime_error(r.error().to_string());
  return std::move(*conn);
}

void run(Connection& conn, const std::string& sql) {
  if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
}

// `rows` rows tagged `tag`, each with a random body of `bytes` bytes, in one statement.
std::string insert_rows(int rows, int bytes, const std::string& tag) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO spill (tag, body) SELECT '" + tag + "', randomblob(" + std::to_string(bytes) + ") FROM n";
}

// A database at `path` as the server opens it (schema, write-ahead log), with the table of these
// tests. The file is made with pages of 4 KiB first, so that the sizes below are what they were
// measured for against the page cache of 10 pages.
void make_database(const std::string& path) {
  RawDb(path).exec("PRAGMA page_size = 4096; PRAGMA journal_mode = WAL");
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE((*db)->exec("CREATE TABLE spill (id INTEGER PRIMARY KEY, tag TEXT NOT NULL, body BLOB)"));
}

// Rows of each tag, e.g. "committed:800 later:1".
std::string tags(RawDb& db) {
  std::string out;
  for (const auto& row : db.rows("SELECT tag || ':' || COUNT(*) FROM spill GROUP BY tag ORDER BY tag"))
    out += (out.empty() ? "" : " ") + row;
  return out;
}

TEST(LogDurability, ARolledBackSpillNeverComesBackOverAnotherConnectionsCommit) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  ASSERT_NO_FATAL_FAILURE(make_database(path));
  auto queue = std::make_shared<WriteQueue>();
  auto first = small_cache_connection(path, queue);
  auto second = small_cache_connection(path, queue);
  run(*first, insert_rows(1, 100, "before"));

  // About 60 pages written while the cache holds 10: most of them reach the log before the end.
  run(*first, "BEGIN IMMEDIATE");
  run(*first, insert_rows(60, 3000, "rolled back"));
  run(*first, "ROLLBACK");

  // Another connection commits where the rolled-back frames were.
  for (int i = 0; i < 8; ++i) run(*second, insert_rows(100, 500, "committed"));
  second.reset();

  // The first connection writes, reads and closes.
  run(*first, insert_rows(1, 100, "after"));
  {
    auto count = first->prepare("SELECT COUNT(*) FROM spill", DbErrorKind::query);
    ASSERT_TRUE(count);
    ASSERT_TRUE(count->step(DbErrorKind::query));
    EXPECT_EQ(count->row().get<std::int64_t>(0).value_or(-1), 802);
  }
  first.reset();

  RawDb reopened(path);
  EXPECT_EQ(reopened.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(tags(reopened), "after:1 before:1 committed:800");
}

// Runs `child` in a forked process, which says when it is done (its result) and then waits to be
// killed; SIGKILLs it then. The child's result, or -1 when it ended or was silent for 60 s.
template <class F>
int killed_after(F child) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    char result = 1;
    try {
      result = static_cast<char>(child());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    (void)!::write(ready[1], &result, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char result = -1;
  if (::poll(&p, 1, 60000) != 1 || ::read(ready[0], &result, 1) != 1) result = -1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return result;
}

TEST(LogDurability, ASpillingCommitThatRewritesItsOwnPagesSurvivesAKillWithLaterCommits) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  ASSERT_NO_FATAL_FAILURE(make_database(path));
  const int result = killed_after([&] {
    auto queue = std::make_shared<WriteQueue>();
    auto first = small_cache_connection(path, queue);
    auto second = small_cache_connection(path, queue);
    // Commits that do not wait for the disk, as the live log's appends and the start-up's.
    run(*first, "PRAGMA synchronous = NORMAL");
    run(*second, "PRAGMA synchronous = NORMAL");
    run(*first, "BEGIN IMMEDIATE");
    run(*first, insert_rows(700, 200, "spilled"));
    run(*first, "UPDATE spill SET tag = 'committed' WHERE tag = 'spilled'");  // pages spilled already
    run(*first, "COMMIT");
    for (int i = 0; i < 5; ++i) run(*second, insert_rows(1, 100, "later"));
    // Both connections are left open: the process ends by the kill.
    (void)first.release();
    (void)second.release();
    return 0;
  });
  ASSERT_EQ(result, 0);

  RawDb reopened(path);
  EXPECT_EQ(reopened.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(tags(reopened), "committed:700 later:5");
}

}  // namespace log_durability_test
}  // namespace zub::db
