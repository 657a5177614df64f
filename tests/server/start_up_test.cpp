// The start of a server on data an earlier version or a crashed server left, as a process: what
// its log says while it works before it listens. Each test runs a real `zub` under a temporary
// HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::start_up_test {

// A database of an older version (without the dashboard's statistics rows) with 1,000 execution
// records: the first start says that it builds them, from how many records, and when it is done;
// the next start has nothing to build and says nothing of it.
TEST(StartUp, BuildingTheDashboardsStatisticsIsSaidBeforeAndAfter) {
  test::TempDir home("zub-start-up-test");
  const auto data = home.path / ".zub";
  std::filesystem::create_directories(data);
  const std::string path = (data / "data.db").string();
  { ASSERT_TRUE(db::Database::open(path)); }
  db_test::RawDb(path).exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO execution_records (status, started_at) SELECT 'success', '2026-01-01T00:00:00Z' FROM n;"
      "DROP TRIGGER execution_stat_rows_insert; DROP TRIGGER execution_stat_rows_update; "
      "DROP TRIGGER execution_stat_rows_delete; DROP TABLE execution_stat_rows;");

  const std::string before = "Building the dashboard's statistics from 1000 execution records";
  const std::string after = "Built the dashboard's statistics from 1000 execution records in ";
  {
    test::LiveServer first(home.path);
    ASSERT_TRUE(first.ready()) << first.output();
    const std::string out = first.out();
    const auto said_before = out.find(before), said_after = out.find(after);
    ASSERT_NE(said_before, std::string::npos) << out;
    ASSERT_NE(said_after, std::string::npos) << out;
    EXPECT_LT(said_before, said_after);
    EXPECT_LT(said_after, out.find("Open http://localhost:")) << "said before the server listens";
  }
  test::LiveServer second(home.path);
  ASSERT_TRUE(second.ready()) << second.output();
  EXPECT_EQ(second.out().find("dashboard's statistics"), std::string::npos) << second.out();
}

}  // namespace zub::start_up_test
