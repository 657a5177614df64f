#include "db/wal_writes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/db_test_support.hpp"

namespace zub::db {
namespace wal_writes_test {

using db_test::RawDb;
using db_test::TempDir;

// A connection whose log writes are gathered, in WAL mode with a table of blobs.
void prepare(RawDb& db, const char* synchronous = "FULL") {
  db.exec("PRAGMA journal_mode = WAL");
  db.exec(std::string("PRAGMA synchronous = ") + synchronous);
  db.exec("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body BLOB, tag TEXT)");
}

// One transaction of `rows` rows of `bytes` bytes each (zeroblob, then a tag to check).
std::string insert_sql(int rows, int bytes, const std::string& tag) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < rows; ++i)
    sql += "INSERT INTO t (body, tag) VALUES (randomblob(" + std::to_string(bytes) + "), '" + tag + "');";
  return sql + "COMMIT;";
}

std::string summary(RawDb& db) {
  return db.one("SELECT COUNT(*), SUM(length(body)), group_concat(DISTINCT tag) FROM t");
}

TEST(GatheredLog, EveryTransactionIsWholeForOtherConnectionsAndAfterReopening) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  struct Case {
    int rows;
    int bytes;
  };
  // One small row; a blob of many pages (more than one write of the platform); one above the
  // whole gathering; many rows in one transaction.
  const std::vector<Case> cases = {{1, 10}, {1, 200 << 10}, {1, 900 << 10}, {300, 500}, {1, 3000}};
  std::string expected;
  {
    RawDb writer(path, gathered_wal_vfs());
    prepare(writer, "NORMAL");  // no sync at commit, as the live log's writes
    RawDb reader(path);         // the platform's own file system, as another program reads the file
    long long count = 0;
    long long bytes = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      writer.exec(insert_sql(c.rows, c.bytes, "c" + std::to_string(i)));
      count += c.rows;
      bytes += static_cast<long long>(c.rows) * c.bytes;
      SCOPED_TRACE("case " + std::to_string(i));
      EXPECT_EQ(reader.one("SELECT COUNT(*), SUM(length(body)) FROM t"),
                std::to_string(count) + "|" + std::to_string(bytes));
      EXPECT_EQ(reader.one("PRAGMA quick_check"), "ok");
      if (i == 2) writer.exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
    expected = summary(reader);
  }
  RawDb reopened(path);
  EXPECT_EQ(reopened.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(summary(reopened), expected);
}

// Runs `child` in a forked process that ends with _exit (no destructor, no close); its exit code.
template <class F>
int in_child(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(GatheredLog, ACommittedTransactionIsInTheFileWhenTheProcessEndsAtOnce) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  const int code = in_child([&] {
    auto* db = new RawDb(path, gathered_wal_vfs());  // never closed
    prepare(*db, "NORMAL");
    db->exec(insert_sql(3, 50 << 10, "kept"));
    db->exec(insert_sql(1, 100, "last"));
    return 0;
  });
  ASSERT_EQ(code, 0);
  RawDb reopened(path);
  EXPECT_EQ(reopened.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reopened.one("SELECT COUNT(*), SUM(length(body)) FROM t"),
            std::to_string(4) + "|" + std::to_string(3 * (50 << 10) + 100));
}

TEST(GatheredLog, AWriteThatFailsFailsItsTransactionAndLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const std::string path = dir.file("data.db");
  // The child may not grow a file past 256 KiB: a 300 KiB transaction cannot be written.
  const int code = in_child([&] {
    auto* db = new RawDb(path, gathered_wal_vfs());
    prepare(*db, "NORMAL");
    db->exec(insert_sql(1, 1000, "before"));
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 << 10, 256 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    if (db->try_exec(insert_sql(1, 300 << 10, "too big")) == SQLITE_OK) return 1;  // reported as stored
    (void)db->try_exec("ROLLBACK");
    if (db->one("SELECT COUNT(*) FROM t") != "1") return 2;
    return 0;
  });
  ASSERT_EQ(code, 0);
  RawDb reopened(path);
  EXPECT_EQ(reopened.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reopened.one("SELECT COUNT(*), group_concat(tag) FROM t"), "1|before");
}

}  // namespace wal_writes_test
}  // namespace zub::db
