/*
 * Checks backups from the naming and retention rules up to real copies on disk. A backup copies
 * the open database into the folder backups() under a name made from the time passed in, and
 * perform_database_backup then trims old copies to the configured count. The name follows at(),
 * but age follows the file system's own clock, so tests that depend on age pause between copies.
 * The tests on BackupHome work with its home folder, configuration and database, and those that
 * change TZ or TMPDIR restore the variable before they assert.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/backup_service_support.hpp"
#include "backup/backup.hpp"

namespace zub::backup {
namespace backup_files_test {

using namespace std::chrono;
using backup_test::BackupHome;
using backup_test::check_copy;
using backup_test::mode_of;
using backup_test::names_in;
namespace fs = std::filesystem;

// 2026-12-14T03:00:00Z plus `s` seconds.
TimePoint at(int s = 0) { return sys_days{year{2026} / 12 / 14} + hours(3) + seconds(s); }

// Fractions of a second are cut off, not rounded: 999 ms past 03:00:00 still gives 030000.
TEST(BackupNames, AreUtcSecondsOfTheTime) {
  EXPECT_EQ(backup_file_name(at() + milliseconds(999)), "zub-backup-20261214-030000.db");
  EXPECT_EQ(backup_file_name(sys_days{year{2025} / 1 / 2} + hours(4) + minutes(5) + seconds(6)),
            "zub-backup-20250102-040506.db");
  // 61 seconds carry into the minute, giving 030101.
  EXPECT_EQ(database_download_name(at(61)), "zub-database-20261214-030101.db");
}

// Refused are path separators, ".." anywhere in the name, and control characters, including DEL
// and U+0085 in its two-byte UTF-8 form. The explicit length of 6 keeps the NUL inside the view,
// where a plain literal would end at "a". The check covers characters only: other extensions, "."
// and the empty name pass.
TEST(BackupNames, OutsideNamesAreChecked) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "a/b.db", "/etc/passwd", "a\\b.db", "..", "a..b.db", "../x.db", std::string_view("a\0b.db", 6), "a\nb.db",
           "a\rb.db", "tab\t.db", "del\x7f.db", "c1\xc2\x85.db"})
    EXPECT_FALSE(is_valid_backup_file_name(bad)) << bad;
  for (std::string_view good : {"zub-backup-20261214-030000.db", "mine.db", "notes.txt", ".", "", "naïve.db"})
    EXPECT_TRUE(is_valid_backup_file_name(good)) << good;
}

// A double quote would end the quoted filename early, and a line break would start a new header,
// so such names are refused instead of escaped.
TEST(BackupNames, ContentDispositionRefusesQuotesAndControls) {
  auto ok = content_disposition("zub-database-20261214-030000.db");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "attachment; filename=\"zub-database-20261214-030000.db\"");
  for (std::string_view bad : std::initializer_list<std::string_view>{"a\"b.db", "a\r\nSet-Cookie: x.db", "a\nb",
                                                                      std::string_view("a\0b", 3), "\x1b[1m"}) {
    auto r = content_disposition(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), BackupFailure::bad_request("Invalid filename"));
  }
}

// Candidates are ranked newest first, those without a time last, and whatever lies past max_files
// is removed. With times a=3, b=1, c=2 and a limit of 2, the ranking is a, c, b, so b goes. Ties
// keep the listing order, so the earlier entry survives, and a limit of 0 switches removal off.
TEST(Retention, KeepsTheNewestAndRemovesTheRest) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* what;
    std::vector<BackupCandidate> candidates;  // listing order
    std::uint64_t max_files;
    std::vector<fs::path> removed;
  };
  std::vector<Case> cases = {
      {"at the limit", {{"a", ns(1)}, {"b", ns(2)}}, 2, {}},
      {"one over: the oldest goes", {{"a", ns(3)}, {"b", ns(1)}, {"c", ns(2)}}, 2, {"b"}},
      {"no times: listing order decides", {{"a", {}}, {"b", {}}, {"c", {}}}, 1, {"b", "c"}},
      {"no time counts as oldest", {{"a", {}}, {"b", ns(1)}, {"c", ns(2)}}, 2, {"a"}},
      {"equal times keep listing order", {{"a", ns(5)}, {"b", ns(5)}, {"c", ns(5)}}, 1, {"b", "c"}},
      {"0 keeps everything", {{"a", ns(1)}, {"b", ns(2)}}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(backups_to_remove(c.candidates, c.max_files), c.removed) << c.what;
}

class BackupFiles : public BackupHome {};

TEST_F(BackupFiles, BackupCopiesTheOpenDatabaseIntoANewFolder) {
  add_todo("one");
  add_todo("two");
  // Without the folder, the backup has to create it first.
  fs::remove_all(backups());
  auto r = perform_database_backup(*db, at());
  ASSERT_TRUE(r.has_value()) << r.error();
  fs::path file = backups() / "zub-backup-20261214-030000.db";
  EXPECT_EQ(*r, "Auto backup: " + file.string());
  EXPECT_EQ(check_copy(file), "ok 2");
  // The copy holds the whole database, so only its owner may read or write it.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zub-backup-20261214-030000.db"});

  // The same second again: one file, holding the later copy.
  add_todo("three");
  // Half a second later the name is the same, so this copy has to replace the first one. The
  // listing below also shows that no temporary file stays behind.
  auto again = trigger_backup(*db, at() + milliseconds(500));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, "备份成功: " + file.string());
  EXPECT_EQ(check_copy(file), "ok 3");
  EXPECT_EQ(names_in(backups()), std::vector<std::string>{"zub-backup-20261214-030000.db"});
}

TEST_F(BackupFiles, FolderThatCannotBeCreatedFailsTheRun) {
  fs::create_directories(backups().parent_path());
  // A plain file at the folder's path makes creating the folder fail.
  config_test::write_text(backups(), "a file where the folder belongs");
  auto r = perform_database_backup(*db, at());
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix; the system's own error text follows it and is not
  // compared.
  EXPECT_EQ(r.error().rfind("Failed to create backup dir: ", 0), 0u) << r.error();

  auto t = trigger_backup(*db, at());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, BackupFailure::Kind::internal);
  // The manual path reports the same obstacle with its own prefix and as an internal failure, not
  // as a bad request.
  EXPECT_EQ(t.error().message.rfind("Failed to copy database: ", 0), 0u) << t.error().message;
}

TEST_F(BackupFiles, RetentionCountsOnlyDbFiles) {
  set_max_files(2);
  fs::create_directories(backups());
  // None of these may be counted or removed: the extension is matched with its case, and ".db" is
  // a bare name without an extension for std::filesystem.
  for (const char* name : {"notes.txt", "old.DB", "x.db.bak", "db", ".db"})
    config_test::write_text(backups() / name, "x");
  // Any name with the extension .db is a candidate, even one that no backup wrote.
  config_test::write_text(backups() / "mine.db", "oldest candidate");
  // File times are coarse (a clock tick of a few milliseconds), and equal times keep the folder's
  // listing order, so the files are made some ticks apart.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(perform_database_backup(*db, at(i)).has_value());
  }
  // The second backup brings the candidates to three against a limit of 2, so mine.db, the oldest,
  // is gone.
  EXPECT_EQ(names_in(backups()),
            (std::vector<std::string>{".db", "db", "notes.txt", "old.DB", "x.db.bak", "zub-backup-20261214-030000.db",
                                      "zub-backup-20261214-030001.db"}));
  cleanup_old_backups(1);
  EXPECT_FALSE(fs::exists(backups() / "zub-backup-20261214-030000.db"));
  EXPECT_TRUE(fs::exists(backups() / "zub-backup-20261214-030001.db"));
  // Zero means no limit, so the remaining backup must survive.
  cleanup_old_backups(0);
  EXPECT_TRUE(fs::exists(backups() / "zub-backup-20261214-030001.db"));
}

// Copies are taken from a database that another thread keeps writing to through the same db
// object. Each one must still be intact, and retention must keep pace.
TEST_F(BackupFiles, RetentionKeepsExactlyTheNewestIntactCopiesWhileWritesGoOn) {
  set_max_files(3);
  // Large enough that one copy takes many steps, with writes landing in between.
  ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                       "INSERT INTO todos (title, prompt) SELECT 'fill', randomblob(2000) FROM n")
                  .has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop) {
      if (db->execute("INSERT INTO todos (title, prompt) VALUES ('w', randomblob(2000))").has_value()) ++written;
    }
  });
  for (int i = 0; i < 8; ++i) {
    auto r = perform_database_backup(*db, at(i));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Spaces the file times out, since equal times would let the listing order choose which copies
    // go.
    std::this_thread::sleep_for(milliseconds(20));
  }
  stop = true;
  writer.join();
  // Without at least one successful insert the test would have shown nothing about concurrent
  // writes.
  EXPECT_GT(written.load(), 0);
  // Eight runs use seconds 0 to 7, so a limit of 3 leaves 5, 6 and 7.
  EXPECT_EQ(names_in(backups()),
            (std::vector<std::string>{"zub-backup-20261214-030005.db", "zub-backup-20261214-030006.db",
                                      "zub-backup-20261214-030007.db"}));
  // Only the prefix is compared, because the row count depends on how far the writer had got.
  for (const auto& name : names_in(backups())) EXPECT_EQ(check_copy(backups() / name).substr(0, 3), "ok ") << name;
}

TEST_F(BackupFiles, ListingAndStatus) {
  // Before any backup exists, the list is empty and the other fields show the default settings.
  auto empty = backup_status();
  EXPECT_EQ(empty.files, std::vector<BackupFile>{});
  EXPECT_EQ(empty.last_backup, std::nullopt);
  EXPECT_EQ(empty.auto_backup_cron, "0 0 3 * * *");
  EXPECT_EQ(empty.auto_backup_max_files, 30u);
  EXPECT_FALSE(empty.auto_backup_enabled);

  ASSERT_TRUE(perform_database_backup(*db, at(0)).has_value());
  ASSERT_TRUE(perform_database_backup(*db, at(1)).has_value());
  // Written last and also last by name, so it has to lead the list; its five bytes make the size
  // easy to check.
  config_test::write_text(backups() / "zzz.db", "12345");
  config_test::write_text(backups() / "skip.txt", "x");

  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  auto utc = backup_status();
  ::setenv("TZ", "XYZ-8", 1);  // eight hours east of UTC
  auto east = backup_status();
  // Restored before the first ASSERT, which would leave the function and pass the changed zone on
  // to later tests. A variable that was unset is unset again rather than made empty.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");

  ASSERT_EQ(utc.files.size(), 3u);
  EXPECT_EQ(utc.files[0].name, "zzz.db");
  EXPECT_EQ(utc.files[0].size, 5u);
  EXPECT_EQ(utc.files[1].name, "zub-backup-20261214-030001.db");
  EXPECT_EQ(utc.files[2].name, "zub-backup-20261214-030000.db");
  EXPECT_EQ(utc.files[1].size, fs::file_size(backups() / utc.files[1].name));
  EXPECT_EQ(utc.last_backup, utc.files[0].created_at);

  // Birth times: now, in local time of the TZ in force.
  std::tm tm{};
  const std::string& text = utc.files[0].created_at;
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << text;
  // The text was made under UTC0, so timegm, which reads the fields as UTC, gives back the real
  // instant. A minute of slack covers slow runs.
  EXPECT_LT(std::labs(static_cast<long>(timegm(&tm) - std::time(nullptr))), 60L) << text;
  std::tm east_tm{};
  ASSERT_NE(strptime(east.files[0].created_at.c_str(), "%Y-%m-%d %H:%M:%S", &east_tm), nullptr);
  // Both texts describe the same file, so they differ by exactly the zone offset, 28800 seconds.
  EXPECT_EQ(timegm(&east_tm) - timegm(&tm), 8 * 3600);
}

// The name is checked before the disk is consulted, so "../config.yaml" is a bad request and not a
// missing file. Files that are not backups resolve too, as long as they exist in the folder.
TEST_F(BackupFiles, ResolvingNamesFromOutside) {
  fs::create_directories(backups());
  config_test::write_text(backups() / "notes.txt", "x");
  auto found = resolve_backup_file("notes.txt");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, backups() / "notes.txt");
  EXPECT_EQ(resolve_backup_file("missing.db").error(), BackupFailure::not_found());
  EXPECT_EQ(resolve_backup_file("../config.yaml").error(), BackupFailure::bad_request("Invalid filename"));
  EXPECT_TRUE(resolve_backup_file("").has_value());  // the folder itself
}

TEST_F(BackupFiles, SettingsAreCheckedAndSaved) {
  struct Case {
    const char* what;
    UpdateAutoBackupRequest request;
    std::optional<std::string> error;  // none: accepted
  };
  // The expression has six fields, seconds first, so the five-field form is refused. "0 0 0 30 2
  // *" parses but 30 February does not come. When enabled, the expression is checked before the
  // count, which is why "junk" with 0 reports the cron error; a count of 0 is refused even when
  // disabled.
  std::vector<Case> cases = {
      {"bad cron when enabled", {true, "* * * * *", 5}, "Invalid cron expression: "},
      {"cron error before the count", {true, "junk", 0}, "Invalid cron expression: "},
      {"no future time", {true, "0 0 0 30 2 *", {}}, "Cron expression has no future executions"},
      {"count 0", {false, "0 0 4 * * *", 0}, "保留数量不能为 0"},
      {"disabled: cron not checked, count kept", {false, "junk", {}}, std::nullopt},
      {"enabled with a count", {true, "0 0 4 * * *", 5}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Loaded anew for each case, because accepted settings stay in the configuration for the cases
    // after it.
    Config before = Config::load();
    auto r = update_auto_backup_settings(c.request, at());
    Config after = Config::load();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, BackupFailure::Kind::bad_request) << c.what;
      EXPECT_EQ(r.error().message.rfind(*c.error, 0), 0u) << c.what << ": " << r.error().message;
      // A refused request must leave the saved configuration exactly as it was.
      EXPECT_EQ(after, before) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message;
    EXPECT_EQ(*r, after) << c.what;
    EXPECT_EQ(after.auto_backup_enabled, c.request.enabled) << c.what;
    EXPECT_EQ(after.auto_backup_cron, c.request.cron) << c.what;
    // A request without a count keeps the one already saved.
    EXPECT_EQ(after.auto_backup_max_files, c.request.max_files.value_or(before.auto_backup_max_files)) << c.what;
  }
}

TEST_F(BackupFiles, DatabaseSnapshotIsAConsistentCopy) {
  add_todo("one");
  auto bytes = read_database_snapshot(*db);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  ASSERT_GT(bytes->size(), 16u);
  // The file header is 16 bytes including its closing NUL, so the expected string is built with an
  // explicit length.
  EXPECT_EQ(bytes->substr(0, 16), std::string("SQLite format 3\0", 16));
  fs::path copy = fs::path(home_) / "download.db";
  // check_copy takes a file, so the bytes are written out and opened as a database again.
  config_test::write_text(copy, *bytes);
  EXPECT_EQ(check_copy(copy), "ok 1");
}

// Temporary copies stay inside the data folder (the system's temporary folder is not even
// looked at), so the clean-up at start finds what a kill left behind.
TEST_F(BackupFiles, TemporaryCopiesStayInTheDataFolderAndStaleOnesAreRemoved) {
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", (fs::path(home_) / "no-such-folder").c_str(), 1);
  add_todo("one");
  auto bytes = read_database_snapshot(*db);
  if (old_tmpdir)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // Checked after TMPDIR is restored, since a failing ASSERT returns at once.
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
  // Leaves one finished backup in the folder, which the clean-up must not touch.
  ASSERT_TRUE(trigger_backup(*db).has_value());

  const fs::path data = fs::path(home_) / ".zub";
  const std::vector<std::string> kept_backups = names_in(backups());
  ASSERT_EQ(kept_backups.size(), 1u);
  // Hidden names as an interrupted copy leaves them, including the journal that SQLite puts beside
  // a database file.
  const std::vector<std::string> stale = {".zub-backup-a1B2c3", ".zub-backup-a1B2c3-journal", ".zub-database-x9Y8z7"};
  for (const auto& name : stale) {
    config_test::write_text(data / name, "partial");
    config_test::write_text(backups() / name, "partial");
  }
  // This name resembles a temporary copy but lacks the leading dot, so it has to stay.
  config_test::write_text(data / "zub-database-notes.txt", "kept");
  // Three names in each of two folders make six removals.
  EXPECT_EQ(remove_stale_temporary_copies(), 2 * stale.size());
  EXPECT_EQ(names_in(backups()), kept_backups);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::exists(data / "zub-database-notes.txt"));
  EXPECT_TRUE(fs::exists(db_file()));
}

}  // namespace backup_files_test
}  // namespace zub::backup
