// The database layer's error: one kind and a message, shown to callers (and, through the API's
// internal-error answer, to users) by to_string(). Plain value; thread-safe as a value.
#pragma once

#include <ostream>
#include <string>

namespace zub::db {

enum class DbErrorKind {
  connection,           // the database could not be opened
  connection_acquire,   // no pooled connection became free in time
  execution,            // a statement that writes failed in SQLite
  query,                // a query failed in SQLite, or a result could not be read
  type,                 // a required value was NULL
  record_not_found,     // a row that was just written could not be read back
  record_not_updated,   // an UPDATE changed no row
  record_not_inserted,  // an INSERT of a link stored no row
  unpack_insert_id,     // the new row id could not be obtained
  custom,               // a text chosen by the caller
};

struct DbError {
  DbErrorKind kind = DbErrorKind::custom;
  std::string message;  // the detail after the kind's prefix
  int sqlite_code = 0;  // SQLite's extended result code, 0 when SQLite did not report the failure

  // The text callers see, e.g. "Execution Error: error returned from database: duplicate column
  // name: pid" or "None of the records are updated".
  std::string to_string() const;

  bool operator==(const DbError&) const = default;

  // Constructors of the common kinds. `column` is the column as shown: its name in double quotes,
  // or its position.
  static DbError from_sqlite(DbErrorKind kind, int code, std::string sqlite_message);
  static DbError null_value(std::string_view column);
  static DbError no_column(std::string_view name);
  static DbError decode(std::string_view column, std::string_view mismatch);
  static DbError not_updated() { return {DbErrorKind::record_not_updated, {}, 0}; }
  static DbError not_inserted() { return {DbErrorKind::record_not_inserted, {}, 0}; }
  static DbError not_found(std::string message) { return {DbErrorKind::record_not_found, std::move(message), 0}; }
  static DbError custom(std::string message) { return {DbErrorKind::custom, std::move(message), 0}; }
};

std::ostream& operator<<(std::ostream& os, const DbError& e);

// Whether trying the same write again later can succeed: the database busy or locked, the disk
// full, an I/O failure, no connection free or none could be opened. Constraint failures, missing
// rows and the like are lasting.
bool is_passing(const DbError& e);

}  // namespace zub::db
