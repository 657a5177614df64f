// Helpers of the backup service tests: a temporary home folder with an open file database, and
// checks of SQLite files.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/home_fixture.hpp"
#include "db/database.hpp"
#include "backup/backup.hpp"

namespace zub::backup_test {

namespace fs = std::filesystem;

// The result of "PRAGMA integrity_check" and the number of todos of a database file, read
// read-only with a plain connection: "ok 12".
inline std::string check_copy(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return "cannot open";
  }
  std::string out;
  for (const char* q : {"PRAGMA integrity_check", "SELECT COUNT(*) FROM todos"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK) {
      out += std::string(out.empty() ? "" : " ") + sqlite3_errmsg(db);
      continue;
    }
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto t = sqlite3_column_text(st, 0);
      out += std::string(out.empty() ? "" : " ") + (t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(db);
  return out;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The file names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A home folder of its own with ~/.zub/data.db open.
class BackupHome : public config_test::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    fs::create_directories(fs::path(home_) / ".zub");
    auto opened = db::Database::open(db_file().string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = *opened;
  }
  void TearDown() override {
    db.reset();
    HomeTest::TearDown();
  }

  fs::path db_file() const { return fs::path(home_) / ".zub" / "data.db"; }
  fs::path backups() const { return fs::path(home_) / ".zub" / "backups"; }

  void set_max_files(std::uint64_t n) {
    Config c = Config::load();
    c.auto_backup_max_files = n;
    ASSERT_TRUE(c.save().has_value());
  }

  void add_todo(const std::string& title) {
    auto r = db->execute("INSERT INTO todos (title, prompt) VALUES (?1, '')", title);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  std::shared_ptr<db::Database> db;
};

}  // namespace zub::backup_test
