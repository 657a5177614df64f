// Statements on a connection: raw SQL with positional parameters (?1, ?2, ...), typed reads of
// the results, and the generic entity operations (select with filters and ordering, count,
// insert, update with read-back, delete). `Operations<X>` gives them to the Database handle
// (each call takes a pooled connection for its duration) and to a Transaction (every call on
// its one connection). Thread-safety is that of X.
//
// Failures are DbError values: a failing write statement is an execution error, a failing
// query a query error, each carrying SQLite's message; reads report the row-reading errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "db/entity.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace zub::db {

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

enum class Op { eq, ne, lt, le, gt, ge, is_null, is_not_null };
enum class Order { asc, desc };

namespace query_impl {

std::string_view op_text(Op op);

template <class E>
void append_column_list(std::string& sql) {
  bool first = true;
  for (const auto& d : column_defs_v<E>) {
    if (!first) sql += ", ";
    first = false;
    sql += quote_ident(d.name);
  }
}

template <class E>
std::string select_prefix() {
  std::string sql = "SELECT ";
  append_column_list<E>(sql);
  sql += " FROM ";
  sql += quote_ident(E::name);
  return sql;
}

inline void append_param(std::string& sql, std::size_t n) {
  sql += '?';
  sql += std::to_string(n);
}

struct Condition {
  std::string_view column;
  Op op;
  Value value;
};

// " WHERE a = ?1 AND b IS NULL", binding values in `params` from number `params.size() + 1` on.
void append_where(std::string& sql, const std::vector<Condition>& conditions, std::vector<Value>& params);

template <class... Args>
Expected<Statement, DbError> prepare_bound(Connection& c, std::string_view sql, DbErrorKind kind, const Args&... args) {
  auto st = c.prepare(sql, kind);
  if (!st) return st;
  ZUB_TRY(st->bind(args...));
  return st;
}

template <class E>
Expected<std::optional<typename E::Model>, DbError> find_by_key(
    Connection& c, const std::array<const Value*, E::primary_key.size()>& key) {
  std::string sql = select_prefix<E>();
  sql += " WHERE ";
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (k) sql += " AND ";
    sql += quote_ident(column_name(E::primary_key[k]));
    sql += " = ";
    append_param(sql, k + 1);
  }
  sql += " LIMIT 1";
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
  for (std::size_t k = 0; k < key.size(); ++k) sqlite_impl::bind_one(st.handle(), static_cast<int>(k + 1), *key[k]);
  ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
  if (!more) return std::optional<typename E::Model>{};
  ZUB_ASSIGN_OR_RETURN(auto m, read_model<E>(st.row()));
  return std::optional<typename E::Model>{std::move(m)};
}

template <class E>
std::int64_t key_int(const ActiveModel<E>& am, typename E::Column c) {
  const Value& v = am.slot(static_cast<std::size_t>(c)).value;
  if (auto p = std::get_if<std::optional<std::int64_t>>(&v); p && *p) return **p;
  if (auto p = std::get_if<std::optional<std::int32_t>>(&v); p && *p) return **p;
  return 0;
}

// Insert of every slot that is set or unchanged; not-set slots take the table's defaults.
template <class E>
Expected<typename E::Key, DbError> insert(Connection& c, const ActiveModel<E>& am) {
  constexpr std::size_t n = column_count_v<E>;
  std::array<const Value*, n> params{};
  std::size_t count = 0;
  std::string sql;
  sql.reserve(64 + n * 24);
  sql += "INSERT INTO ";
  sql += quote_ident(E::name);
  std::string values;
  for (std::size_t i = 0; i < n; ++i) {
    const ActiveValue& s = am.slot(i);
    if (s.state == SlotState::not_set) continue;
    sql += count ? ", " : " (";
    values += count ? ", " : "";
    sql += quote_ident(column_defs_v<E>[i].name);
    params[count++] = &s.value;
    append_param(values, count);
  }
  if (count)
    sql += ") VALUES (" + values + ")";
  else
    sql += " DEFAULT VALUES";
  ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
  for (std::size_t k = 0; k < count; ++k) sqlite_impl::bind_one(st.handle(), static_cast<int>(k + 1), *params[k]);
  ZUB_TRY(st.step(DbErrorKind::execution));
  if constexpr (E::auto_increment) {
    return c.last_insert_rowid();
  } else {
    if (c.changes() == 0) return unexpected(DbError::not_inserted());
    static_assert(E::primary_key.size() == 2, "a composite key is a pair of integers");
    return typename E::Key{key_int(am, E::primary_key[0]), key_int(am, E::primary_key[1])};
  }
}

template <class E>
Expected<typename E::Model, DbError> insert_returning(Connection& c, const ActiveModel<E>& am) {
  ZUB_ASSIGN_OR_RETURN(auto key, insert<E>(c, am));
  std::array<Value, E::primary_key.size()> values;
  if constexpr (E::auto_increment) {
    values[0] = to_value(key);
  } else {
    values[0] = to_value(key.first);
    values[1] = to_value(key.second);
  }
  std::array<const Value*, E::primary_key.size()> refs{};
  for (std::size_t k = 0; k < refs.size(); ++k) refs[k] = &values[k];
  ZUB_ASSIGN_OR_RETURN(auto row, find_by_key<E>(c, refs));
  if (!row) return unexpected(DbError::not_found("Failed to find inserted item"));
  return std::move(*row);
}

// UPDATE of the set slots (key columns excluded) WHERE the key matches, then the row read back.
template <class E>
Expected<typename E::Model, DbError> update(Connection& c, const ActiveModel<E>& am) {
  constexpr std::size_t n = column_count_v<E>;
  std::array<const Value*, E::primary_key.size()> key{};
  for (std::size_t k = 0; k < key.size(); ++k) {
    const ActiveValue& s = am.slot(static_cast<std::size_t>(E::primary_key[k]));
    if (s.state == SlotState::not_set)
      return unexpected(DbError::custom("Primary key is not set: " + std::string(column_name(E::primary_key[k]))));
    key[k] = &s.value;
  }
  std::array<const Value*, n> params{};
  std::size_t count = 0;
  std::string sql = "UPDATE " + quote_ident(E::name) + " SET ";
  for (std::size_t i = 0; i < n; ++i) {
    const ActiveValue& s = am.slot(i);
    if (s.state != SlotState::set || PrimaryKey<E>::contains(static_cast<typename E::Column>(i))) continue;
    if (count) sql += ", ";
    sql += quote_ident(column_defs_v<E>[i].name);
    sql += " = ";
    params[count++] = &s.value;
    append_param(sql, count);
  }
  if (count) {
    sql += " WHERE ";
    for (std::size_t k = 0; k < key.size(); ++k) {
      if (k) sql += " AND ";
      sql += quote_ident(column_name(E::primary_key[k]));
      sql += " = ";
      append_param(sql, count + k + 1);
    }
    ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
    for (std::size_t k = 0; k < count; ++k) sqlite_impl::bind_one(st.handle(), static_cast<int>(k + 1), *params[k]);
    for (std::size_t k = 0; k < key.size(); ++k)
      sqlite_impl::bind_one(st.handle(), static_cast<int>(count + k + 1), *key[k]);
    ZUB_TRY(st.step(DbErrorKind::execution));
    // A row that a BEFORE UPDATE trigger skipped counts as not updated as well.
    if (c.changes() == 0) return unexpected(DbError::not_updated());
  }
  ZUB_ASSIGN_OR_RETURN(auto row, find_by_key<E>(c, key));
  if (!row) return unexpected(DbError::not_found("Failed to find updated item"));
  return std::move(*row);
}

}  // namespace query_impl

template <class E, class X>
class Select;
template <class E, class X>
class Delete;

template <class X>
class Operations {
 public:
  // Runs one statement with positional parameters; rows it returns are dropped.
  template <class... Args>
  Expected<ExecResult, DbError> execute(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Expected<ExecResult, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::execution, args...));
      for (;;) {
        ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::execution));
        if (!more) break;
      }
      return ExecResult{c.changes(), c.last_insert_rowid()};
    });
  }

  // The first result row, or none.
  template <class... Args>
  Expected<std::optional<OwnedRow>, DbError> query_row(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Expected<std::optional<OwnedRow>, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::query, args...));
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) return std::optional<OwnedRow>{};
      return std::optional<OwnedRow>{st.row().to_owned()};
    });
  }

  // Every result row.
  template <class... Args>
  Expected<std::vector<OwnedRow>, DbError> query_rows(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Expected<std::vector<OwnedRow>, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::query, args...));
      return st.collect();
    });
  }

  // The first result row read into M (any type with M::from_query_result(row, prefix)), or none.
  template <class M, class... Args>
  Expected<std::optional<M>, DbError> query_one_as(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Expected<std::optional<M>, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::query, args...));
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) return std::optional<M>{};
      ZUB_ASSIGN_OR_RETURN(auto m, M::from_query_result(st.row(), {}));
      return std::optional<M>{std::move(m)};
    });
  }

  // Every result row read into M; the first row that cannot be read fails the whole query.
  template <class M, class... Args>
  Expected<std::vector<M>, DbError> query_all_as(std::string_view sql, const Args&... args) {
    return self().with_connection([&](Connection& c) -> Expected<std::vector<M>, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, query_impl::prepare_bound(c, sql, DbErrorKind::query, args...));
      std::vector<M> out;
      for (;;) {
        ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
        if (!more) break;
        ZUB_ASSIGN_OR_RETURN(auto m, M::from_query_result(st.row(), {}));
        out.push_back(std::move(m));
      }
      return out;
    });
  }

  template <class E>
  Select<E, X> select() {
    return Select<E, X>(self());
  }
  template <class E>
  Delete<E, X> delete_from() {
    return Delete<E, X>(self());
  }

  // The new row's key: its id for tables keyed by id, the carried pair for link tables
  // ("None of the records are inserted" when a link insert stored no row).
  template <class E>
  Expected<typename E::Key, DbError> insert(const ActiveModel<E>& am) {
    return self().with_connection([&](Connection& c) { return query_impl::insert<E>(c, am); });
  }
  // The new row as stored, defaults and trigger-filled values included.
  template <class E>
  Expected<typename E::Model, DbError> insert_returning(const ActiveModel<E>& am) {
    return self().with_connection([&](Connection& c) { return query_impl::insert_returning<E>(c, am); });
  }
  // "None of the records are updated" when no row changed (a missing row, or one a trigger
  // skipped); "RecordNotFound Error: Failed to find updated item" when the read-back misses.
  template <class E>
  Expected<typename E::Model, DbError> update(const ActiveModel<E>& am) {
    return self().with_connection([&](Connection& c) { return query_impl::update<E>(c, am); });
  }

 private:
  X& self() { return static_cast<X&>(*this); }
};

// SELECT of whole rows of one table: conditions joined by AND, ordering, limit and offset.
template <class E, class X>
class Select {
 public:
  using Model = typename E::Model;
  using Column = typename E::Column;
  explicit Select(X& x) : x_(x) {}

  template <class V>
  Select& filter(Column c, Op op, const V& v) {
    conditions_.push_back({column_name(c), op, to_value(v)});
    return *this;
  }
  Select& filter_null(Column c) {
    conditions_.push_back({column_name(c), Op::is_null, Value{}});
    return *this;
  }
  Select& filter_not_null(Column c) {
    conditions_.push_back({column_name(c), Op::is_not_null, Value{}});
    return *this;
  }
  Select& order_by(Column c, Order o = Order::asc) {
    order_.emplace_back(column_name(c), o);
    return *this;
  }
  Select& limit(std::int64_t n) {
    limit_ = n;
    return *this;
  }
  Select& offset(std::int64_t n) {
    offset_ = n;
    return *this;
  }

  Expected<std::vector<Model>, DbError> all() {
    std::vector<Model> out;
    ZUB_TRY(each([&out](Model&& m) { out.push_back(std::move(m)); }));
    return out;
  }

  // Calls fn(Model&&) for each row in turn, holding one row at a time. The rows are read into
  // one model: what fn leaves of it (moved from or not) is overwritten by the next row.
  template <class F>
  Expected<void, DbError> each(F&& fn) {
    std::vector<Value> params;
    std::string sql = build(query_impl::select_prefix<E>(), params, limit_);
    return x_.with_connection([&](Connection& c) -> Expected<void, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
      ZUB_TRY(st.bind_values(params));
      Model m{};
      for (;;) {
        ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
        if (!more) return {};
        ZUB_TRY(read_model_into<E>(st.row(), m));
        fn(std::move(m));
      }
    });
  }

  // The first row the database returns (LIMIT 1), or none.
  Expected<std::optional<Model>, DbError> one() {
    std::vector<Value> params;
    std::string sql = build(query_impl::select_prefix<E>(), params, 1);
    return x_.with_connection([&](Connection& c) -> Expected<std::optional<Model>, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
      ZUB_TRY(st.bind_values(params));
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) return std::optional<Model>{};
      ZUB_ASSIGN_OR_RETURN(auto m, read_model<E>(st.row()));
      return std::optional<Model>{std::move(m)};
    });
  }

  Expected<std::int64_t, DbError> count() {
    std::vector<Value> params;
    std::string inner = build("SELECT 1 FROM " + quote_ident(E::name), params, limit_);
    std::string sql = "SELECT COUNT(*) FROM (" + inner + ")";
    return x_.with_connection([&](Connection& c) -> Expected<std::int64_t, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::query));
      ZUB_TRY(st.bind_values(params));
      ZUB_ASSIGN_OR_RETURN(auto more, st.step(DbErrorKind::query));
      if (!more) return std::int64_t{0};
      return st.row().template get<std::int64_t>(0);
    });
  }

 private:
  std::string build(std::string sql, std::vector<Value>& params, std::optional<std::int64_t> limit) const {
    query_impl::append_where(sql, conditions_, params);
    for (std::size_t i = 0; i < order_.size(); ++i) {
      sql += i ? ", " : " ORDER BY ";
      sql += quote_ident(order_[i].first);
      sql += order_[i].second == Order::asc ? " ASC" : " DESC";
    }
    if (limit || offset_) {
      params.push_back(to_value(limit.value_or(-1)));
      sql += " LIMIT ";
      query_impl::append_param(sql, params.size());
    }
    if (offset_) {
      params.push_back(to_value(*offset_));
      sql += " OFFSET ";
      query_impl::append_param(sql, params.size());
    }
    return sql;
  }

  X& x_;
  std::vector<query_impl::Condition> conditions_;
  std::vector<std::pair<std::string_view, Order>> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
};

// DELETE of the rows of one table that match every condition; gives the number of rows deleted.
template <class E, class X>
class Delete {
 public:
  using Column = typename E::Column;
  explicit Delete(X& x) : x_(x) {}

  template <class V>
  Delete& filter(Column c, Op op, const V& v) {
    conditions_.push_back({column_name(c), op, to_value(v)});
    return *this;
  }
  Delete& filter_null(Column c) {
    conditions_.push_back({column_name(c), Op::is_null, Value{}});
    return *this;
  }

  Expected<std::int64_t, DbError> exec() {
    std::vector<Value> params;
    std::string sql = "DELETE FROM " + quote_ident(E::name);
    query_impl::append_where(sql, conditions_, params);
    return x_.with_connection([&](Connection& c) -> Expected<std::int64_t, DbError> {
      ZUB_ASSIGN_OR_RETURN(auto st, c.prepare(sql, DbErrorKind::execution));
      ZUB_TRY(st.bind_values(params));
      ZUB_TRY(st.step(DbErrorKind::execution));
      return c.changes();
    });
  }

 private:
  X& x_;
  std::vector<query_impl::Condition> conditions_;
};

// One transaction on one pooled connection, begun with BEGIN IMMEDIATE (it takes the write lock
// at once, waiting up to the busy time-out, so it never fails half-way on a lock upgrade).
// Destroying it without commit() rolls it back. Used by one thread at a time.
class Transaction : public Operations<Transaction> {
 public:
  Transaction(Transaction&&) = default;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // On failure the transaction is rolled back and the commit's error returned.
  Expected<void, DbError> commit();
  Expected<void, DbError> rollback();

  template <class F>
  auto with_connection(F&& f) {
    return f(*conn_);
  }

  static Expected<Transaction, DbError> begin(PooledConnection conn);

 private:
  explicit Transaction(PooledConnection conn) : conn_(std::move(conn)) {}
  PooledConnection conn_;
  bool open_ = true;
};

}  // namespace zub::db
