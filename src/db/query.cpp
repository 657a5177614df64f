/*
 * Builds the WHERE text that the select and delete builders share, and begins and ends
 * transactions. `open_` tells the destructor whether a rollback is still due.
 */
#include "db/query.hpp"

namespace zub::db {

namespace query_impl {

std::string_view op_text(Op op) {
  switch (op) {
    case Op::eq:
      return " = ";
    case Op::ne:
      return " <> ";
    case Op::lt:
      return " < ";
    case Op::le:
      return " <= ";
    case Op::gt:
      return " > ";
    case Op::ge:
      return " >= ";
    case Op::is_null:
      return " IS NULL";
    case Op::is_not_null:
      return " IS NOT NULL";
  }
  return " = ";
}

void append_where(std::string& sql, const std::vector<Condition>& conditions, std::vector<Value>& params) {
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const Condition& c = conditions[i];
    sql += i ? " AND " : " WHERE ";
    sql += quote_ident(c.column);
    sql += op_text(c.op);
    // A null test takes no parameter, so numbers follow `params`, not the condition's position: a
    // = 5, b IS NULL, c > 7 gives ?1 for a and ?2 for c.
    if (c.op == Op::is_null || c.op == Op::is_not_null) continue;
    params.push_back(c.value);
    append_param(sql, params.size());
  }
}

}  // namespace query_impl

Expected<Transaction, DbError> Transaction::begin(PooledConnection conn) {
  ZUB_TRY(conn->exec("BEGIN IMMEDIATE"));
  return Transaction(std::move(conn));
}

Transaction::~Transaction() {
  // A moved-from transaction still has `open_` true; its empty `conn_` is what stops the rollback
  // here.
  if (open_ && conn_) (void)conn_->exec("ROLLBACK");
}

Expected<void, DbError> Transaction::commit() {
  open_ = false;
  if (auto r = conn_->exec("COMMIT"); !r) {
    // SQLite can leave the transaction open after a failed COMMIT, for instance when busy.
    if (conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
    return unexpected(std::move(r).error());
  }
  return {};
}

Expected<void, DbError> Transaction::rollback() {
  open_ = false;
  return conn_->exec("ROLLBACK");
}

}  // namespace zub::db
