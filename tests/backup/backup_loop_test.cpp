/*
 * Runs the automatic backup loop in real time and judges it by the files it leaves.
 * start_auto_backup gives back either an error text or a handle, and resetting the handle ends the
 * loop. The final checks read the directory only after that reset, when no run is left to change
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/backup_service_support.hpp"
#include "common/cron.hpp"
#include "backup/backup.hpp"
#include "backup/backup_loop.hpp"

namespace zub::backup {
namespace backup_loop_test {

using namespace std::chrono;
using backup_test::BackupHome;
using backup_test::check_copy;
using backup_test::names_in;

TEST(AutoBackupStart, RefusesACronThatDoesNotParse) {
  // Minute 60 is out of range, and the second text has five fields where the loop's crons have
  // six. With a null database, the refusal must come from parsing alone.
  for (const char* text : {"0 60 * * * *", "* * * * *", "@daily"}) {
    auto r = start_auto_backup(text, nullptr);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "Invalid cron: " + cron::Schedule::parse(text).error());
  }
}

class AutoBackup : public BackupHome {};

TEST_F(AutoBackup, StopsAtOnceWhileWaiting) {
  auto loop = start_auto_backup("0 0 0 1 1 *", db);
  ASSERT_TRUE(loop.has_value()) << loop.error();
  auto t0 = steady_clock::now();
  loop->reset();
  EXPECT_LT(steady_clock::now() - t0, seconds(30));  // not at the next fire, a year away
  EXPECT_TRUE(names_in(backups()).empty());
}

TEST_F(AutoBackup, BacksUpAtEveryFiringAndKeepsTheConfiguredNumber) {
  set_max_files(2);
  std::atomic<bool> stop{false};
  // Keeps the database changing so that the copies checked at the end were taken amid writes.
  std::thread writer([&] {
    while (!stop) {
      (void)db->execute("INSERT INTO todos (title, prompt) VALUES ('w', randomblob(1000))");
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  auto start = system_clock::now();
  auto loop = start_auto_backup("* * * * * *", db);
  ASSERT_TRUE(loop.has_value()) << loop.error();

  // Backups of three later seconds at least: the third one has made retention remove one.
  std::string third = backup_file_name(start + seconds(3));
  auto deadline = steady_clock::now() + seconds(20);
  std::vector<std::string> names;
  while (steady_clock::now() < deadline) {
    names = names_in(backups());
    // A poll may see three files before retention has removed one, so only exactly two will do;
    // comparing names stands in for comparing times.
    if (names.size() == 2 && names.back() >= third) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  loop->reset();  // waits for a run in progress, retention included
  stop = true;
  writer.join();

  names = names_in(backups());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_GE(names.back(), third);
  for (const auto& n : names) EXPECT_EQ(check_copy(backups() / n).substr(0, 3), "ok ") << n;
}

}  // namespace backup_loop_test
}  // namespace zub::backup
