/*
 * Exercises the project directory operations: fixture tests call the db:: functions through db()
 * and use raw() to alter or count the same rows with plain SQL. Markers such as 'u0', written
 * straight into updated_at, let a later read show whether an operation touched the row. The last
 * test needs no database and feeds hand-built errors to the check for unique violations.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json_codec.hpp"
#include "db/ops_fixture.hpp"
#include "db/project_directory.hpp"

namespace zub::db_test {
namespace project_directory_ops_test {

class ProjectDirectoryOps : public OpsTest {};

TEST_F(ProjectDirectoryOps, GetOrCreateReturnsTheStoredRowUnchanged) {
  auto created = db::get_or_create_project_directory(db(), "/tmp/x");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->path, "/tmp/x");
  EXPECT_FALSE(created->name);
  ASSERT_TRUE(created->created_at);
  // 24 characters fit a stamp with milliseconds, YYYY-MM-DDTHH:MM:SS.mmmZ.
  EXPECT_EQ(created->created_at->size(), 24u);
  EXPECT_EQ(created->created_at, created->updated_at);

  // If the second call rewrote the row, 'X' or 'u0' would be lost.
  raw().exec("UPDATE project_directories SET name = 'X', updated_at = 'u0' WHERE id = " + std::to_string(created->id));
  auto again = db::get_or_create_project_directory(db(), "/tmp/x", std::string("ignored"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, created->id);
  EXPECT_EQ(again->name, "X");
  EXPECT_EQ(again->updated_at, "u0");

  auto named = db::get_or_create_project_directory(db(), "/tmp/y", std::string("Y"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "Y");

  EXPECT_EQ(json::encode(db::ProjectDirectory{3, "/p", std::nullopt, std::nullopt, std::nullopt}),
            R"({"id":3,"path":"/p","name":null,"created_at":null,"updated_at":null})");
}

TEST_F(ProjectDirectoryOps, PathsAreKeptByteForByteAndListedInByteOrder) {
  // The paths differ only by a slash, a space, case or one letter, so any normalising would merge
  // some of them.
  for (const char* p : {"/tmp/x/", "/tmp/x", " /tmp/x", "/TMP/x", "/tmp/xy", "/a"})
    ASSERT_TRUE(db::get_or_create_project_directory(db(), p)) << p;
  auto list = db::get_project_directories(db());
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const auto& d : *list) paths.push_back(d.path);
  // Space (0x20) sorts before '/' (0x2F); after the slash, 'T' comes before 'a' and 'a' before
  // 't'.
  EXPECT_EQ(paths, (std::vector<std::string>{" /tmp/x", "/TMP/x", "/a", "/tmp/x", "/tmp/x/", "/tmp/xy"}));

  // Unlike get_or_create, the plain create reports an existing path as an error.
  auto dup = db::create_project_directory(db(), "/a", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::is_unique_constraint_error(dup.error()));
  // A missing row is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(*db::get_project_directory_by_path(db(), "/nowhere"));
  EXPECT_FALSE(*db::get_project_directory_by_id(db(), 999));
}

TEST_F(ProjectDirectoryOps, ConcurrentCreatesOfOnePathGiveOneRow) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 5; ++round) {
    std::string path = "/race/" + std::to_string(round);
    // Each thread writes only its own slot, so the vectors need no lock; they are read after the
    // joins.
    std::vector<std::int64_t> ids(kThreads, -1);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto r = db::get_or_create_project_directory(db(), path);
        if (r)
          ids[i] = r->id;
        else
          errors[i] = r.error().to_string();
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(errors[i], "") << i;
      EXPECT_EQ(ids[i], ids[0]) << i;
    }
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM project_directories WHERE path = '" + path + "'"), "1");
  }
}

TEST_F(ProjectDirectoryOps, RenameAndDelete) {
  auto d = db::get_or_create_project_directory(db(), "/p", std::string("old"));
  ASSERT_TRUE(d);
  raw().exec("UPDATE project_directories SET updated_at = 'u0' WHERE id = " + std::to_string(d->id));
  ASSERT_TRUE(db::update_project_directory(db(), d->id, std::string("new")));
  EXPECT_EQ((*db::get_project_directory_by_id(db(), d->id))->name, "new");
  // nullopt clears the stored name; it does not mean "leave as is".
  ASSERT_TRUE(db::update_project_directory(db(), d->id, std::nullopt));
  auto r = **db::get_project_directory_by_id(db(), d->id);
  EXPECT_FALSE(r.name);
  EXPECT_NE(r.updated_at, "u0");
  EXPECT_EQ(r.path, "/p");
  // Updating an unknown id is an error, whereas deleting one, as the second delete below does,
  // succeeds.
  EXPECT_EQ(outcome(db::update_project_directory(db(), d->id + 5, std::nullopt)), "None of the records are updated");

  ASSERT_TRUE(db::delete_project_directory(db(), d->id));
  EXPECT_EQ(outcome(db::delete_project_directory(db(), d->id)), "ok");
  EXPECT_TRUE(db::get_project_directories(db())->empty());
}

TEST(UniqueConstraintError, OnlyUniqueViolationsCount) {
  using db::DbError;
  using db::DbErrorKind;
  // These are SQLite's extended codes. All three share the low byte 19 (constraint), so that byte
  // alone could not tell them apart: 2067 = 8 * 256 + 19.
  EXPECT_TRUE(db::is_unique_constraint_error(
      DbError::from_sqlite(DbErrorKind::execution, 2067, "UNIQUE constraint failed: project_directories.path")));
  EXPECT_FALSE(db::is_unique_constraint_error(
      DbError::from_sqlite(DbErrorKind::execution, 787, "FOREIGN KEY constraint failed")));
  EXPECT_FALSE(db::is_unique_constraint_error(
      DbError::from_sqlite(DbErrorKind::execution, 1299, "NOT NULL constraint failed: project_directories.path")));
  EXPECT_FALSE(
      db::is_unique_constraint_error(DbError{DbErrorKind::connection_acquire, "Connection pool timed out", 0}));
}

}  // namespace project_directory_ops_test
}  // namespace zub::db_test
