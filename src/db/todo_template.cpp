// Operations on the table `todo_templates`.
#include "common/time.hpp"
#include "db/database.hpp"
#include "db/entity/todo_templates.hpp"
#include "db/todo_template.hpp"

namespace zub::db {

namespace todo_template_impl {

namespace tt = entity::todo_templates;

// Taking the row by value lets its strings be moved into the view instead of copied. A NULL
// sort_order becomes 0 here, so a caller can't tell it from a stored 0, although get_templates
// lists the NULL row first.
TodoTemplate to_view(tt::Model m) {
  return TodoTemplate{
      m.id,        std::move(m.title),      std::move(m.prompt),    std::move(m.category), m.sort_order.value_or(0),
      m.is_system, std::move(m.created_at), std::move(m.updated_at)};
}

}  // namespace todo_template_impl

Expected<std::optional<TodoTemplate>, DbError> get_template_by_id(Database& db, std::int64_t id) {
  using namespace todo_template_impl;
  // A failed query returns its error from here. A query that works but matches nothing goes on to
  // the empty optional, so callers have three outcomes to tell apart.
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<tt::Entity>().filter(tt::Column::id, Op::eq, id).one());
  if (!row) return std::optional<TodoTemplate>{};
  return std::optional<TodoTemplate>{to_view(std::move(*row))};
}

Expected<std::vector<TodoTemplate>, DbError> get_templates(Database& db) {
  using namespace todo_template_impl;
  // SQLite sorts NULL before every number, so templates without a sort order come first.
  ZUB_ASSIGN_OR_RETURN(auto rows,
                       db.select<tt::Entity>().order_by(tt::Column::sort_order).order_by(tt::Column::id).all());
  std::vector<TodoTemplate> out;
  out.reserve(rows.size());
  // The loop takes each row by reference because to_view moves the strings out of it; `rows` is
  // not read again afterwards.
  for (auto& r : rows) out.push_back(to_view(std::move(r)));
  return out;
}

Expected<std::int64_t, DbError> create_template(Database& db, const std::string& title,
                                                const std::optional<std::string>& prompt, const std::string& category,
                                                std::optional<std::int32_t> sort_order, bool is_system) {
  using namespace todo_template_impl;
  // Read once into a local, since two clock readings could differ and make a new row look already
  // edited.
  std::string now = utc_timestamp();
  tt::ActiveModel am;
  am.set<tt::Column::title>(title)
      .set<tt::Column::prompt>(prompt)
      .set<tt::Column::category>(category)
      .set<tt::Column::sort_order>(sort_order)
      .set<tt::Column::is_system>(is_system)
      .set<tt::Column::created_at>(now)
      .set<tt::Column::updated_at>(now);
  return db.insert(am);
}

Expected<void, DbError> update_template(Database& db, std::int64_t id, const std::string& title,
                                        const std::optional<std::string>& prompt, const std::string& category,
                                        std::optional<std::int32_t> sort_order) {
  using namespace todo_template_impl;
  // The row is loaded first so that an unknown id ends in an error, where delete_template would
  // report success.
  ZUB_ASSIGN_OR_RETURN(auto row, db.select<tt::Entity>().filter(tt::Column::id, Op::eq, id).one());
  if (!row) return unexpected(DbError::not_found("Template not found"));
  // Starting from the loaded row is what gives the update its id, as none of the setters below
  // names it.
  tt::ActiveModel am(*row);
  am.set<tt::Column::title>(title)
      .set<tt::Column::prompt>(prompt)
      .set<tt::Column::category>(category)
      .set<tt::Column::sort_order>(sort_order)
      .set<tt::Column::updated_at>(utc_timestamp());
  ZUB_TRY(db.update(am));
  return {};
}

Expected<void, DbError> delete_template(Database& db, std::int64_t id) {
  using namespace todo_template_impl;
  // The filter confines the delete to one row; without it the statement would cover the whole
  // table.
  ZUB_TRY(db.delete_from<tt::Entity>().filter(tt::Column::id, Op::eq, id).exec());
  return {};
}

}  // namespace zub::db
