// A record's log in parts. A log kept in its row, a log of one stored piece, one with entries
// both in its row and in pieces, and a small one are read whole in the first part (as every
// reader joins them). A large log is kept as stored pieces ("chunks") onto an empty row, and its
// text is "[" + the pieces' non-empty element lists joined by commas + "]": it is read piece by
// piece in id order, each straight from the database file in slices, counting the bytes of that
// text sent so far; a part may end inside a piece. Between two parts two things may happen to the
// pieces: a running record gets new ones at the end (the text read is the one of the first part,
// so it ends where that text ended), and the fold joins runs of them into one (byte for byte the
// same text), or, once the record is finished and its whole log fits in one slice of the fold,
// moves them all into the row (the row's text then begins with the text being read). A part first
// checks that the piece it stopped in is still there, unchanged; if the fold has joined it with
// others, the part finds where its byte count lies in the text as it is now and goes on from
// there, and if the fold has moved the log into the row, it goes on in the row's text.
//
// A tail (the last N entries) is the same text from the first byte of its first entry to the end
// of the last, between brackets: the first part finds where it begins and counts the entries, and
// from there the parts go on as above. In pieces, the counts kept with them say which piece the
// tail begins in, and only that piece is read up to that entry; in a large row, the marks kept
// with it say where every 256th entry begins (a row written without them is scanned). Other forms
// (small, one piece, entries both in the row and in pieces) are read whole in the first part and
// cut there.
#include "db/log_reader.hpp"

#include <algorithm>
#include <string>

#include "db/database.hpp"
#include "db/log_chunks.hpp"
#include "db/log_elements.hpp"

namespace zub::db {

// What one part does on its connection, inside its read transaction.
struct LogReader::Part {
  LogReader& r;
  Connection& c;
  const std::function<void(std::string_view)>& sink;
  std::size_t given = 0;  // bytes handed to the sink by this part

  void give(std::string_view text) {
    if (text.empty()) return;
    sink(text);
    given += text.size();
  }

  // Gives `text`, the next bytes of the log's text, as far as the text read ends before its "]".
  void take(std::string_view text) {
    const std::int64_t room = r.size_ - 1 - r.sent_;
    if (static_cast<std::int64_t>(text.size()) > room) text = text.substr(0, static_cast<std::size_t>(room));
    give(text);
    r.sent_ += static_cast<std::int64_t>(text.size());
  }

  // The text's element list is given whole: the closing bracket ends it.
  bool at_end() const { return r.sent_ >= r.size_ - 1; }
  bool finish() {
    give("]");
    r.sent_ = r.size_;
    r.stage_ = Stage::done;
    return false;
  }

  // Whether the row holds no entries (a NULL, empty or "[]" log), told from the size of its text
  // where it can be: comparing a long text with those would read it whole.
  Expected<bool, DbError> no_stored_entries(std::int64_t row_bytes) {
    if (row_bytes > 2) return false;
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT logs IS NULL OR logs IN ('', '[]') FROM execution_records "
                                            "WHERE id = ?1",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(r.record_id_));
    ZUB_ASSIGN_OR_RETURN(auto found, st.step(DbErrorKind::query));
    if (!found) return unexpected(gone());
    return st.row().get<std::int64_t>(0).value_or(0) != 0;
  }

  Expected<bool, DbError> first() {
    ZUB_ASSIGN_OR_RETURN(const bool exists, record_exists());
    if (!exists) return unexpected(gone());
    ZUB_ASSIGN_OR_RETURN(const std::int64_t row_bytes, row_log_bytes(c, r.record_id_));
    ZUB_ASSIGN_OR_RETURN(const bool no_stored_entries, this->no_stored_entries(row_bytes));
    ZUB_ASSIGN_OR_RETURN(const auto figures, log_chunk_figures(c, r.record_id_));
    if (r.tail_) {
      if (!no_stored_entries) return figures.count == 0 ? row_tail(row_bytes) : whole_tail();
      if (figures.count < 2) return whole_tail();
      return pieces_tail(figures);
    }
    if (!no_stored_entries || figures.count < 2 || figures.joined_size() <= static_cast<std::int64_t>(r.part_bytes_)) {
      ZUB_ASSIGN_OR_RETURN(auto text, read_log_text(c, r.record_id_));
      if (!text) return unexpected(gone());
      give(*text);
      r.stage_ = Stage::done;
      return false;
    }
    r.size_ = figures.joined_size();
    give("[");
    r.sent_ = 1;
    r.stage_ = Stage::pieces;
    return pieces();
  }

  // The tail cut from the whole text, read in this part.
  Expected<bool, DbError> whole_tail() {
    ZUB_ASSIGN_OR_RETURN(auto text, read_log_text(c, r.record_id_));
    if (!text) return unexpected(gone());
    const TailText tail = tail_of(*text, *r.tail_);
    r.entries_ = tail.count;
    if (tail.whole) {
      give(*text);
    } else {
      give("[");
      give(tail.inner);
      give("]");
    }
    r.stage_ = Stage::done;
    return false;
  }

  // The tail of a log kept as pieces onto an empty row: its entries are counted from the pieces'
  // counts, and the piece where the tail begins is found from the last one back; only that piece
  // is read up to the tail's first entry. From there the tail is read as the whole text is.
  Expected<bool, DbError> pieces_tail(const LogChunkFigures& figures) {
    ZUB_ASSIGN_OR_RETURN(const auto all, log_piece_figures(c, r.record_id_));
    std::int64_t total = 0;
    for (const auto& p : all) total += p.entries;
    r.entries_ = total;
    const std::int64_t keep = *r.tail_;
    r.size_ = figures.joined_size();
    give("[");
    r.stage_ = Stage::pieces;
    if (keep >= total) {  // the whole text
      r.sent_ = 1;
      return pieces();
    }
    if (keep == 0) return finish();
    std::size_t i = all.size();
    std::int64_t after = 0;  // entries in the pieces after piece i
    while (i > 0) {
      --i;
      if (after + all[i].entries >= keep) break;
      after += all[i].entries;
    }
    std::int64_t begin = 1;  // where piece i begins in the text (its comma first)
    for (std::size_t j = 0; j < i; ++j) {
      if (all[j].bytes > 0) begin += (begin > 1 ? 1 : 0) + all[j].bytes;
    }
    const std::int64_t comma = begin > 1 ? 1 : 0;
    ZUB_ASSIGN_OR_RETURN(const std::int64_t at,
                         chunk_entry_offset(c, all[i].id, all[i].bytes, all[i].entries - (keep - after), r.buffer_));
    r.after_id_ = all[i].id;
    r.after_bytes_ = all[i].bytes;
    r.offset_ = comma + at;
    r.sent_ = begin + r.offset_;
    return pieces();
  }

  // The tail of a log kept in the row: from the marks kept with it (or, for a row written without
  // them, a scan of its text: read whole here when it is small), read from the row as the fold's
  // move is.
  Expected<bool, DbError> row_tail(std::int64_t bytes) {
    const bool small = bytes <= static_cast<std::int64_t>(r.part_bytes_);
    ZUB_ASSIGN_OR_RETURN(const auto tail, row_log_tail(c, r.record_id_, bytes, *r.tail_, !small, r.buffer_));
    if (!tail || tail->count <= *r.tail_) return whole_tail();
    r.entries_ = tail->count;
    give("[");
    r.sent_ = tail->begin;
    r.size_ = tail->end + 1;
    r.stage_ = Stage::row;
    return rest_of_row();
  }

  // Whether the piece being read (or the last one read) is still there as it was: then the
  // reading goes on where it stopped.
  Expected<bool, DbError> in_place() {
    if (r.after_id_ == 0) return true;
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT COALESCE(bytes, length(CAST(entries AS BLOB))) FROM "
                                            "execution_log_chunks WHERE id = ?1 AND record_id = ?2",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(r.after_id_, r.record_id_));
    ZUB_ASSIGN_OR_RETURN(auto found, st.step(DbErrorKind::query));
    if (!found) return false;
    ZUB_ASSIGN_OR_RETURN(const std::int64_t bytes, st.row().get<std::int64_t>(0));
    return bytes == r.after_bytes_;
  }

  // The piece being read as the text has it: a comma before its elements unless it is the first
  // piece with any; none at all for a piece without elements.
  std::int64_t comma() const { return r.sent_ - r.offset_ > 1 ? 1 : 0; }
  std::int64_t piece_size() const { return r.after_bytes_ == 0 ? 0 : comma() + r.after_bytes_; }
  bool part_full() const { return given >= r.part_bytes_; }

  // What is left of the piece being read, as far as this part and the text go.
  Expected<void, DbError> rest_of_piece() {
    if (r.offset_ == 0 && piece_size() > 0 && comma() && !at_end()) {
      take(",");
      r.offset_ = 1;
    }
    while (r.offset_ < piece_size() && !at_end() && !part_full()) {
      const std::int64_t length =
          std::min({piece_size() - r.offset_, static_cast<std::int64_t>(r.part_bytes_ - given), r.size_ - 1 - r.sent_});
      ZUB_TRY(read_chunk_elements(c, r.after_id_, r.offset_ - comma(), length, r.buffer_,
                                  [this](std::string_view text) { take(text); }));
      r.offset_ += length;
    }
    return {};
  }

  // What is left of the text (as far as this part goes) from the record's row, where the fold has
  // moved the whole log.
  Expected<bool, DbError> rest_of_row() {
    const std::int64_t length = std::min(static_cast<std::int64_t>(r.part_bytes_ - given), r.size_ - 1 - r.sent_);
    if (length > 0)
      ZUB_TRY(read_row_log_bytes(c, r.record_id_, r.sent_, length, r.buffer_,
                                 [this](std::string_view text) { take(text); }));
    if (at_end()) return finish();
    return true;
  }

  // The pieces from where the last part stopped, given until the part is long enough or the text
  // complete.
  Expected<bool, DbError> pieces() {
    // The pieces of a deleted record may outlive it (a connection without foreign keys deletes
    // the row alone): every part first checks that the record is still there.
    ZUB_ASSIGN_OR_RETURN(const bool exists, record_exists());
    if (!exists) return unexpected(gone());
    if (r.stage_ == Stage::pieces) {
      ZUB_ASSIGN_OR_RETURN(const bool placed, in_place());
      if (!placed) ZUB_TRY(find_place());
    }
    if (r.stage_ == Stage::row) return rest_of_row();
    ZUB_TRY(rest_of_piece());
    if (at_end()) return finish();
    if (part_full()) return true;
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, COALESCE(bytes, length(CAST(entries AS BLOB))) FROM "
                                            "execution_log_chunks WHERE record_id = ?1 AND id > ?2 ORDER BY id",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(r.record_id_, r.after_id_));
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) return unexpected(changed());
      ZUB_ASSIGN_OR_RETURN(r.after_id_, st.row().get<std::int64_t>(0));
      ZUB_ASSIGN_OR_RETURN(r.after_bytes_, st.row().get<std::int64_t>(1));
      r.offset_ = 0;
      ZUB_TRY(rest_of_piece());
      if (at_end()) return finish();
      if (part_full()) return true;
    }
  }

  // After the fold has joined the piece being read (or the last one read) with others: the piece
  // that now holds the next byte to send, and that byte's place in it.
  Expected<void, DbError> find_place() {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, COALESCE(bytes, length(CAST(entries AS BLOB))) FROM "
                                            "execution_log_chunks WHERE record_id = ?1 ORDER BY id",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(r.record_id_));
    std::int64_t begin = 1;  // where the next piece with elements begins in the text (its comma first)
    bool any = false;
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) break;
      any = true;
      ZUB_ASSIGN_OR_RETURN(const std::int64_t id, st.row().get<std::int64_t>(0));
      ZUB_ASSIGN_OR_RETURN(const std::int64_t bytes, st.row().get<std::int64_t>(1));
      if (bytes == 0) continue;
      const std::int64_t end = begin + (begin > 1 ? 1 : 0) + bytes;
      if (r.sent_ <= end) {
        r.after_id_ = id;
        r.after_bytes_ = bytes;
        r.offset_ = r.sent_ - begin;
        return {};
      }
      begin = end;
    }
    if (!any) {
      // No pieces left: the fold has moved the whole log into the row, whose text holds at least
      // the one being read.
      ZUB_ASSIGN_OR_RETURN(const std::int64_t row_bytes, row_log_bytes(c, r.record_id_));
      if (row_bytes >= r.size_) {
        r.stage_ = Stage::row;
        return {};
      }
    }
    ZUB_ASSIGN_OR_RETURN(const bool exists, record_exists());
    return unexpected(exists ? changed() : gone());
  }

  Expected<bool, DbError> record_exists() {
    ZUB_ASSIGN_OR_RETURN(
        auto st, c.prepare("SELECT EXISTS (SELECT 1 FROM execution_records WHERE id = ?1)", DbErrorKind::query));
    ZUB_TRY(st.bind(r.record_id_));
    ZUB_TRY(st.step(DbErrorKind::query));
    return st.row().get<std::int64_t>(0).value_or(0) != 0;
  }

  DbError gone() const {
    return DbError::not_found("execution record " + std::to_string(r.record_id_) + " was deleted while it was read");
  }
  DbError changed() const {
    return DbError::custom("the log of execution record " + std::to_string(r.record_id_) +
                           " changed while it was read");
  }
};

LogReader::LogReader(Database& db, std::int64_t record_id, std::size_t part_bytes, std::optional<std::int64_t> tail)
    : db_(db), record_id_(record_id), part_bytes_(std::max<std::size_t>(part_bytes, 1)), tail_(tail) {}

Expected<bool, DbError> LogReader::next(const std::function<void(std::string_view)>& sink) {
  if (stage_ == Stage::done) return false;
  return db_.with_connection([&](Connection& c) -> Expected<bool, DbError> {
    ZUB_TRY(c.exec("BEGIN", DbErrorKind::query));
    Part part{*this, c, sink};
    auto out = stage_ == Stage::first ? part.first() : part.pieces();
    (void)c.exec("COMMIT", DbErrorKind::query);
    return out;
  });
}

}  // namespace zub::db
