// Fixture of the data-operation tests: a fresh database file opened through Database, with a
// plain SQLite connection beside it for setting up rows the operations cannot make and for
// checking what was stored.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/database.hpp"
#include "support/db_test_support.hpp"
#include "db/todo.hpp"

namespace zub::db_test {

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(dir_.file("data.db"));
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    raw_ = std::make_unique<RawDb>(dir_.file("data.db"));
  }

  db::Database& db() { return *db_; }
  RawDb& raw() { return *raw_; }

  // A new todo's id; fails the test when the insert fails.
  std::int64_t todo(const std::string& title = "t", const std::string& prompt = "p") {
    auto id = db::create_todo(*db_, title, prompt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<RawDb> raw_;
};

// Text of an error, or "ok".
template <class E>
std::string outcome(const E& r) {
  return r ? std::string("ok") : r.error().to_string();
}

}  // namespace zub::db_test
