// Helpers of the database tests: raw SQLite access for fixtures and checks, a test database with
// its secret key file (and the shared temporary folder under its old name).
#pragma once

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/secret_box.hpp"
#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace zub::db_test {

using TempDir = test::TempDir;

// A plain SQLite connection, as another program (or an older version) would use it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open failed: " + path);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;

  // Runs SQL; throws with SQLite's message on failure.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // Every row of a query, each row's values joined with "|" (NULL as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        auto t = sqlite3_column_text(st, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Every row of a query on a database file that another process (a running server) writes, read
// as a reader beside it would: read-only, waiting out its writer's locks up to 10 s. Each row's
// values joined with "|" (NULL as "NULL"); a failure is a row saying so, for the test to show.
inline std::vector<std::string> read_rows(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return {"<cannot open>"};
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        auto t = sqlite3_column_text(st, i);
        line += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(line);
    }
  } else {
    out.push_back(std::string("<error> ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

// The service's database in `dir` ("data.db"); none when it cannot be opened.
inline std::shared_ptr<db::Database> open_test_database(const TempDir& dir) {
  auto opened = db::Database::open(dir.file("data.db"));
  if (!opened) return nullptr;
  return *opened;
}

// The keyring of the bots' sealed secrets beside that database ("secret.key" in `dir`), as the
// bot services use it.
inline std::shared_ptr<SecretKeyring> test_keyring(const TempDir& dir) {
  return std::make_shared<SecretKeyring>(dir.file("secret.key"));
}

}  // namespace zub::db_test
