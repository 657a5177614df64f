// A record's log text read in parts, for an answer that sends it without ever holding it whole.
// Each part is read on a pooled connection taken for that part alone, in a read transaction of
// its own, and given back before `next` returns: the reader holds no connection between parts,
// however long its caller takes to send one. Not thread-safe: one caller at a time (it may
// change threads between parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "db/error.hpp"

namespace zub::db {

class Database;

class LogReader {
 public:
  // The parts are at most about `part_bytes` long. A log up to that size is read whole, in one
  // part.
  static constexpr std::size_t kPartBytes = std::size_t{1} << 20;
  // With `tail`, the text read is that of the log's last `tail` entries only (see tail_of,
  // log_elements.hpp: the log's text itself when it has no more entries, else "[" + those entries
  // as stored + "]"), and entries() tells how many entries the whole log has.
  LogReader(Database& db, std::int64_t record_id, std::size_t part_bytes = kPartBytes,
            std::optional<std::int64_t> tail = std::nullopt);

  // Hands the next part of the log's text to `sink` (in one or more pieces, in order); false once
  // the text is complete. The text is the log as it stood when the first part was read, byte for
  // byte what get_execution_record gave then (entries a running record adds meanwhile are left
  // for the next reader; the fold's moves of the pieces change nothing). A record deleted before
  // the text is complete, or a log changed otherwise, is an error: the text is then unfinished.
  Expected<bool, DbError> next(const std::function<void(std::string_view)>& sink);

  // With a tail: the number of all the log's entries, once the first part has been read.
  std::int64_t entries() const { return entries_; }

 private:
  struct Part;
  Database& db_;
  std::int64_t record_id_;
  std::size_t part_bytes_;
  std::optional<std::int64_t> tail_;
  std::int64_t entries_ = 0;
  // `row`: the fold has moved the whole log into the record's row, where the rest is read.
  enum class Stage { first, pieces, row, done } stage_ = Stage::first;
  // While the log is read in pieces: its text's size, how much of it has gone to the sink, the
  // stored piece being read or last read (its id and the byte size of its elements, to see
  // whether the fold has moved it) and how much of it (its comma included) has gone, and the
  // buffer its slices (or the row's) are read through.
  std::int64_t size_ = 0;
  std::int64_t sent_ = 0;
  std::int64_t after_id_ = 0;
  std::int64_t after_bytes_ = 0;
  std::int64_t offset_ = 0;
  std::string buffer_;
};

}  // namespace zub::db
