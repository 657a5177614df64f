#include "db/log_chunks.hpp"

#include <sys/mman.h>

#include <climits>
#include <deque>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/log_elements.hpp"
#include "db/log_merge.hpp"

namespace zub::db {
namespace log_chunks_impl {

constexpr std::string_view kTarget = "zub::db::execution";

bool no_entries(const std::optional<std::string>& stored) { return !stored || stored->empty() || *stored == "[]"; }

// The byte size of one chunk's elements, from its text.
Expected<std::int64_t, DbError> measured_size(Connection& c, std::int64_t chunk_id) {
  ZUB_ASSIGN_OR_RETURN(
      auto st,
      c.prepare("SELECT length(CAST(entries AS BLOB)) FROM execution_log_chunks WHERE id = ?1", DbErrorKind::query));
  ZUB_TRY(st.bind(chunk_id));
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return std::int64_t{0};
  return st.row().get<std::int64_t>(0);
}

// Zero bytes, read-only, that take no memory: pages of an anonymous mapping that are only read
// all map the kernel's one zero page.
class ZeroPages {
 public:
  explicit ZeroPages(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const char*>(p);
  }
  ~ZeroPages() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  // None when the mapping could not be made.
  std::optional<std::string_view> view() const {
    if (!data_) return std::nullopt;
    return std::string_view(data_, size_);
  }

 private:
  std::size_t size_;
  const char* data_ = nullptr;
};

// An open handle on one value, closed when it goes.
class ValueHandle {
 public:
  ValueHandle() = default;
  ~ValueHandle() {
    if (blob_) sqlite3_blob_close(blob_);
  }
  ValueHandle(const ValueHandle&) = delete;
  ValueHandle& operator=(const ValueHandle&) = delete;
  sqlite3_blob** out() { return &blob_; }
  sqlite3_blob* get() const { return blob_; }

 private:
  sqlite3_blob* blob_ = nullptr;
};

// Where every kLogMarkStride-th entry of a log text begins, learnt as the text is written, and
// stored with the row that holds the text (execution_log_marks; a trigger drops the row's marks
// whenever its `logs` is written again, whoever writes it).
class LogMarks {
 public:
  void feed(std::string_view text) {
    scan_.feed(text, [this](std::int64_t at) {
      if ((scan_.count() - 1) % kLogMarkStride == 0) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((static_cast<std::uint64_t>(at) >> (8 * i)) & 0xff);
        starts_.append(bytes, 8);
      }
      return true;
    });
    bytes_ += static_cast<std::int64_t>(text.size());
  }

  // Stores the marks of the text fed, the record's `logs` as it now stands.
  Expected<void, DbError> store(Connection& c, std::int64_t record_id) const {
    if (scan_.count() == 0) return {};
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("INSERT OR REPLACE INTO execution_log_marks (record_id, bytes, entries, "
                                            "end_at, starts) VALUES (?1, ?2, ?3, ?4, ?5)",
                                            DbErrorKind::execution));
    ZUB_TRY(st.bind(record_id, bytes_, scan_.count(), scan_.last_end()));
    if (int rc = sqlite3_bind_blob64(st.handle(), 5, starts_.data(), starts_.size(), SQLITE_STATIC); rc != SQLITE_OK)
      return unexpected(c.error(DbErrorKind::execution, rc));
    ZUB_TRY(st.step(DbErrorKind::execution));
    return {};
  }

 private:
  ElementScanner scan_ = ElementScanner::of_array();
  std::string starts_;  // 8 bytes each, least significant first
  std::int64_t bytes_ = 0;
};

std::int64_t mark_at(std::string_view starts, std::size_t index) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(starts[index * 8 + static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

// Feeds `more` the bytes of a value from `offset` on, a slice at a time, until it says no or the
// value (`size` bytes) ends. `read(offset, length, buffer, sink)` reads them through one open
// handle, handing each slice to `sink` until it says no (as read_value_until does): a handle
// opened for each slice would walk the value's pages from its start every time.
template <class Read>
Expected<void, DbError> scan_value(std::int64_t offset, std::int64_t size, std::string& buffer, Read read,
                                   const std::function<bool(std::string_view)>& more) {
  if (offset >= size) return {};
  return read(offset, size - offset, buffer, more);
}

// Writes "[" + the non-empty element lists of the chunks joined by commas + "]" into the record's
// `logs` in place: the row first gets a text of the right size made of zero bytes, then the
// pieces are written over it one chunk at a time. SQLite copies a value it stores into the new
// row; written this way, the log is never held in memory, once or twice, whatever its length.
// False when the text is too long for this way (then nothing is written).
Expected<bool, DbError> write_joined_in_place(Connection& c, std::int64_t record_id, const LogChunkFigures& figures,
                                              LogMarks& marks) {
  const std::int64_t size = figures.joined_size();
  if (size > INT_MAX) return false;
  ZeroPages zeros(static_cast<std::size_t>(size));
  const auto stand_in = zeros.view();
  if (!stand_in) return false;
  auto open_logs = [&](ValueHandle& handle) {
    return sqlite3_blob_open(c.handle(), "main", "execution_records", "logs", record_id, 1, handle.out());
  };
  {
    // A table whose indexes forbid writing in place (one made by hand, say) is written the usual way.
    ValueHandle probe;
    if (open_logs(probe) != SQLITE_OK) return false;
  }
  {
    ZUB_ASSIGN_OR_RETURN(auto st,
                         c.prepare("UPDATE execution_records SET logs = ?1 WHERE id = ?2", DbErrorKind::execution));
    ZUB_TRY(st.bind(*stand_in, record_id));
    ZUB_TRY(st.step(DbErrorKind::execution));
  }
  ValueHandle value;
  if (int rc = open_logs(value); rc != SQLITE_OK) return unexpected(c.error(DbErrorKind::execution, rc));
  int offset = 0;
  auto write = [&](std::string_view bytes) -> Expected<void, DbError> {
    if (offset + static_cast<std::int64_t>(bytes.size()) > size)
      return unexpected(DbError::custom("the live log changed while it was folded"));
    if (int rc = sqlite3_blob_write(value.get(), bytes.data(), static_cast<int>(bytes.size()), offset); rc != SQLITE_OK)
      return unexpected(c.error(DbErrorKind::execution, rc));
    offset += static_cast<int>(bytes.size());
    marks.feed(bytes);
    return {};
  };
  ZUB_TRY(write("["));
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT entries FROM execution_log_chunks WHERE record_id = ?1 ORDER BY id",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  bool first = true;
  for (;;) {
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (!more) break;
    const std::string_view elements = st.row().cell(0).text;
    if (elements.empty()) continue;
    if (!first) ZUB_TRY(write(","));
    first = false;
    ZUB_TRY(write(elements));
  }
  ZUB_TRY(write("]"));
  if (offset != size) return unexpected(DbError::custom("the live log changed while it was folded"));
  return true;
}

// "[" + the non-empty element lists of the chunks, then of `extra`, joined by commas + "]",
// written into one text of the right size.
Expected<std::string, DbError> joined_array(Connection& c, std::int64_t record_id, const LogChunkFigures& figures,
                                            const LogPiece* extra) {
  std::string out;
  out.reserve(static_cast<std::size_t>(figures.bytes + figures.count) + (extra ? extra->elements.size() + 1 : 0) + 2);
  out += '[';
  auto add = [&](std::string_view elements) {
    if (elements.empty()) return;
    if (out.size() > 1) out += ',';
    out += elements;
  };
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT entries FROM execution_log_chunks WHERE record_id = ?1 ORDER BY id",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  for (;;) {
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (!more) break;
    add(st.row().cell(0).text);
  }
  if (extra) add(extra->elements);
  out += ']';
  return out;
}

// The text of the record's only chunk: the batch as given when it was the record's first, else
// its elements as an array.
Expected<std::string, DbError> only_chunk(Connection& c, std::int64_t record_id) {
  ZUB_ASSIGN_OR_RETURN(
      auto st, c.prepare("SELECT batch, entries FROM execution_log_chunks WHERE record_id = ?1", DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return std::string("[]");
  ZUB_ASSIGN_OR_RETURN(auto batch, st.row().get<std::optional<std::string>>(0));
  if (batch) return std::move(*batch);
  ZUB_ASSIGN_OR_RETURN(auto entries, st.row().get<std::string>(1));
  return entries.empty() ? std::string("[]") : "[" + entries + "]";
}

}  // namespace log_chunks_impl

Expected<LogChunkFigures, DbError> log_chunk_figures(Connection& c, std::int64_t record_id) {
  LogChunkFigures f;
  std::int64_t sized = 0;
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT COUNT(*), COALESCE(SUM(bytes), 0), COALESCE(SUM(bytes > 0), 0), "
                                            "COUNT(bytes) FROM execution_log_chunks WHERE record_id = ?1",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(record_id));
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (!more) return f;
    ZUB_ASSIGN_OR_RETURN(f.count, st.row().get<std::int64_t>(0));
    ZUB_ASSIGN_OR_RETURN(f.bytes, st.row().get<std::int64_t>(1));
    ZUB_ASSIGN_OR_RETURN(f.non_empty, st.row().get<std::int64_t>(2));
    ZUB_ASSIGN_OR_RETURN(sized, st.row().get<std::int64_t>(3));
  }
  if (sized == f.count) return f;
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT COALESCE(SUM(length(CAST(entries AS BLOB))), 0), "
                                          "COALESCE(SUM(length(CAST(entries AS BLOB)) > 0), 0) FROM "
                                          "execution_log_chunks WHERE record_id = ?1",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return f;
  ZUB_ASSIGN_OR_RETURN(f.bytes, st.row().get<std::int64_t>(0));
  ZUB_ASSIGN_OR_RETURN(f.non_empty, st.row().get<std::int64_t>(1));
  return f;
}

namespace log_chunks_impl {

// Hands `length` bytes of the value in `column` of row `rowid` from byte `offset` on to `sink`,
// read through `buffer` in slices of at most kPieceSliceBytes, until `sink` answers false.
// `shorter`: the error when the value ends before.
Expected<void, DbError> read_value_until(Connection& c, const char* table, const char* column, std::int64_t rowid,
                                         std::int64_t offset, std::int64_t length, std::string& buffer,
                                         const std::function<bool(std::string_view)>& sink, const char* shorter) {
  ValueHandle value;
  if (int rc = sqlite3_blob_open(c.handle(), "main", table, column, rowid, 0, value.out()); rc != SQLITE_OK)
    return unexpected(c.error(DbErrorKind::query, rc));
  if (offset < 0 || length < 0 || offset + length > sqlite3_blob_bytes(value.get()))
    return unexpected(DbError::custom(shorter));
  buffer.resize(std::min<std::size_t>(kPieceSliceBytes, static_cast<std::size_t>(length)));
  while (length > 0) {
    const int n = static_cast<int>(std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer.size())));
    if (int rc = sqlite3_blob_read(value.get(), buffer.data(), n, static_cast<int>(offset)); rc != SQLITE_OK)
      return unexpected(c.error(DbErrorKind::query, rc));
    if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
    offset += n;
    length -= n;
  }
  return {};
}

Expected<void, DbError> read_value_bytes(Connection& c, const char* table, const char* column, std::int64_t rowid,
                                         std::int64_t offset, std::int64_t length, std::string& buffer,
                                         const std::function<void(std::string_view)>& sink, const char* shorter) {
  return read_value_until(
      c, table, column, rowid, offset, length, buffer,
      [&](std::string_view bytes) {
        sink(bytes);
        return true;
      },
      shorter);
}

constexpr const char* kPieceShorter = "a stored piece of a log is shorter than its size says";
constexpr const char* kRowShorter = "a record's log is shorter than it was";

// A `read` of scan_value over a stored piece's elements, and over a record's `logs`.
auto piece_reader(Connection& c, std::int64_t chunk_id) {
  return [&c, chunk_id](std::int64_t offset, std::int64_t length, std::string& buffer,
                        const std::function<bool(std::string_view)>& sink) {
    return read_value_until(c, "execution_log_chunks", "entries", chunk_id, offset, length, buffer, sink,
                            kPieceShorter);
  };
}
auto row_reader(Connection& c, std::int64_t record_id) {
  return [&c, record_id](std::int64_t offset, std::int64_t length, std::string& buffer,
                         const std::function<bool(std::string_view)>& sink) {
    return read_value_until(c, "execution_records", "logs", record_id, offset, length, buffer, sink, kRowShorter);
  };
}

}  // namespace log_chunks_impl

Expected<void, DbError> read_chunk_elements(Connection& c, std::int64_t chunk_id, std::int64_t offset,
                                            std::int64_t length, std::string& buffer,
                                            const std::function<void(std::string_view)>& sink) {
  return log_chunks_impl::read_value_bytes(c, "execution_log_chunks", "entries", chunk_id, offset, length, buffer, sink,
                                           log_chunks_impl::kPieceShorter);
}

Expected<std::int64_t, DbError> row_log_bytes(Connection& c, std::int64_t record_id) {
  ZUB_ASSIGN_OR_RETURN(auto st,
                       c.prepare("SELECT typeof(logs) FROM execution_records WHERE id = ?1", DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  ZUB_ASSIGN_OR_RETURN(auto found, st.step(DbErrorKind::query));
  if (!found) return std::int64_t{0};
  ZUB_ASSIGN_OR_RETURN(const std::string type, st.row().get<std::string>(0));
  if (type != "text" && type != "blob") return std::int64_t{0};
  log_chunks_impl::ValueHandle value;
  if (int rc = sqlite3_blob_open(c.handle(), "main", "execution_records", "logs", record_id, 0, value.out());
      rc != SQLITE_OK)
    return unexpected(c.error(DbErrorKind::query, rc));
  return std::int64_t{sqlite3_blob_bytes(value.get())};
}

Expected<void, DbError> read_row_log_bytes(Connection& c, std::int64_t record_id, std::int64_t offset,
                                           std::int64_t length, std::string& buffer,
                                           const std::function<void(std::string_view)>& sink) {
  return log_chunks_impl::read_value_bytes(c, "execution_records", "logs", record_id, offset, length, buffer, sink,
                                           log_chunks_impl::kRowShorter);
}

namespace log_chunks_impl {

// The number of elements of a stored piece, counted from its text.
Expected<std::int64_t, DbError> counted_entries(Connection& c, std::int64_t chunk_id, std::int64_t bytes,
                                                std::string& buffer) {
  ElementScanner scan;
  ZUB_TRY(
      scan_value(0, bytes, buffer, piece_reader(c, chunk_id), [&](std::string_view text) { return scan.feed(text); }));
  return scan.count();
}

// Stores the entry count of a piece stored without one.
Expected<void, DbError> count_chunk_once(Connection& c, std::int64_t chunk_id) {
  ZUB_ASSIGN_OR_RETURN(const std::int64_t bytes, measured_size(c, chunk_id));
  std::string buffer;
  ZUB_ASSIGN_OR_RETURN(const std::int64_t entries, counted_entries(c, chunk_id, bytes, buffer));
  ZUB_ASSIGN_OR_RETURN(
      auto st, c.prepare("UPDATE execution_log_chunks SET entry_count = ?1 WHERE id = ?2", DbErrorKind::execution));
  ZUB_TRY(st.bind(entries, chunk_id));
  ZUB_TRY(st.step(DbErrorKind::execution));
  return {};
}

// Where the element at `index` begins among the bytes of a value read from `from` on (an element's
// first byte), or none when the value ends before it.
template <class Read>
Expected<std::optional<std::int64_t>, DbError> element_start(std::int64_t from, std::int64_t size, std::int64_t index,
                                                             std::string& buffer, Read read) {
  ElementScanner scan;
  std::optional<std::int64_t> found;
  ZUB_TRY(scan_value(from, size, buffer, read, [&](std::string_view text) {
    return scan.feed(text, [&](std::int64_t at) {
      if (scan.count() - 1 < index) return true;
      found = from + at;
      return false;
    });
  }));
  return found;
}

}  // namespace log_chunks_impl

Expected<std::vector<LogPieceFigures>, DbError> log_piece_figures(Connection& c, std::int64_t record_id) {
  using namespace log_chunks_impl;
  std::vector<LogPieceFigures> out;
  std::vector<std::size_t> unsized;
  std::vector<std::size_t> uncounted;
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, bytes, entry_count FROM execution_log_chunks "
                                            "WHERE record_id = ?1 ORDER BY id",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(record_id));
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) break;
      LogPieceFigures p;
      ZUB_ASSIGN_OR_RETURN(p.id, st.row().get<std::int64_t>(0));
      ZUB_ASSIGN_OR_RETURN(auto bytes, st.row().get<std::optional<std::int64_t>>(1));
      ZUB_ASSIGN_OR_RETURN(auto entries, st.row().get<std::optional<std::int64_t>>(2));
      if (!bytes) unsized.push_back(out.size());
      if (!entries) uncounted.push_back(out.size());
      p.bytes = bytes.value_or(0);
      p.entries = entries.value_or(0);
      out.push_back(p);
    }
  }
  for (std::size_t i : unsized) {
    ZUB_ASSIGN_OR_RETURN(out[i].bytes, measured_size(c, out[i].id));
  }
  std::string buffer;
  for (std::size_t i : uncounted) {
    if (out[i].bytes == 0) continue;
    ZUB_ASSIGN_OR_RETURN(out[i].entries, counted_entries(c, out[i].id, out[i].bytes, buffer));
  }
  return out;
}

Expected<std::int64_t, DbError> chunk_entry_offset(Connection& c, std::int64_t chunk_id, std::int64_t bytes,
                                                   std::int64_t index, std::string& buffer) {
  using namespace log_chunks_impl;
  ZUB_ASSIGN_OR_RETURN(auto found, element_start(0, bytes, index, buffer, piece_reader(c, chunk_id)));
  if (!found) return unexpected(DbError::custom("a stored piece of a log has fewer entries than its count says"));
  return *found;
}

namespace log_chunks_impl {

// The tail of a log kept in its row, from the marks kept with it: `count` entries, the last
// ending at `end`, every kLogMarkStride-th beginning where `starts` says. Marks are trusted only
// as far as the text shows them right, as another program may have written the row without
// dropping them (a REPLACE fires no delete trigger, a write into the value fires none at all),
// and a copy of the file brings them along: the text is read from the mark before the first
// entry kept to its end (what the tail sends anyway, and at most a stride's entries before it),
// and there the mark must begin an entry, each later mark the entry it names, and the entries
// must be as many as the marks say, the last ending where they say. None when they do not fit.
// (A text rewritten to the same length and the same entries from that mark on still fits: its
// tail is then right, and only a count changed before the mark would go unseen.)
template <class Read>
Expected<std::optional<RowLogTail>, DbError> marked_tail(std::int64_t bytes, std::int64_t count, std::int64_t end,
                                                         std::string_view starts, std::int64_t keep,
                                                         std::string& buffer, Read read) {
  const auto marks = static_cast<std::int64_t>(starts.size() / 8);
  if (count <= 0 || marks != (count + kLogMarkStride - 1) / kLogMarkStride || end >= bytes)
    return std::optional<RowLogTail>{};
  // A tail of every entry the marks count is the whole text, which the reader then reads and
  // counts itself: nothing here is used but the count that sends it there.
  if (keep >= count) return std::optional<RowLogTail>{RowLogTail{count, 0, end}};
  const std::int64_t first = count - keep;  // the first entry kept
  const std::int64_t mark = std::min(first / kLogMarkStride, marks - 1);
  const std::int64_t from = mark_at(starts, static_cast<std::size_t>(mark));
  if (from < 1 || from >= end) return std::optional<RowLogTail>{};
  RowLogTail out;
  out.count = count;
  out.end = end;
  out.begin = end;
  ElementScanner scan;
  scan.set_in_array(true);
  bool fits = true;
  // A few bytes before the mark come first: the last of them but blanks opens the array (the
  // first mark) or ends the entry before (a comma).
  const std::int64_t before = std::min<std::int64_t>(from, 64);
  bool first_slice = true;
  ZUB_TRY(scan_value(from - before, bytes, buffer, read, [&](std::string_view text) {
    if (first_slice) {
      first_slice = false;
      const auto last = text.substr(0, static_cast<std::size_t>(before)).find_last_not_of(" \t\r\n");
      if (last == std::string_view::npos || text[last] != (mark == 0 ? '[' : ',')) return fits = false;
      text.remove_prefix(static_cast<std::size_t>(before));
    }
    scan.feed(text, [&](std::int64_t at) {
      const std::int64_t index = mark * kLogMarkStride + scan.count() - 1;
      if (index % kLogMarkStride == 0) {
        const std::int64_t named = index / kLogMarkStride;
        if (named >= marks || from + at != mark_at(starts, static_cast<std::size_t>(named))) return fits = false;
      }
      if (index == first) out.begin = from + at;
      return true;
    });
    return fits && !scan.closed_at();
  }));
  if (!fits || !scan.closed_at() || mark * kLogMarkStride + scan.count() != count || from + scan.last_end() != end)
    return std::optional<RowLogTail>{};
  return std::optional<RowLogTail>{out};
}

}  // namespace log_chunks_impl

Expected<std::optional<RowLogTail>, DbError> row_log_tail(Connection& c, std::int64_t record_id, std::int64_t bytes,
                                                          std::int64_t keep, bool scan, std::string& buffer) {
  using namespace log_chunks_impl;
  const auto read = row_reader(c, record_id);
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT bytes, entries, end_at, starts FROM execution_log_marks "
                                            "WHERE record_id = ?1",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(record_id));
    ZUB_ASSIGN_OR_RETURN(auto found, st.step(DbErrorKind::query));
    // Marks for a text of another length are not used; those that do not fit the text are not
    // either (the text is then scanned, as one written without marks).
    if (found) {
      ZUB_ASSIGN_OR_RETURN(const std::int64_t marked_bytes, st.row().get<std::int64_t>(0));
      ZUB_ASSIGN_OR_RETURN(const std::int64_t count, st.row().get<std::int64_t>(1));
      ZUB_ASSIGN_OR_RETURN(const std::int64_t end, st.row().get<std::int64_t>(2));
      if (marked_bytes == bytes) {
        ZUB_ASSIGN_OR_RETURN(auto marked, marked_tail(bytes, count, end, st.row().cell(3).text, keep, buffer, read));
        if (marked) return marked;
      }
    }
  }
  if (!scan) return std::optional<RowLogTail>{};
  // No marks: the whole text is scanned, keeping the starts of the last `keep` entries.
  ElementScanner all = ElementScanner::of_array();
  std::deque<std::int64_t> starts;
  ZUB_TRY(scan_value(0, bytes, buffer, read, [&](std::string_view text) {
    all.feed(text, [&](std::int64_t at) {
      if (keep > 0) {
        starts.push_back(at);
        if (static_cast<std::int64_t>(starts.size()) > keep) starts.pop_front();
      }
      return true;
    });
    return !all.closed_at();
  }));
  RowLogTail out;
  out.count = all.count();
  out.end = all.last_end();
  out.begin = starts.empty() ? out.end : starts.front();
  return std::optional<RowLogTail>{out};
}

Expected<std::optional<std::string>, DbError> read_log_text(Connection& c, std::int64_t record_id) {
  using namespace log_chunks_impl;
  std::optional<std::string> stored;
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT logs FROM execution_records WHERE id = ?1", DbErrorKind::query));
    ZUB_TRY(st.bind(record_id));
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (!more) return std::optional<std::string>{};
    ZUB_ASSIGN_OR_RETURN(stored, st.row().get<std::optional<std::string>>(0));
  }
  ZUB_ASSIGN_OR_RETURN(auto joined, log_with_chunks(c, record_id, stored, nullptr));
  if (joined) return joined;
  return std::optional<std::string>{std::move(stored).value_or("")};
}

std::optional<std::string> merged_elements(std::span<const ParsedLogEntry> entries) {
  using namespace log_chunks_impl;
  std::size_t bytes = 0;
  for (const auto& e : entries) {
    if (e.usage) return std::nullopt;
    for (const std::string* text : {&e.timestamp, &e.type, &e.content}) {
      if (!is_valid_utf8(*text)) return std::nullopt;
      bytes += text->size();
    }
    for (const auto* text : {&e.tool_name, &e.tool_input_json}) {
      if (*text && !is_valid_utf8(**text)) return std::nullopt;
      if (*text) bytes += (*text)->size();
    }
  }
  std::string out;
  out.reserve(bytes + entries.size() * 80);
  // The writer's strings are the merged form's: UTF-8 kept as is; the quote, the backslash and the
  // control characters escaped (the short forms where JSON has them, else \u00xx).
  json::Writer writer(out);
  // Members in byte order of their names: content, timestamp, tool_input_json, tool_name, type.
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += R"({"content":)";
    writer.string(e.content);
    out += R"(,"timestamp":)";
    writer.string(e.timestamp);
    if (e.tool_input_json) {
      out += R"(,"tool_input_json":)";
      writer.string(*e.tool_input_json);
    }
    if (e.tool_name) {
      out += R"(,"tool_name":)";
      writer.string(*e.tool_name);
    }
    out += R"(,"type":)";
    writer.string(e.type);
    out += '}';
  }
  return out;
}

LogPiece log_piece(std::string_view batch) {
  LogPiece out;
  auto splice = prepare_log_splice(batch);
  if (!splice) {
    // Entries that cannot be written back as text (never made by the engine, which repairs its
    // input): kept out, as a batch that does not read.
    out.batch_error = "the batch cannot be written as JSON text";
    return out;
  }
  out.batch_error = std::move(splice->batch_error);
  // ",a,b]" holds the elements "a,b"; "]" none.
  if (splice->suffix.size() > 1) out.elements = splice->suffix.substr(1, splice->suffix.size() - 2);
  out.entries = count_elements(out.elements);
  return out;
}

Expected<void, DbError> insert_log_chunk(Connection& c, std::int64_t record_id, std::string_view batch,
                                         const LogPiece& piece) {
  ZUB_ASSIGN_OR_RETURN(auto st,
                       c.prepare("INSERT INTO execution_log_chunks (record_id, entries, batch, bytes, entry_count) "
                                 "VALUES (?1, ?2, CASE WHEN EXISTS (SELECT 1 FROM execution_log_chunks WHERE "
                                 "record_id = ?1) THEN NULL ELSE ?3 END, ?4, ?5)",
                                 DbErrorKind::execution));
  const std::int64_t entries = piece.entries ? *piece.entries : count_elements(piece.elements);
  ZUB_TRY(st.bind(record_id, piece.elements, batch, static_cast<std::int64_t>(piece.elements.size()), entries));
  ZUB_TRY(st.step(DbErrorKind::execution));
  return {};
}

Expected<std::optional<std::string>, DbError> log_with_chunks(Connection& c, std::int64_t record_id,
                                                              const std::optional<std::string>& stored,
                                                              const std::optional<std::string>* extra) {
  using namespace log_chunks_impl;
  ZUB_ASSIGN_OR_RETURN(auto figures, log_chunk_figures(c, record_id));
  if (figures.count == 0 && !extra) return std::optional<std::string>{};
  std::optional<LogPiece> extra_piece;
  if (extra) extra_piece = log_piece(**extra);
  const std::int64_t batches = figures.count + (extra ? 1 : 0);

  if (no_entries(stored)) {
    // The first batch onto an empty log is kept as given; from the second on, everything is in
    // merged form.
    if (batches == 1) {
      if (extra) return std::optional<std::string>{**extra};
      ZUB_ASSIGN_OR_RETURN(auto text, only_chunk(c, record_id));
      return std::optional<std::string>{std::move(text)};
    }
    ZUB_ASSIGN_OR_RETURN(auto text, joined_array(c, record_id, figures, extra_piece ? &*extra_piece : nullptr));
    return std::optional<std::string>{std::move(text)};
  }
  // Entries stored outside the chunks (a log written before, or by hand): merged the long way.
  ZUB_ASSIGN_OR_RETURN(auto tail, joined_array(c, record_id, figures, extra_piece ? &*extra_piece : nullptr));
  LogMerge merged = merge_logs(stored, tail);
  if (merged.stored_error)
    ZLOG_WARN(kTarget, "Failed to parse existing logs JSON for record {}: {}", record_id, *merged.stored_error);
  return std::optional<std::string>{std::move(merged.text)};
}

Expected<void, DbError> fold_log_chunks(Connection& c, std::int64_t record_id) {
  using namespace log_chunks_impl;
  std::optional<std::string> stored;
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT logs FROM execution_records WHERE id = ?1", DbErrorKind::query));
    ZUB_TRY(st.bind(record_id));
    ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
    if (more) {
      ZUB_ASSIGN_OR_RETURN(stored, st.row().get<std::optional<std::string>>(0));
    }
  }
  auto delete_chunks = [&]() -> Expected<void, DbError> {
    ZUB_ASSIGN_OR_RETURN(auto del,
                         c.prepare("DELETE FROM execution_log_chunks WHERE record_id = ?1", DbErrorKind::execution));
    ZUB_TRY(del.bind(record_id));
    ZUB_TRY(del.step(DbErrorKind::execution));
    return {};
  };
  if (no_entries(stored)) {
    // The usual end of a run: several chunks onto an empty log, written in place.
    ZUB_ASSIGN_OR_RETURN(auto figures, log_chunk_figures(c, record_id));
    if (figures.count == 0) return {};
    if (figures.count > 1) {
      LogMarks marks;
      ZUB_ASSIGN_OR_RETURN(const bool written, write_joined_in_place(c, record_id, figures, marks));
      if (written) {
        ZUB_TRY(marks.store(c, record_id));
        return delete_chunks();
      }
    }
  }
  ZUB_ASSIGN_OR_RETURN(auto text, log_with_chunks(c, record_id, stored, nullptr));
  if (!text) return {};
  stored.reset();
  {
    ZUB_ASSIGN_OR_RETURN(auto st,
                         c.prepare("UPDATE execution_records SET logs = ?1 WHERE id = ?2", DbErrorKind::execution));
    ZUB_TRY(st.bind(*text, record_id));
    ZUB_TRY(st.step(DbErrorKind::execution));
  }
  LogMarks marks;
  marks.feed(*text);
  ZUB_TRY(marks.store(c, record_id));
  return delete_chunks();
}

Expected<bool, DbError> fold_small_log(Connection& c, std::int64_t record_id, std::size_t slice_bytes) {
  using namespace log_chunks_impl;
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT COALESCE(length(CAST(logs AS BLOB)), 0), logs IS NULL OR logs IN "
                                          "('', '[]') FROM execution_records WHERE id = ?1",
                                          DbErrorKind::query));
  ZUB_TRY(st.bind(record_id));
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return true;
  ZUB_ASSIGN_OR_RETURN(auto stored_bytes, st.row().get<std::int64_t>(0));
  ZUB_ASSIGN_OR_RETURN(auto stored_empty, st.row().get<std::int64_t>(1));
  ZUB_ASSIGN_OR_RETURN(auto figures, log_chunk_figures(c, record_id));
  if (figures.count == 0) return true;
  if (figures.joined_size() + (stored_empty ? 0 : stored_bytes) > static_cast<std::int64_t>(slice_bytes)) return false;
  ZUB_TRY(fold_log_chunks(c, record_id));
  return true;
}

Expected<std::optional<std::int64_t>, DbError> fold_log_step(Connection& c, std::int64_t record_id, std::int64_t after,
                                                             std::size_t slice_bytes) {
  using namespace log_chunks_impl;
  using Step = std::optional<std::int64_t>;
  const auto slice = static_cast<std::int64_t>(slice_bytes);
  if (after == 0) {
    ZUB_ASSIGN_OR_RETURN(const bool folded, fold_small_log(c, record_id, slice_bytes));
    if (folded) return Step{};
  }
  // The next run of chunks whose elements, joined, fit in one slice.
  std::vector<std::int64_t> group;
  std::vector<std::int64_t> uncounted_large;
  std::int64_t group_bytes = 0;
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT id, bytes, entry_count IS NULL FROM execution_log_chunks "
                                            "WHERE record_id = ?1 AND id > ?2 ORDER BY id",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(record_id, after));
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) break;
      ZUB_ASSIGN_OR_RETURN(auto id, st.row().get<std::int64_t>(0));
      ZUB_ASSIGN_OR_RETURN(auto size, st.row().get<std::optional<std::int64_t>>(1));
      std::int64_t bytes = 0;
      if (size) {
        bytes = *size;
      } else {
        ZUB_ASSIGN_OR_RETURN(bytes, measured_size(c, id));
      }
      if (bytes >= slice / 32) {
        // Large enough as it is (a batch of a run that printed fast): left in place, so that a
        // long log is not copied once more only to make its pieces a little larger. One stored
        // by an older build gets its entry count here, once.
        ZUB_ASSIGN_OR_RETURN(const std::int64_t uncounted, st.row().get<std::int64_t>(2));
        if (uncounted) uncounted_large.push_back(id);
        if (group.size() >= 2) break;
        group.clear();
        group_bytes = 0;
        continue;
      }
      if (!group.empty() && group_bytes + 1 + bytes > slice) {
        if (group.size() >= 2) break;
        group.clear();
        group_bytes = 0;
      }
      group_bytes += (group.empty() ? 0 : 1) + bytes;
      group.push_back(id);
    }
  }
  for (std::int64_t id : uncounted_large) ZUB_TRY(count_chunk_once(c, id));
  if (group.size() < 2) return Step{};
  std::string joined;
  joined.reserve(static_cast<std::size_t>(group_bytes));
  {
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare("SELECT entries FROM execution_log_chunks WHERE record_id = ?1 AND id "
                                            "BETWEEN ?2 AND ?3 ORDER BY id",
                                            DbErrorKind::query));
    ZUB_TRY(st.bind(record_id, group.front(), group.back()));
    for (;;) {
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) break;
      const std::string_view elements = st.row().cell(0).text;
      if (elements.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += elements;
    }
  }
  {
    ZUB_ASSIGN_OR_RETURN(auto del, c.prepare("DELETE FROM execution_log_chunks WHERE record_id = ?1 AND id BETWEEN ?2 "
                                             "AND ?3",
                                             DbErrorKind::execution));
    ZUB_TRY(del.bind(record_id, group.front(), group.back()));
    ZUB_TRY(del.step(DbErrorKind::execution));
  }
  {
    // Never the record's only chunk (a larger log stays in two or more), so no batch text is kept.
    ZUB_ASSIGN_OR_RETURN(auto ins, c.prepare("INSERT INTO execution_log_chunks (id, record_id, entries, batch, bytes, "
                                             "entry_count) VALUES (?1, ?2, ?3, NULL, ?4, ?5)",
                                             DbErrorKind::execution));
    ZUB_TRY(
        ins.bind(group.front(), record_id, joined, static_cast<std::int64_t>(joined.size()), count_elements(joined)));
    ZUB_TRY(ins.step(DbErrorKind::execution));
  }
  return Step{group.front()};
}

}  // namespace zub::db
