// A record's log read in parts: the same text as the whole-record read, whatever form the log is
// stored in, while a running record goes on adding batches and while the fold moves the pieces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/execution.hpp"
#include "db/log_chunks.hpp"
#include "db/log_reader.hpp"
#include "db/ops_fixture.hpp"

namespace zub::db_test {
namespace log_reader_test {

class LogReaderTest : public OpsTest {
 protected:
  std::int64_t record() {
    auto id = create_execution_record(db(), todo(), "claude -p x", "claudecode", "manual", "task", std::nullopt,
                                      std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  // Appends `batches` batches of `entries` entries each; an entry's content names its place.
  void add(std::int64_t id, int batches, int entries, const std::string& tag = "") {
    for (int b = 0; b < batches; ++b) {
      std::string batch = "[";
      for (int i = 0; i < entries; ++i) {
        if (i) batch += ',';
        batch += R"({"type":"text","content":"\")" + tag + std::to_string(b) + "-" + std::to_string(i) +
                 R"( \u00e9 \n","timestamp":"t"})";
      }
      batch += ']';
      ASSERT_TRUE(append_execution_record_logs(db(), id, batch));
    }
  }
  void finish(std::int64_t id) {
    ASSERT_TRUE(
        update_execution_record(db(), id, ExecutionStatus::success, "[]", std::nullopt, std::nullopt, std::nullopt));
  }
  std::string whole(std::int64_t id) {
    auto r = get_execution_record(db(), id);
    EXPECT_TRUE(r && *r) << outcome(r);
    return r && *r ? (*r)->logs : std::string();
  }
  // The parts joined; `between(n)` runs after the n-th part (from 1) while more follow.
  Expected<std::string, db::DbError> read(std::int64_t id, std::size_t part_bytes,
                                          const std::function<void(int)>& between = {}) {
    db::LogReader reader(db(), id, part_bytes);
    std::string text;
    for (int part = 1;; ++part) {
      ZUB_ASSIGN_OR_RETURN(const bool more, reader.next([&](std::string_view t) { text += t; }));
      if (!more) return text;
      if (between) between(part);
    }
  }
  // One step of the fold with slices of `slice` bytes; false once it is done.
  bool fold_step(std::int64_t id, std::int64_t& after, std::size_t slice) {
    auto next = db().with_connection([&](db::Connection& c) { return db::fold_log_step(c, id, after, slice); });
    EXPECT_TRUE(next) << outcome(next);
    if (!next || !*next) return false;
    after = **next;
    return true;
  }
};

// Every form a log is kept in reads back as the whole-record read gives it, in parts of any size.
TEST_F(LogReaderTest, EveryStoredFormReadsAsTheWholeRecord) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> make;
  };
  const std::vector<Case> cases = {
      {"new record", [](std::int64_t) {}},
      {"NULL log",
       [this](std::int64_t id) {
         raw().exec("UPDATE execution_records SET logs = NULL WHERE id = " + std::to_string(id));
       }},
      {"one batch as given",
       [this](std::int64_t id) {
         ASSERT_TRUE(append_execution_record_logs(db(), id, R"([ {"type":"text", "content":"a"} ])"));
       }},
      {"small log in the row",
       [this](std::int64_t id) {
         add(id, 5, 3);
         finish(id);
       }},
      {"live pieces", [this](std::int64_t id) { add(id, 40, 3); }},
      {"live pieces with empty batches",
       [this](std::int64_t id) {
         add(id, 1, 0);
         add(id, 10, 2);
         add(id, 3, 0);
         add(id, 10, 1);
         add(id, 1, 0);
       }},
      {"entries in the row and in pieces",
       [this](std::int64_t id) {
         raw().exec(R"(UPDATE execution_records SET logs = '[ {"old":1} ]' WHERE id = )" + std::to_string(id));
         add(id, 6, 2);
       }},
  };
  for (const auto& c : cases) {
    const std::int64_t id = record();
    c.make(id);
    const std::string expected = whole(id);
    for (std::size_t part : {std::size_t{1}, std::size_t{64}, db::LogReader::kPartBytes}) {
      auto text = read(id, part);
      ASSERT_TRUE(text) << c.name << ": " << outcome(text);
      EXPECT_EQ(*text, expected) << c.name << ", parts of " << part;
    }
  }
}

// A running record's batches added while its log is read are left out: the text ends where it
// ended when the first part was read.
TEST_F(LogReaderTest, BatchesAddedWhileReadingAreLeftForTheNextReader) {
  const std::int64_t id = record();
  add(id, 30, 2);
  const std::string expected = whole(id);
  auto text = read(id, 100, [&](int part) { add(id, 1, part % 3, "new"); });
  ASSERT_TRUE(text) << outcome(text);
  EXPECT_EQ(*text, expected);
}

// The fold joining pieces between parts (before, around or after what was read) changes nothing.
TEST_F(LogReaderTest, TheFoldMovingThePiecesBetweenPartsChangesNothing) {
  for (std::size_t part : {std::size_t{1}, std::size_t{90}, std::size_t{700}}) {
    for (std::size_t slice : {std::size_t{200}, std::size_t{1500}}) {
      for (int steps_per_part : {1, 100}) {
        const std::int64_t id = record();
        add(id, 2, 0);
        add(id, 40, 3);
        add(id, 2, 0);
        add(id, 20, 1);
        finish(id);
        const std::string expected = whole(id);
        std::int64_t after = 0;
        bool folding = true;
        auto text = read(id, part, [&](int) {
          for (int s = 0; s < steps_per_part && folding; ++s) folding = fold_step(id, after, slice);
        });
        ASSERT_TRUE(text) << outcome(text);
        EXPECT_EQ(*text, expected) << "parts of " << part << ", slices of " << slice << ", " << steps_per_part
                                   << " steps per part";
        EXPECT_EQ(whole(id), expected);
      }
    }
  }
}

// A run's end while its log is read: the record is finished and the fold moves the whole log
// into its row (it fits in one slice) between two parts; the reader goes on in the row's text.
TEST_F(LogReaderTest, TheWholeLogMovedIntoItsRowBetweenPartsChangesNothing) {
  for (std::size_t part : {std::size_t{1}, std::size_t{90}, std::size_t{700}}) {
    for (bool late_batches : {false, true}) {
      const std::int64_t id = record();
      add(id, 30, 3);
      const std::string expected = whole(id);
      auto text = read(id, part, [&](int n) {
        if (n != 2) return;
        if (late_batches) add(id, 3, 2, "late");
        finish(id);
        auto folded = db().with_connection([&](db::Connection& c) { return db::fold_small_log(c, id, 1 << 20); });
        ASSERT_TRUE(folded && *folded) << outcome(folded);
        auto pieces = db().query_row("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = ?1", id);
        ASSERT_TRUE(pieces && *pieces);
        ASSERT_EQ((*pieces)->get<std::int64_t>(0).value_or(-1), 0);
      });
      ASSERT_TRUE(text) << outcome(text) << ", parts of " << part;
      EXPECT_EQ(*text, expected) << "parts of " << part << (late_batches ? ", batches added before the end" : "");
    }
  }
}

// A record deleted while its log is read ends the read with an error, not with a shorter text.
TEST_F(LogReaderTest, ARecordDeletedWhileReadIsAnError) {
  const std::int64_t id = record();
  add(id, 40, 3);
  auto text = read(id, 100, [&](int part) {
    if (part == 2) {
      ASSERT_TRUE(db().execute("DELETE FROM execution_records WHERE id = ?1", id));
    }
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, db::DbErrorKind::record_not_found) << text.error();

  // Deleted by a connection with foreign keys off: the row goes, its pieces stay.
  const std::int64_t orphaned = record();
  add(orphaned, 40, 3);
  auto orphan_text = read(orphaned, 100, [&](int part) {
    if (part != 2) return;
    auto deleted = db().with_connection([&](db::Connection& c) -> Expected<void, db::DbError> {
      ZUB_TRY(c.exec("PRAGMA foreign_keys = OFF", db::DbErrorKind::query));
      auto done =
          c.exec("DELETE FROM execution_records WHERE id = " + std::to_string(orphaned), db::DbErrorKind::query);
      ZUB_TRY(c.exec("PRAGMA foreign_keys = ON", db::DbErrorKind::query));
      return done;
    });
    ASSERT_TRUE(deleted) << outcome(deleted);
    auto pieces = db().query_row("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = ?1", orphaned);
    ASSERT_TRUE(pieces && *pieces);
    EXPECT_GT((*pieces)->get<std::int64_t>(0).value_or(0), 0);
  });
  ASSERT_FALSE(orphan_text) << "the whole log of a deleted record was read";
  EXPECT_EQ(orphan_text.error().kind, db::DbErrorKind::record_not_found) << orphan_text.error();

  // Deleted before the first part: the same.
  const std::int64_t gone = record();
  ASSERT_TRUE(db().execute("DELETE FROM execution_records WHERE id = ?1", gone));
  auto none = read(gone, 100);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, db::DbErrorKind::record_not_found);
}

}  // namespace log_reader_test
}  // namespace zub::db_test
