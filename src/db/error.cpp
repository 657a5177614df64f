/*
 * Builds the database layer's errors, turns them into text and decides which are worth a retry.
 * The factories put only the detail into the message; to_string() adds the prefix of the kind when
 * the text is wanted, so a message must not carry that prefix already. is_passing() goes by the
 * kind and SQLite's code, never by the text.
 */
#include "db/error.hpp"

#include <sqlite3.h>

namespace zub::db {

// The three fixed texts, for not updated, not inserted and no insert id, leave out the message
// even if one is set.
std::string DbError::to_string() const {
  switch (kind) {
    case DbErrorKind::connection:
      return "Connection Error: " + message;
    case DbErrorKind::connection_acquire:
      return "Failed to acquire connection from pool: " + message;
    case DbErrorKind::execution:
      return "Execution Error: " + message;
    case DbErrorKind::query:
      return "Query Error: " + message;
    case DbErrorKind::type:
      return "Type Error: " + message;
    case DbErrorKind::record_not_found:
      return "RecordNotFound Error: " + message;
    case DbErrorKind::record_not_updated:
      return "None of the records are updated";
    case DbErrorKind::record_not_inserted:
      return "None of the records are inserted";
    case DbErrorKind::unpack_insert_id:
      return "Failed to unpack last_insert_id";
    case DbErrorKind::custom:
      return "Custom Error: " + message;
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

DbError DbError::from_sqlite(DbErrorKind kind, int code, std::string sqlite_message) {
  return {kind, "error returned from database: " + sqlite_message, code};
}

DbError DbError::null_value(std::string_view column) {
  return {DbErrorKind::type, "A null value was encountered while decoding " + std::string(column), 0};
}

DbError DbError::no_column(std::string_view name) {
  return {DbErrorKind::query, "no column found for name: " + std::string(name), 0};
}

// A mismatched value is a query error, whereas null_value() reports a NULL as a type error.
DbError DbError::decode(std::string_view column, std::string_view mismatch) {
  return {DbErrorKind::query,
          "error occurred while decoding column " + std::string(column) + ": " + std::string(mismatch), 0};
}

std::ostream& operator<<(std::ostream& os, const DbError& e) { return os << e.to_string(); }

bool is_passing(const DbError& e) {
  // Tested before the code, because a connection failure may carry 0, which the switch would call
  // lasting.
  if (e.kind == DbErrorKind::connection || e.kind == DbErrorKind::connection_acquire) return true;
  // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5,
  // SQLITE_BUSY, which passes; 2067 (SQLITE_CONSTRAINT_UNIQUE) gives 19, which does not.
  switch (e.sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace zub::db
