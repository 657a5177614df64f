// The skill-invocation log: fixed statements with bound parameters, rows read by position.
#include "db/database.hpp"
#include "db/skill_invocation.hpp"

namespace zub::db {

namespace skill_invocation_impl {

constexpr std::string_view kSelectHead =
    "SELECT si.id, si.skill_name, si.executor, si.todo_id, t.title as todo_title, si.status, si.duration_ms, "
    "si.invoked_at FROM skill_invocations si LEFT JOIN todos t ON t.id = si.todo_id ";

// The optional value of a column; a value of another type counts as none.
template <class T>
std::optional<T> lenient(const Row& row, int column) {
  // Two layers come back: the outer one tells whether the read worked, the inner one whether there
  // was a value. Both kinds of absence collapse into one, so a text in duration_ms gives none
  // instead of failing the row.
  auto v = row.get<std::optional<T>>(column);
  return v ? std::move(*v) : std::nullopt;
}

// The five plain reads return the first error they meet; the three optional columns (3, 4 and 6)
// go through lenient and cannot fail the row.
Expected<SkillInvocation, DbError> invocation_from(const Row& row) {
  SkillInvocation out;
  ZUB_ASSIGN_OR_RETURN(auto id, row.get<std::int64_t>(0));
  ZUB_ASSIGN_OR_RETURN(auto skill_name, row.get<std::string>(1));
  ZUB_ASSIGN_OR_RETURN(auto executor, row.get<std::string>(2));
  ZUB_ASSIGN_OR_RETURN(auto status, row.get<std::string>(5));
  ZUB_ASSIGN_OR_RETURN(auto invoked_at, row.get<std::string>(7));
  out.id = id;
  out.skill_name = std::move(skill_name);
  out.executor = std::move(executor);
  out.todo_id = lenient<std::int64_t>(row, 3);
  out.todo_title = lenient<std::string>(row, 4);
  out.status = std::move(status);
  out.duration_ms = lenient<std::int64_t>(row, 6);
  out.invoked_at = std::move(invoked_at);
  return out;
}

}  // namespace skill_invocation_impl

Expected<std::int64_t, DbError> record_skill_invocation(Database& db, const std::string& skill_name,
                                                        const std::string& executor, std::int64_t todo_id,
                                                        const std::string& status,
                                                        std::optional<std::int64_t> duration_ms) {
  // Without a duration the column is left out of the statement instead of being bound. RETURNING
  // hands back the id from the insert itself, so no second query on the shared handle is needed to
  // find it.
  ZUB_ASSIGN_OR_RETURN(
      auto row, duration_ms
                    ? db.query_row("INSERT INTO skill_invocations (skill_name, executor, todo_id, status, duration_ms) "
                                   "VALUES ($1, $2, $3, $4, $5) RETURNING id",
                                   skill_name, executor, todo_id, status, *duration_ms)
                    : db.query_row("INSERT INTO skill_invocations (skill_name, executor, todo_id, status) "
                                   "VALUES ($1, $2, $3, $4) RETURNING id",
                                   skill_name, executor, todo_id, status));
  std::optional<std::int64_t> id;
  // The macro has already returned any query error; what is left in row may still be empty, when
  // the statement gave no row.
  if (row) id = skill_invocation_impl::lenient<std::int64_t>(Row(*row), 0);
  if (!id) return unexpected(DbError{DbErrorKind::query, "Failed to get last_insert_rowid", 0});
  return *id;
}

Expected<std::vector<SkillInvocation>, DbError> get_skill_invocations(Database& db,
                                                                      const std::optional<std::string>& skill_name,
                                                                      const std::optional<std::string>& executor,
                                                                      std::int64_t limit, std::int64_t offset) {
  using namespace skill_invocation_impl;
  std::string sql(kSelectHead);
  Expected<std::vector<OwnedRow>, DbError> rows;
  // The case with both filters has to be tested first, since either single-filter branch would
  // match too and drop the other filter.
  if (skill_name && executor) {
    // The placeholder numbers shift with the filters: limit is $3 here, $2 with one filter and $1
    // with none, and the arguments follow the same order. With limit 20 and offset 40 the page
    // holds matches 41 to 60.
    sql += "WHERE si.skill_name = $1 AND si.executor = $2 ORDER BY si.invoked_at DESC LIMIT $3 OFFSET $4";
    rows = db.query_rows(sql, *skill_name, *executor, limit, offset);
  } else if (executor) {
    sql += "WHERE si.executor = $1 ORDER BY si.invoked_at DESC LIMIT $2 OFFSET $3";
    rows = db.query_rows(sql, *executor, limit, offset);
  } else if (skill_name) {
    sql += "WHERE si.skill_name = $1 ORDER BY si.invoked_at DESC LIMIT $2 OFFSET $3";
    rows = db.query_rows(sql, *skill_name, limit, offset);
  } else {
    sql += "ORDER BY si.invoked_at DESC LIMIT $1 OFFSET $2";
    rows = db.query_rows(sql, limit, offset);
  }
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<SkillInvocation> out;
  out.reserve(rows->size());
  for (const auto& owned : *rows) {
    ZUB_ASSIGN_OR_RETURN(auto item, invocation_from(Row(owned)));
    out.push_back(std::move(item));
  }
  return out;
}

// The filter branches mirror those of get_skill_invocations and must change with them, or the
// total no longer fits the pages. No join is needed, as both filters are on skill_invocations
// itself.
Expected<std::int64_t, DbError> get_skill_invocations_count(Database& db, const std::optional<std::string>& skill_name,
                                                            const std::optional<std::string>& executor) {
  Expected<std::optional<OwnedRow>, DbError> row;
  if (skill_name && executor) {
    row = db.query_row("SELECT COUNT(*) FROM skill_invocations WHERE skill_name = $1 AND executor = $2", *skill_name,
                       *executor);
  } else if (executor) {
    row = db.query_row("SELECT COUNT(*) FROM skill_invocations WHERE executor = $1", *executor);
  } else if (skill_name) {
    row = db.query_row("SELECT COUNT(*) FROM skill_invocations WHERE skill_name = $1", *skill_name);
  } else {
    row = db.query_row("SELECT COUNT(*) FROM skill_invocations");
  }
  if (!row) return unexpected(std::move(row).error());
  std::optional<std::int64_t> count;
  // The first star opens the Expected, the second the optional row. COUNT(*) yields a row even
  // when nothing matches, so no matches gives 0, not the error below.
  if (*row) count = skill_invocation_impl::lenient<std::int64_t>(Row(**row), 0);
  if (!count) return unexpected(DbError{DbErrorKind::query, "Failed to get count", 0});
  return *count;
}

}  // namespace zub::db
