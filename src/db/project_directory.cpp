// Operations on the table `project_directories`.
#include "db/project_directory.hpp"

#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/project_directories.hpp"

namespace zub::db {

namespace project_directory_impl {

namespace pd = entity::project_directories;

ProjectDirectory to_view(pd::Model m) {
  return ProjectDirectory{m.id, std::move(m.path), std::move(m.name), std::move(m.created_at), std::move(m.updated_at)};
}

// Keeps a lookup's three outcomes apart: an error, no row (an empty optional, which is no error)
// and a row.
Expected<std::optional<ProjectDirectory>, DbError> view(Expected<std::optional<pd::Model>, DbError> row) {
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<ProjectDirectory>{};
  return std::optional<ProjectDirectory>{to_view(std::move(**row))};
}

}  // namespace project_directory_impl

// Looks at the message text alone, so a violation on whichever column or table counts.
bool is_unique_constraint_error(const DbError& error) {
  return error.to_string().find("UNIQUE constraint failed") != std::string::npos;
}

Expected<std::vector<ProjectDirectory>, DbError> get_project_directories(Database& db) {
  using namespace project_directory_impl;
  ZUB_ASSIGN_OR_RETURN(auto rows, db.select<pd::Entity>().order_by(pd::Column::path).all());
  std::vector<ProjectDirectory> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(to_view(std::move(r)));
  return out;
}

Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_path(Database& db,
                                                                                 const std::string& path) {
  using namespace project_directory_impl;
  return view(db.select<pd::Entity>().filter(pd::Column::path, Op::eq, path).one());
}

Expected<std::optional<ProjectDirectory>, DbError> get_project_directory_by_id(Database& db, std::int64_t id) {
  using namespace project_directory_impl;
  return view(db.select<pd::Entity>().filter(pd::Column::id, Op::eq, id).one());
}

Expected<std::int64_t, DbError> create_project_directory(Database& db, const std::string& path,
                                                         const std::optional<std::string>& name) {
  using namespace project_directory_impl;
  // Read once, so that both timestamps hold the same value.
  std::string now = utc_timestamp();
  pd::ActiveModel am;
  am.set<pd::Column::path>(path)
      .set<pd::Column::name>(name)
      .set<pd::Column::created_at>(now)
      .set<pd::Column::updated_at>(now);
  // The id was left unset for the table to assign; the whole row is read back, but only its id is
  // passed on.
  ZUB_ASSIGN_OR_RETURN(auto row, db.insert_returning(am));
  return row.id;
}

// Lookup, insert and read-back are separate calls with no transaction around them, so another
// caller may act in between. When two callers both miss "/a" and the first stores it as row 7, the
// second's insert fails on the unique constraint and its repeated lookup returns row 7.
Expected<ProjectDirectory, DbError> get_or_create_project_directory(Database& db, const std::string& path,
                                                                    const std::optional<std::string>& name) {
  ZUB_ASSIGN_OR_RETURN(auto found, get_project_directory_by_path(db, path));
  if (found) return std::move(*found);

  auto id = create_project_directory(db, path, name);
  if (id) {
    ZUB_ASSIGN_OR_RETURN(auto created, get_project_directory_by_id(db, *id));
    // The new row can be deleted between the insert and this lookup.
    if (!created) return unexpected(DbError::custom("Failed to retrieve created directory"));
    return std::move(*created);
  }
  // Only a conflict can be settled by looking again; other failures go to the caller as they are.
  if (!is_unique_constraint_error(id.error())) return unexpected(std::move(id).error());
  // Another caller stored the same path between the lookup and the insert: theirs is the row.
  ZUB_ASSIGN_OR_RETURN(auto again, get_project_directory_by_path(db, path));
  // The row that caused the conflict was itself gone before it could be read.
  if (!again) return unexpected(DbError::custom("Directory disappeared after conflict"));
  return std::move(*again);
}

Expected<void, DbError> update_project_directory(Database& db, std::int64_t id,
                                                 const std::optional<std::string>& name) {
  using namespace project_directory_impl;
  pd::ActiveModel am;
  // Marked unchanged because the id picks the row and is not a new value.
  am.set_unchanged<pd::Column::id>(id);
  // The name is set even when absent, so nullopt clears a stored name instead of leaving it alone.
  am.set<pd::Column::name>(name).set<pd::Column::updated_at>(utc_timestamp());
  return db.exec_update(std::move(am));
}

Expected<void, DbError> delete_project_directory(Database& db, std::int64_t id) {
  using namespace project_directory_impl;
  // The number of deleted rows is dropped, which is why a missing id succeeds.
  ZUB_TRY(db.delete_from<pd::Entity>().filter(pd::Column::id, Op::eq, id).exec());
  return {};
}

}  // namespace zub::db
