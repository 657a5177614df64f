// The live log of a running execution record. While a run goes on, each batch of entries is one
// row of `execution_log_chunks` (an insert whose cost does not depend on the log already stored);
// once the record is finished the chunks are folded in the background (fold_log_step): a small
// log into its `logs` column, a large one into chunks of a bounded size that stay, giving the
// same text the batches merged one after another would have given (log_merge.hpp). Readers of a record
// join its chunks to the stored text, so every answer is the same as if each batch had been
// merged at once. All functions run on the caller's connection, inside its transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "db/sqlite.hpp"
#include "models/log_entry.hpp"

namespace zub::db {

// One batch prepared for a chunk: its elements in merged form joined by commas ("" for none).
struct LogPiece {
  std::string elements;
  std::optional<std::string> batch_error;  // the batch did not read as an array (counts as empty)
  std::optional<std::int64_t> entries;     // the number of elements, when known (else counted)
};
LogPiece log_piece(std::string_view batch);

// The elements of json::encode(entries) in merged form, as log_piece gives them, written straight
// from the entries (no JSON text parsed); none when an entry needs the general writer (usage
// figures, or text that is not UTF-8).
std::optional<std::string> merged_elements(std::span<const ParsedLogEntry> entries);

// Stores `batch` (prepared as `piece`) as the record's next chunk. The record's first chunk also
// keeps the batch text as given: a log of that one batch is stored byte for byte.
Expected<void, DbError> insert_log_chunk(Connection& c, std::int64_t record_id, std::string_view batch,
                                         const LogPiece& piece);

// The stored text `stored` with the record's chunks and then `extra` (a batch text) appended,
// as the merges of those batches one after another give it; none when the record has no chunk
// and there is no `extra`. A stored text that does not read as an array counts as no entries
// (logged at WARN).
Expected<std::optional<std::string>, DbError> log_with_chunks(Connection& c, std::int64_t record_id,
                                                              const std::optional<std::string>& stored,
                                                              const std::optional<std::string>* extra);

// How much a record's chunks hold, read from their byte sizes (an index holds them, so no text is
// read; chunks stored without a size, by an older build, are measured by their text).
struct LogChunkFigures {
  std::int64_t count = 0;
  std::int64_t bytes = 0;      // of their elements
  std::int64_t non_empty = 0;  // chunks with at least one element

  // The byte size of "[" + the non-empty element lists joined by commas + "]".
  std::int64_t joined_size() const { return 2 + bytes + (non_empty > 0 ? non_empty - 1 : 0); }
};
Expected<LogChunkFigures, DbError> log_chunk_figures(Connection& c, std::int64_t record_id);

// Each chunk of a record in id order: its id, the byte size of its elements and their number
// (read from an index; a chunk stored without a size or a count, by an older build, is measured
// or counted from its text).
struct LogPieceFigures {
  std::int64_t id = 0;
  std::int64_t bytes = 0;
  std::int64_t entries = 0;
};
Expected<std::vector<LogPieceFigures>, DbError> log_piece_figures(Connection& c, std::int64_t record_id);

// Where the element at `index` (from 0) of the stored piece `chunk_id` begins in its elements,
// reading them only as far as that. Fails when the piece has no such element.
Expected<std::int64_t, DbError> chunk_entry_offset(Connection& c, std::int64_t chunk_id, std::int64_t bytes,
                                                   std::int64_t index, std::string& buffer);

// The `keep` last entries of a log kept in its record's row: the number of all its entries, where
// the first kept one begins and where the last one ends in the row's text (`bytes` long, as
// row_log_bytes gives it). Read from the marks kept with the row (execution_log_marks: where every
// kLogMarkStride-th entry begins), reading only the entries before the first kept one since the
// mark before it (and the kept ones, to check the marks against the text); without marks that fit
// the text (a log written by an older build, or by another program), from a scan of the whole
// text, when `scan` says so, else none. When `keep` is at least the count the marks give, they
// are not checked: the caller then reads the whole text and counts its entries itself.
inline constexpr std::int64_t kLogMarkStride = 256;
struct RowLogTail {
  std::int64_t count = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
Expected<std::optional<RowLogTail>, DbError> row_log_tail(Connection& c, std::int64_t record_id, std::int64_t bytes,
                                                          std::int64_t keep, bool scan, std::string& buffer);

// Hands `length` bytes of the elements of the stored piece `chunk_id` from byte `offset` on to
// `sink`, read straight from the database file in slices of at most kPieceSliceBytes through
// `buffer` (kept by the caller, so that reading a large piece takes no new memory; a slice stays
// below the size the allocator maps afresh, whose pages would all be faulted in again for every
// reader). Fails when the piece is gone or shorter.
inline constexpr std::size_t kPieceSliceBytes = std::size_t{128} << 10;
Expected<void, DbError> read_chunk_elements(Connection& c, std::int64_t chunk_id, std::int64_t offset,
                                            std::int64_t length, std::string& buffer,
                                            const std::function<void(std::string_view)>& sink);

// The byte size of the record's `logs` (0 when NULL or the record is missing), and `length` of
// its bytes from `offset` on, handed to `sink` as read_chunk_elements does.
Expected<std::int64_t, DbError> row_log_bytes(Connection& c, std::int64_t record_id);
Expected<void, DbError> read_row_log_bytes(Connection& c, std::int64_t record_id, std::int64_t offset,
                                           std::int64_t length, std::string& buffer,
                                           const std::function<void(std::string_view)>& sink);

// The record's whole log text as every reader gives it: its stored `logs` ("" when NULL) with its
// chunks joined (log_with_chunks); none when the record is missing.
Expected<std::optional<std::string>, DbError> read_log_text(Connection& c, std::int64_t record_id);

// Folds the record's chunks into its `logs` column and deletes them; nothing when it has none.
Expected<void, DbError> fold_log_chunks(Connection& c, std::int64_t record_id);

// Folds the record's chunks into its row when the whole log is at most `slice_bytes`; true when
// that is done (or there is nothing to fold), false when the log is larger (nothing written).
Expected<bool, DbError> fold_small_log(Connection& c, std::int64_t record_id, std::size_t slice_bytes);

// One step of a finished record's fold, at most about `slice_bytes` of log read and written:
// with no entries stored outside the chunks and a joined log of at most `slice_bytes`, the
// chunks are folded into the row (fold_log_chunks); otherwise the first run of two or more
// chunks after id `after` whose joined elements fit in `slice_bytes` becomes one chunk (in the
// place of the first). A chunk of 1/32 of `slice_bytes` or more (a batch of a run that
// printed fast) is left as it is and ends a run. Gives the id to continue after, none when nothing is left to do.
Expected<std::optional<std::int64_t>, DbError> fold_log_step(Connection& c, std::int64_t record_id, std::int64_t after,
                                                             std::size_t slice_bytes);

}  // namespace zub::db
