// Our thin layer over the SQLite C API: typed values and parameters, result rows with typed
// reading, prepared statements (cached per connection) and one connection.
// A Connection and everything obtained from it belong to one thread at a time; a Row read from a
// statement is valid until the statement steps again; OwnedRow owns its copies.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "db/error.hpp"
#include "db/write_queue.hpp"

namespace zub::db {

class Checkpointer;

// A typed SQL value: 64-bit integer, 32-bit integer, text, boolean or double; an empty optional
// is the NULL of its kind.
using Value = std::variant<std::optional<std::int64_t>, std::optional<std::int32_t>, std::optional<std::string>,
                           std::optional<bool>, std::optional<double>>;

// The storage class SQLite reports for one value.
enum class StorageType {
  integer = SQLITE_INTEGER,
  real = SQLITE_FLOAT,
  text = SQLITE_TEXT,
  blob = SQLITE_BLOB,
  null = SQLITE_NULL
};

std::string_view storage_type_name(StorageType t);

struct CellView {
  StorageType type = StorageType::null;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;  // text and blob bytes
};

// ---------------------------------------------------------------------------------------------
// Typed reading of one value. Required types fail on NULL ("Type Error: A null value was
// encountered while decoding \"col\"") and on a storage class that does not fit ("Query Error:
// error occurred while decoding column \"col\": mismatched types; ..."); std::optional<T> reads
// NULL as absent. Integers accept INTEGER; a 32-bit integer takes the low 32 bits; a boolean is
// any non-zero INTEGER; a double accepts REAL and INTEGER; a text accepts TEXT.

namespace sqlite_impl {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
std::string quoted(std::string_view name);
DbError mismatch(std::string_view label, std::string_view expected, StorageType found);

// The label that errors name the value by: a text, or a function that makes it, called only when
// there is an error (a quoted column name costs an allocation on every good read otherwise).
template <class L>
std::string label_text(const L& label) {
  if constexpr (std::is_invocable_v<const L&>)
    return std::string(label());
  else
    return std::string(std::string_view(label));
}
}  // namespace sqlite_impl

template <class T, class L = std::string_view>
Expected<T, DbError> decode_cell(const CellView& c, const L& label) {
  using namespace sqlite_impl;
  if constexpr (is_optional<T>::value) {
    using U = typename T::value_type;
    if (c.type == StorageType::null) return T{};
    ZUB_ASSIGN_OR_RETURN(auto v, decode_cell<U>(c, label));
    return T{std::move(v)};
  } else {
    if (c.type == StorageType::null) return unexpected(DbError::null_value(label_text(label)));
    if constexpr (std::is_same_v<T, bool>) {
      if (c.type == StorageType::integer) return c.i != 0;
      return unexpected(mismatch(label_text(label), "BOOLEAN", c.type));
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      if (c.type == StorageType::integer) return static_cast<std::int32_t>(static_cast<std::uint32_t>(c.i));
      return unexpected(mismatch(label_text(label), "INTEGER", c.type));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (c.type == StorageType::integer) return c.i;
      return unexpected(mismatch(label_text(label), "INTEGER", c.type));
    } else if constexpr (std::is_same_v<T, double>) {
      if (c.type == StorageType::real) return c.f;
      if (c.type == StorageType::integer) return static_cast<double>(c.i);
      return unexpected(mismatch(label_text(label), "REAL", c.type));
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (c.type == StorageType::text) return std::string(c.text);
      return unexpected(mismatch(label_text(label), "TEXT", c.type));
    } else {
      static_assert(sizeof(T) == 0, "unsupported column type");
    }
  }
}

class OwnedRow;

// One result row: a view of a statement's current row, or of an OwnedRow.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  explicit Row(const OwnedRow& owned) : owned_(&owned) {}

  int column_count() const;
  std::string_view column_name(int i) const;
  int find(std::string_view name) const;  // -1 when no column has that name
  CellView cell(int i) const;

  // By position (0-based).
  template <class T>
  Expected<T, DbError> get(int i) const {
    if (i < 0 || i >= column_count()) {
      if constexpr (sqlite_impl::is_optional<T>::value)
        return T{};
      else
        return unexpected(DbError{DbErrorKind::query, "column index out of bounds: " + std::to_string(i), 0});
    }
    return decode_cell<T>(cell(i), [i] { return std::to_string(i); });
  }
  // By column name or alias. A missing column is absent for optional types and
  // "no column found for name: {}" otherwise.
  template <class T>
  Expected<T, DbError> get(std::string_view name) const {
    int i = find(name);
    if (i < 0) {
      if constexpr (sqlite_impl::is_optional<T>::value)
        return T{};
      else
        return unexpected(DbError::no_column(name));
    }
    return decode_cell<T>(cell(i), [name] { return sqlite_impl::quoted(name); });
  }

  OwnedRow to_owned() const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  const OwnedRow* owned_ = nullptr;
};

// A copied result row, kept after its statement is gone. Read it through row() or get().
class OwnedRow {
 public:
  struct Cell {
    StorageType type = StorageType::null;
    std::int64_t i = 0;
    double f = 0;
    std::string text;
  };

  OwnedRow() = default;
  OwnedRow(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  Row row() const { return Row(*this); }
  template <class T, class K>
  Expected<T, DbError> get(K key) const {
    return row().get<T>(key);
  }

 private:
  friend class Row;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

// ---------------------------------------------------------------------------------------------
// Parameters: bound as ?1, ?2, ... in argument order. Integers and booleans bind as INTEGER,
// floating point as REAL, strings as TEXT, nullptr and empty optionals as NULL. Texts are bound
// without a copy: arguments must outlive the statement's use, which every helper here ensures.

namespace sqlite_impl {
inline int bind_one(sqlite3_stmt* s, int i, std::nullptr_t) { return sqlite3_bind_null(s, i); }
inline int bind_one(sqlite3_stmt* s, int i, std::nullopt_t) { return sqlite3_bind_null(s, i); }
inline int bind_one(sqlite3_stmt* s, int i, double v) { return sqlite3_bind_double(s, i, v); }
inline int bind_one(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
inline int bind_one(sqlite3_stmt* s, int i, const std::string& v) { return bind_one(s, i, std::string_view(v)); }
inline int bind_one(sqlite3_stmt* s, int i, const char* v) {
  return v ? bind_one(s, i, std::string_view(v)) : sqlite3_bind_null(s, i);
}
template <class T>
requires std::is_integral_v<T>
int bind_one(sqlite3_stmt* s, int i, T v) { return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v)); }
template <class T>
int bind_one(sqlite3_stmt* s, int i, const std::optional<T>& v) {
  return v ? bind_one(s, i, *v) : sqlite3_bind_null(s, i);
}
int bind_one(sqlite3_stmt* s, int i, const Value& v);
}  // namespace sqlite_impl

// Turns a plain value into a typed Value (the column's kind follows the C++ type).
template <class T>
Value to_value(const T& v) {
  if constexpr (sqlite_impl::is_optional<T>::value) {
    using U = typename T::value_type;
    if (!v) {
      if constexpr (std::is_same_v<U, bool>)
        return std::optional<bool>{};
      else if constexpr (std::is_same_v<U, std::int32_t>)
        return std::optional<std::int32_t>{};
      else if constexpr (std::is_integral_v<U>)
        return std::optional<std::int64_t>{};
      else if constexpr (std::is_floating_point_v<U>)
        return std::optional<double>{};
      else
        return std::optional<std::string>{};
    }
    return to_value(*v);
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::optional<bool>{v};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return std::optional<std::int32_t>{v};
  } else if constexpr (std::is_integral_v<T>) {
    return std::optional<std::int64_t>{static_cast<std::int64_t>(v)};
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::optional<double>{static_cast<double>(v)};
  } else {
    return std::optional<std::string>{std::string(std::string_view(v))};
  }
}

class Connection;

// A prepared statement borrowed from its connection. Destroying it resets the statement,
// clears its bindings and hands it back to the connection's cache.
class Statement {
 public:
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), cached_(o.cached_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return stmt_; }

  template <class... Args>
  Expected<void, DbError> bind(const Args&... args) {
    int i = 0;
    int rc = SQLITE_OK;
    ((rc == SQLITE_OK ? (rc = sqlite_impl::bind_one(stmt_, ++i, args)) : rc), ...);
    if (rc != SQLITE_OK) return unexpected(error(DbErrorKind::query, rc));
    return {};
  }
  Expected<void, DbError> bind_values(const std::vector<Value>& values);

  // One step: true when a row is ready (read it with row()), false when the statement is done.
  // A failure is reported with the given kind and SQLite's message.
  Expected<bool, DbError> step(DbErrorKind kind);
  Row row() const { return Row(stmt_); }

  // Every result row, copied.
  Expected<std::vector<OwnedRow>, DbError> collect();

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, void* cached) : conn_(conn), stmt_(stmt), cached_(cached) {}
  DbError error(DbErrorKind kind, int rc) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
  void* cached_;  // the cache entry it came from, or null when it is finalised on release
};

// What and how to open.
struct OpenTarget {
  std::string name;             // file path, or an internal URI when `uri` is set
  bool uri = false;             // parse `name` as a URI (used only for our own in-memory names)
  bool create_private = false;  // create a missing file with mode 0600 before SQLite opens it
  // The queue the connection's writers take their turns in (db/write_queue.hpp); none: the
  // connection writes whenever SQLite's lock lets it.
  std::shared_ptr<WriteQueue> write_queue;
  // The background thread that checkpoints the file (db/checkpointer.hpp), told of each commit in
  // place of SQLite's automatic checkpoint; none: SQLite's own runs inside the commit that makes
  // it due.
  std::shared_ptr<Checkpointer> checkpointer;
};

// Calls sqlite3_config(SQLITE_CONFIG_URI, 0) once per process, before the first open, so that
// file names are never parsed as URIs. Safe to call from any thread, any number of times.
void configure_sqlite_once();

// One SQLite connection with foreign keys on, a 5 s busy time-out and extended result codes.
// Not thread-safe: one thread uses it at a time. Owns its statement cache.
// With a write queue, a statement that writes outside a transaction, and a BEGIN IMMEDIATE or
// EXCLUSIVE, first wait for the connection's turn; the turn is held until no transaction is open
// any more (the statement handed back, the COMMIT or ROLLBACK run), then handed on. A turn not
// given within the queue's wait fails the statement as "database is locked". With a
// checkpointer, a commit only tells it how long the write-ahead log is: the copy back into the
// database file runs on the checkpointer's thread, never on the thread that committed.
// A file database's connection keeps the log's file within Checkpointer::kWalLimitBytes
// (`journal_size_limit`) whenever the log starts over.
class Connection {
 public:
  static Expected<std::unique_ptr<Connection>, DbError> open(const OpenTarget& target);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return db_; }

  // Runs every statement of `sql` without parameters; failures carry `kind`.
  Expected<void, DbError> exec(std::string_view sql, DbErrorKind kind = DbErrorKind::execution);

  // A prepared statement for `sql`, from the cache when this text was prepared before.
  Expected<Statement, DbError> prepare(std::string_view sql, DbErrorKind kind);

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  DbError error(DbErrorKind kind, int rc) const;

  static constexpr std::size_t kStatementCacheSize = 128;

 private:
  friend class Statement;
  Connection(sqlite3* db, std::shared_ptr<WriteQueue> write_queue, std::shared_ptr<Checkpointer> checkpointer)
      : db_(db), write_queue_(std::move(write_queue)), checkpointer_(std::move(checkpointer)) {}
  struct CacheEntry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
    std::uint64_t last_use = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void release(sqlite3_stmt* stmt, void* cached);
  void evict_one();
  // Called once a statement is handed back: ends the connection's write turn when no transaction
  // is open any more.
  void end_turn_if_done();
  // Waits for the write turn when `stmt` is about to write without one.
  Expected<void, DbError> turn_for(sqlite3_stmt* stmt, DbErrorKind kind);
  // Hands the turn on.
  void end_turn();
  static int wal_committed(void* self, sqlite3* db, const char* schema, int frames);

  sqlite3* db_;
  std::shared_ptr<WriteQueue> write_queue_;
  std::shared_ptr<Checkpointer> checkpointer_;
  bool has_turn_ = false;  // holds the write queue's turn
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
  std::uint64_t use_counter_ = 0;
};

}  // namespace zub::db
