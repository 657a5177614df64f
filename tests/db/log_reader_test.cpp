// A record's log read in parts: the same text as the whole-record read, whatever form the log is
// stored in, while a running record goes on adding batches and while the fold moves the pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/execution.hpp"
#include "db/log_chunks.hpp"
#include "db/log_elements.hpp"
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
  // The parts joined; `between(n)` runs after the n-th part (from 1) while more follow. With a
  // tail, `entries` gets the reader's count of all the entries.
  Expected<std::string, db::DbError> read(std::int64_t id, std::size_t part_bytes,
                                          const std::function<void(int)>& between = {},
                                          std::optional<std::int64_t> tail = std::nullopt,
                                          std::int64_t* entries = nullptr) {
    db::LogReader reader(db(), id, part_bytes, tail);
    std::string text;
    for (int part = 1;; ++part) {
      ZUB_ASSIGN_OR_RETURN(const bool more, reader.next([&](std::string_view t) { text += t; }));
      if (part == 1 && entries) *entries = reader.entries();
      if (!more) return text;
      if (between) between(part);
    }
  }
  // The last `keep` entries of the whole text `whole` as a tail read gives them (the text itself
  // when it has no more), checked against the entries parsed; `count` gets the number of all.
  static std::string tail_of(const std::string& whole, std::int64_t keep, std::int64_t& count) {
    const auto entries = whole.empty() ? nlohmann::json::array() : nlohmann::json::parse(whole);
    count = static_cast<std::int64_t>(entries.size());
    if (keep >= count) return whole;
    const db::TailText t = db::tail_of(whole, keep);
    EXPECT_EQ(t.count, count);
    std::string text = "[" + std::string(t.inner) + "]";
    EXPECT_EQ(nlohmann::json::parse(text),
              nlohmann::json(std::vector<nlohmann::json>(entries.end() - keep, entries.end())));
    return text;
  }
  std::int64_t marks_of(std::int64_t id) {
    auto row = db().query_row("SELECT COUNT(*) FROM execution_log_marks WHERE record_id = ?1", id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->get<std::int64_t>(0).value_or(-1) : -1;
  }
  std::int64_t pieces_of(std::int64_t id) {
    auto row = db().query_row("SELECT COUNT(*) FROM execution_log_chunks WHERE record_id = ?1", id);
    EXPECT_TRUE(row && *row);
    return row && *row ? (*row)->get<std::int64_t>(0).value_or(-1) : -1;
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

// A tail read of every form a log is kept in gives the last entries as stored and the count of
// all of them, in parts of any size: from the pieces' counts (or, for pieces stored without them,
// from their text), from the marks of a log folded into its row (or, for a row written without
// them, from a scan of its text), and whole for the other forms. Tails begin at a mark, just
// before and just after one, and in entries whose text holds brackets, commas, quotes,
// backslashes and multi-byte characters at every piece's edge.
TEST_F(LogReaderTest, ATailOfEveryStoredFormIsItsLastEntriesAsStored) {
  const std::string odd = R"(\u00e9 é中 ]},{[ \\ \" ,\"x\":[ \\\" )";
  auto fold_into_row = [this](std::int64_t id) {
    finish(id);
    auto folded = db().with_connection([&](db::Connection& c) { return db::fold_small_log(c, id, 1 << 20); });
    ASSERT_TRUE(folded && *folded) << outcome(folded);
  };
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
         ASSERT_TRUE(append_execution_record_logs(db(), id, R"([ {"type":"text", "content":"a"} , {"b":[1,"]"]} ])"));
       }},
      {"live pieces with empty batches",
       [this](std::int64_t id) {
         add(id, 1, 0);
         add(id, 60, 5);
         add(id, 3, 0);
         add(id, 10, 1);
       }},
      {"live pieces stored without counts or sizes",
       [this](std::int64_t id) {
         add(id, 60, 5);
         raw().exec("UPDATE execution_log_chunks SET entry_count = NULL, bytes = NULL WHERE record_id = " +
                    std::to_string(id));
       }},
      {"pieces joined by the fold",
       [this](std::int64_t id) {
         add(id, 60, 5);
         finish(id);
         std::int64_t after = 0;
         while (fold_step(id, after, 10000)) {
         }
         EXPECT_EQ(pieces_of(id), 2);
       }},
      {"folded into its row, with marks",
       [&](std::int64_t id) {
         add(id, 130, 5);
         fold_into_row(id);
         EXPECT_EQ(marks_of(id), 1);
       }},
      {"odd text in live pieces", [&](std::int64_t id) { add(id, 70, 9, odd); }},
      {"odd text in joined pieces",
       [&](std::int64_t id) {
         add(id, 70, 9, odd);
         finish(id);
         std::int64_t after = 0;
         while (fold_step(id, after, 40000)) {
         }
         EXPECT_EQ(pieces_of(id), 2);
       }},
      {"odd text folded into its row, with marks, longer than a slice read at once",
       [&](std::int64_t id) {
         add(id, 200, 9, odd);
         fold_into_row(id);
         EXPECT_EQ(marks_of(id), 1);
         EXPECT_GT(whole(id).size(), db::kPieceSliceBytes);
       }},
      {"odd text in a row without marks, longer than a slice read at once",
       [&](std::int64_t id) {
         add(id, 200, 9, odd);
         fold_into_row(id);
         raw().exec("UPDATE execution_records SET logs = logs WHERE id = " + std::to_string(id));
         EXPECT_EQ(marks_of(id), 0);
       }},
      {"a row written again, without marks",
       [&](std::int64_t id) {
         add(id, 130, 5);
         fold_into_row(id);
         raw().exec("UPDATE execution_records SET logs = logs WHERE id = " + std::to_string(id));
         EXPECT_EQ(marks_of(id), 0);
       }},
      {"a row written by hand",
       [this](std::int64_t id) {
         raw().exec(
             R"(UPDATE execution_records SET logs = ' [ {"c":"a]\\\"},{"} , [1,[2]],"s,t",3 ,{} ]' WHERE id = )" +
             std::to_string(id));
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
    const std::string whole_text = whole(id);
    std::int64_t count = 0;
    (void)tail_of(whole_text, 0, count);
    constexpr std::int64_t stride = db::kLogMarkStride;
    for (std::int64_t keep :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{7}, std::int64_t{300}, count - stride + 1, count - stride,
          count - stride - 1, count - 2 * stride, count - 1, count, std::int64_t{100000}}) {
      if (keep < 0) continue;
      std::int64_t expected_count = 0;
      const std::string expected = tail_of(whole_text, keep, expected_count);
      // Parts of one byte cut a tail everywhere; a long tail is cut in larger parts only (each part
      // is a transaction of its own).
      for (std::size_t part : {std::size_t{1}, std::size_t{64}, db::LogReader::kPartBytes}) {
        if (part == 1 && expected.size() > 4096) continue;
        std::int64_t entries = -1;
        auto text = read(id, part, {}, keep, &entries);
        ASSERT_TRUE(text) << c.name << ": " << outcome(text);
        EXPECT_EQ(*text, expected) << c.name << ", last " << keep << ", parts of " << part;
        EXPECT_EQ(entries, expected_count) << c.name << ", last " << keep << ", parts of " << part;
      }
    }
  }
}

// The scan that finds the entries knows strings, escapes and nesting, however the text is cut.
TEST_F(LogReaderTest, EntriesAreFoundHoweverTheTextIsCut) {
  const std::string text = R"( [ {"c":"a]\"},{","d":[1,{"e":"\\"}]} ,[1,[2]] , "s,\"t" ,3,{} ,true])";
  std::vector<std::int64_t> starts;
  db::ElementScanner one_by_one = db::ElementScanner::of_array();
  for (char ch : text)
    one_by_one.feed(std::string_view(&ch, 1), [&](std::int64_t at) {
      starts.push_back(at);
      return true;
    });
  EXPECT_EQ(one_by_one.count(), 6);
  std::vector<std::string> entries;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto begin = static_cast<std::size_t>(starts[i]);
    const std::size_t end = i + 1 < starts.size() ? static_cast<std::size_t>(starts[i + 1]) : text.size();
    entries.push_back(text.substr(begin, end - begin));
  }
  EXPECT_EQ(entries[1].substr(0, 7), "[1,[2]]");
  EXPECT_EQ(entries[2].substr(0, 7), R"("s,\"t")");
  EXPECT_EQ(
      text.substr(static_cast<std::size_t>(starts[5]), static_cast<std::size_t>(one_by_one.last_end() - starts[5])),
      "true");
  const db::TailText last_two = db::tail_of(text, 2);
  EXPECT_EQ(last_two.count, 6);
  EXPECT_EQ(last_two.inner, "{} ,true");
  EXPECT_TRUE(db::tail_of(text, 6).whole);
  EXPECT_EQ(db::tail_of("not a log", 3).count, 0);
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

// A tail read while the fold joins the pieces or moves the whole log into the row between its
// parts gives the tail of the log as it was when it began.
TEST_F(LogReaderTest, ATailReadWhileTheFoldMovesTheLogChangesNothing) {
  for (std::int64_t keep : {std::int64_t{5}, std::int64_t{130}}) {
    for (std::size_t part : {std::size_t{1}, std::size_t{200}}) {
      for (bool into_row : {false, true}) {
        const std::int64_t id = record();
        add(id, 40, 3);
        add(id, 2, 0);
        add(id, 20, 1);
        if (!into_row) finish(id);
        std::int64_t count = 0;
        const std::string expected = tail_of(whole(id), keep, count);
        std::int64_t after = 0;
        bool folding = true;
        std::int64_t entries = -1;
        auto text = read(
            id, part,
            [&](int n) {
              if (into_row) {
                if (n != 2) return;
                finish(id);
                auto folded =
                    db().with_connection([&](db::Connection& c) { return db::fold_small_log(c, id, 1 << 20); });
                ASSERT_TRUE(folded && *folded) << outcome(folded);
                return;
              }
              for (int s = 0; s < 3 && folding; ++s) folding = fold_step(id, after, 300);
            },
            keep, &entries);
        ASSERT_TRUE(text) << outcome(text);
        EXPECT_EQ(*text, expected) << "last " << keep << ", parts of " << part << (into_row ? ", into the row" : "");
        EXPECT_EQ(entries, count);
      }
    }
  }
}

// Marks kept with a log folded into its row that no longer fit its text, as another program wrote
// the row without dropping them, with a text of the same length (other entries, fewer of them):
// a REPLACE of the row (which fires no delete trigger) or a write into the value (which fires
// none), and a copy of such a file made by an online backup, which brings the marks along. Every
// tail, and the count of all the entries, come from the text as it is.
TEST_F(LogReaderTest, MarksThatNoLongerFitTheRowsTextAreNotTrusted) {
  auto folded = [this] {
    const std::int64_t id = record();
    add(id, 1200, 5);  // 6,000 entries: some 24 marks
    finish(id);
    auto moved = db().with_connection([&](db::Connection& c) { return db::fold_small_log(c, id, 1 << 22); });
    EXPECT_TRUE(moved && *moved) << outcome(moved);
    EXPECT_EQ(marks_of(id), 1);
    return id;
  };
  // Another log text of `size` bytes: entries of about three times the length, the last one
  // padded to the size.
  auto other_text = [](std::size_t size) {
    std::string text = "[";
    for (int i = 0; text.size() + 400 < size; ++i) {
      if (i) text += ',';
      text += R"({"type":"text","content":"other )" + std::to_string(i) + " " + std::string(120, 'o') +
              R"(","timestamp":"t"})";
    }
    text += R"(,{"c":")";
    text += std::string(size - text.size() - 3, 'p');
    text += R"("}])";
    EXPECT_EQ(text.size(), size);
    return text;
  };
  auto rewrite_in_value = [this](std::int64_t id, const std::string& text) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("data.db").c_str(), &other), SQLITE_OK);
    sqlite3_blob* value = nullptr;
    ASSERT_EQ(sqlite3_blob_open(other, "main", "execution_records", "logs", id, 1, &value), SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_EQ(sqlite3_blob_write(value, text.data(), static_cast<int>(text.size()), 0), SQLITE_OK);
    sqlite3_blob_close(value);
    sqlite3_close(other);
  };
  auto check_tails = [this](db::Database& d, std::int64_t id, const std::string& label) {
    auto r = get_execution_record(d, id);
    ASSERT_TRUE(r && *r) << outcome(r);
    const std::string text = (*r)->logs;
    std::int64_t count = 0;
    (void)tail_of(text, 0, count);
    for (std::int64_t keep : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{257},
                              std::int64_t{5000}}) {
      std::int64_t expected_count = 0;
      const std::string expected = tail_of(text, keep, expected_count);
      db::LogReader reader(d, id, db::LogReader::kPartBytes, keep);
      std::string got;
      bool more = true;
      while (more) {
        auto next = reader.next([&](std::string_view t) { got += t; });
        ASSERT_TRUE(next) << label << ", last " << keep << ": " << outcome(next);
        more = *next;
      }
      EXPECT_EQ(got, expected) << label << ", last " << keep;
      EXPECT_EQ(reader.entries(), expected_count) << label << ", last " << keep;
    }
  };

  const std::int64_t replaced = folded();
  const std::string replacing = other_text(whole(replaced).size());
  auto row = db().query_row("SELECT todo_id FROM execution_records WHERE id = ?1", replaced);
  ASSERT_TRUE(row && *row);
  raw().exec("INSERT OR REPLACE INTO execution_records (id, todo_id, status, logs) VALUES (" +
             std::to_string(replaced) + ", " + std::to_string((*row)->get<std::int64_t>(0).value_or(0)) +
             ", 'success', '" + replacing + "')");
  ASSERT_EQ(whole(replaced), replacing);
  check_tails(db(), replaced, "replaced");

  const std::int64_t written = folded();
  rewrite_in_value(written, other_text(whole(written).size()));
  EXPECT_EQ(marks_of(written), 1);  // no trigger saw it
  check_tails(db(), written, "written into");

  // An online backup brings the marks along; a copy opened in its place reads the same.
  ASSERT_TRUE(db().backup_into(dir_.file("copy.db")));
  auto copy = db::Database::open(dir_.file("copy.db"));
  ASSERT_TRUE(copy) << copy.error();
  check_tails(**copy, written, "written into, in a copy");
  check_tails(**copy, replaced, "replaced, in a copy");

  // Marks that fit are still used: a log folded afresh reads from them as before.
  const std::int64_t fresh = folded();
  check_tails(db(), fresh, "folded");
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
